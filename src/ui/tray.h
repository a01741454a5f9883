// The notification-area icon as the UI loop sees it.
//
// A TrayBackend makes the icon with its menu; the icon stays until its TrayIcon
// is destroyed. Back ends: the desktop one (libayatana-appindicator3) and the
// headless one that only keeps and logs the state (platform/). All calls come
// from the UI loop's thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::ui {

enum class TrayIconKind { Normal, Error };

enum class MenuItemId { About, SaveDiagnostics, Exit };

// The identifier logged for a menu event: "about", "save-diagnostics", "exit".
std::string_view menu_item_name(MenuItemId id);

struct MenuEntry {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  MenuItemId id = MenuItemId::About;
  std::string label;
};

// About, separator, "Save Diagnostics...", separator, "Exit".
std::vector<MenuEntry> tray_menu();

inline constexpr std::string_view kProductName = "Ky Sampling";
inline constexpr std::string_view kProductVersion = "1.3.0";
inline constexpr std::string_view kProductShortVersion = "7408334";

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;  // removes the icon
  virtual std::expected<void, std::string> set_icon(TrayIconKind kind) = 0;
  virtual std::expected<void, std::string> set_tooltip(std::string_view text) = 0;
};

// Called on the UI thread when a menu item is chosen.
using MenuSink = std::function<void(MenuItemId)>;

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual std::expected<std::unique_ptr<TrayIcon>, std::string> create_icon(
      const std::vector<MenuEntry>& menu, std::string_view tooltip, TrayIconKind icon,
      MenuSink on_menu) = 0;
};

}  // namespace tavo::ui
