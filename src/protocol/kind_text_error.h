// What the device errors of the sensor families share: a kind (whose number is
// the tag) and, for the kinds that carry one, a text. `Derived` gives
// `static bool has_text(Kind)` and `static std::string_view name(Kind)` and
// builds its values through named factories.
// Debug and display text: the bare name, or the name with its text quoted in
// parentheses: Name("text").
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/debug_text.h"

namespace tavo::protocol {

template <typename Derived, typename KindEnum>
class KindTextError {
 public:
  using Kind = KindEnum;

  Kind kind() const { return kind_; }
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_); }
  // The text payload; empty for kinds without one.
  const std::string& text() const { return text_; }

  void fmt_debug(std::string& out) const {
    util::DebugTuple tuple(out, Derived::name(kind_));
    if (Derived::has_text(kind_)) tuple.field(text_);
  }
  void fmt(std::string& out) const { fmt_debug(out); }
  std::string to_string() const { return util::debug_text(*this); }

  bool operator==(const KindTextError&) const = default;

 protected:
  KindTextError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace tavo::protocol
