// The bridge's eight switches and the process-wide cell that holds them.
//
// `run` stores the built-in value once at start; the command handler and the
// back end read it from any thread. Header-only so that every library can read
// the settings without linking the application frame.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace tavo::shared {

struct TavoSettings {
  bool use_bluetooth = false;
  bool fw_updates = true;
  bool auto_fw_update = false;
  bool test_fw_updates = false;
  bool use_dravon = true;
  bool use_libusb = true;
  bool use_usbhid = false;
  bool use_spectrovis = false;

  // "TavoSettings { use_bluetooth: false, fw_updates: true, ... }".
  void fmt_debug(std::string& out) const {
    auto field = [&](const char* name, bool value, bool last = false) {
      out += name;
      out += value ? ": true" : ": false";
      out += last ? " }" : ", ";
    };
    out += "TavoSettings { ";
    field("use_bluetooth", use_bluetooth);
    field("fw_updates", fw_updates);
    field("auto_fw_update", auto_fw_update);
    field("test_fw_updates", test_fw_updates);
    field("use_dravon", use_dravon);
    field("use_libusb", use_libusb);
    field("use_usbhid", use_usbhid);
    field("use_spectrovis", use_spectrovis, true);
  }

  friend bool operator==(const TavoSettings&, const TavoSettings&) = default;
};

// The only value the program uses: firmware updates, Dravon and libusb on.
constexpr TavoSettings builtin_settings() { return TavoSettings{}; }

namespace detail {
struct SettingsCell {
  std::mutex mutex;
  std::optional<TavoSettings> value;
};
inline SettingsCell& settings_cell() {
  static SettingsCell cell;
  return cell;
}
}  // namespace detail

// Stores the settings; false (nothing changed) when they were stored before.
inline bool store_settings(const TavoSettings& settings) {
  auto& cell = detail::settings_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.value) return false;
  cell.value = settings;
  return true;
}

// The stored settings, or none before `store_settings`.
inline std::optional<TavoSettings> stored_settings() {
  auto& cell = detail::settings_cell();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

// The stored settings, or the built-in value when none are stored yet.
inline TavoSettings current_settings() { return stored_settings().value_or(builtin_settings()); }

// Empties the cell; for tests only.
inline void reset_settings_for_tests() {
  auto& cell = detail::settings_cell();
  std::lock_guard lock(cell.mutex);
  cell.value.reset();
}

}  // namespace tavo::shared
