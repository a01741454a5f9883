// The desktop services the bridge uses besides its tray icon: the Save As
// dialog, the error message box and showing a file in the file manager.
// Called on the UI thread only. Back ends: GTK dialogs with xdg-open on a
// desktop, and a headless one (platform/headless_desktop.h).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Asks where to save a ZIP archive, proposing `proposed_name`; none when the
  // user cancels or the dialog fails. A name typed without extension gets ".zip".
  virtual std::optional<std::filesystem::path> save_as(const std::string& proposed_name) = 0;
  // An error message with a caption.
  virtual void message_box(std::string_view caption, std::string_view text) = 0;
  // Opens the file manager on the file's folder and waits for the opener to end.
  // true: opened; false: there is no file manager here; error: it could not start.
  virtual std::expected<bool, std::string> reveal(const std::filesystem::path& file) = 0;
};

}  // namespace tavo::platform
