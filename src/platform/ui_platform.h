// Chooses the UI back ends at start: the desktop ones (GTK with
// libayatana-appindicator3) when a display and a session bus exist and GTK
// starts, else the headless ones. Call on the main thread before any other
// thread touches GTK.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/desktop.h"
#include "ui/tray.h"
#include "ui/ui_loop.h"

namespace tavo::platform {

struct UiPlatform {
  bool desktop_session = false;
  std::shared_ptr<ui::EventPump> pump;
  std::unique_ptr<ui::TrayBackend> tray;
  std::unique_ptr<Desktop> desktop;
};

// `home`: where a headless diagnostics export goes; `icon_folder`: a private
// folder where the desktop back end may write its icon files.
UiPlatform make_ui_platform(const std::optional<std::filesystem::path>& home,
                            const std::optional<std::filesystem::path>& icon_folder);

// A display (DISPLAY or WAYLAND_DISPLAY) and a session bus
// (DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus) are present.
bool desktop_session_present();

// Runs `argv` (no shell) with standard output and error discarded, the signal
// mask cleared and SIGPIPE back to its default, and waits for it; the exit
// status is ignored.
std::expected<void, std::string> run_and_wait(const std::vector<std::string>& argv);

}  // namespace tavo::platform
