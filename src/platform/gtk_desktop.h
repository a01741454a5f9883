// The desktop back ends on GTK 3 and libayatana-appindicator3: the GTK main
// context as the UI loop's pump, the indicator icon with its menu, and GTK
// dialogs with xdg-open. Main thread only (except EventPump::wake).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/desktop.h"
#include "ui/tray.h"
#include "ui/ui_loop.h"

namespace tavo::platform {

struct GtkPlatform {
  std::shared_ptr<ui::EventPump> pump;
  std::unique_ptr<ui::TrayBackend> tray;
  std::unique_ptr<Desktop> desktop;
};

// None when GTK cannot start (no display) or the program was built without
// libayatana-appindicator3. Writes the icon files into `icon_folder`.
std::optional<GtkPlatform> make_gtk_platform(const std::filesystem::path& icon_folder);

}  // namespace tavo::platform
