// The UI loop's user event and the tray's error kinds.
//
// Any thread may build and send these through a UiProxy (shared/ui_proxy.h); only
// the UI loop on the main thread acts on them. Header-only so that the back end
// and the server can raise tray errors without linking the application frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavo::shared {

enum class HandlerErrorKind : std::uint8_t {
  DNSLookup = 0,
  PortsInUse = 1,
  DravonDriverRequired = 2,
  DeviceInUse = 3,
  Other = 4,
};

struct HandlerEvent {
  enum class Tag : std::uint8_t {
    HandlerInit = 0,
    HandlerTick = 1,
    HandlerError = 2,
    HandlerErrorResolved = 3,
    HandlerExit = 4,
  };

  Tag tag = Tag::HandlerInit;
  HandlerErrorKind kind = HandlerErrorKind::Other;  // meaningful for the two error tags only

  static constexpr HandlerEvent init() { return {Tag::HandlerInit, HandlerErrorKind::Other}; }
  static constexpr HandlerEvent tick() { return {Tag::HandlerTick, HandlerErrorKind::Other}; }
  static constexpr HandlerEvent exit() { return {Tag::HandlerExit, HandlerErrorKind::Other}; }
  static constexpr HandlerEvent error(HandlerErrorKind k) { return {Tag::HandlerError, k}; }
  static constexpr HandlerEvent error_resolved(HandlerErrorKind k) {
    return {Tag::HandlerErrorResolved, k};
  }

  // Debug text: "HandlerTick", "HandlerError(PortsInUse)".
  void fmt_debug(std::string& out) const;

  friend constexpr bool operator==(const HandlerEvent& a, const HandlerEvent& b) {
    if (a.tag != b.tag) return false;
    const bool has_kind = a.tag == Tag::HandlerError || a.tag == Tag::HandlerErrorResolved;
    return !has_kind || a.kind == b.kind;
  }
};

constexpr std::string_view kind_name(HandlerErrorKind kind) {
  switch (kind) {
    case HandlerErrorKind::DNSLookup:
      return "DNSLookup";
    case HandlerErrorKind::PortsInUse:
      return "PortsInUse";
    case HandlerErrorKind::DravonDriverRequired:
      return "DravonDriverRequired";
    case HandlerErrorKind::DeviceInUse:
      return "DeviceInUse";
    case HandlerErrorKind::Other:
      return "Other";
  }
  return "Other";
}

// Debug text: the kind's name, "DeviceInUse".
inline void fmt_debug(std::string& out, HandlerErrorKind kind) { out += kind_name(kind); }

inline void HandlerEvent::fmt_debug(std::string& out) const {
  switch (tag) {
    case Tag::HandlerInit:
      out += "HandlerInit";
      return;
    case Tag::HandlerTick:
      out += "HandlerTick";
      return;
    case Tag::HandlerError:
    case Tag::HandlerErrorResolved:
      out += tag == Tag::HandlerError ? "HandlerError(" : "HandlerErrorResolved(";
      out += kind_name(kind);
      out += ')';
      return;
    case Tag::HandlerExit:
      out += "HandlerExit";
      return;
  }
}

}  // namespace tavo::shared
