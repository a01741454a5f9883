/*
 * Supplies the fixed tray menu and the text identifiers for its items.
 */
#include "ui/tray.h"

namespace tavo::ui {

std::string_view menu_item_name(MenuItemId id) {
  switch (id) {
    case MenuItemId::About:
      return "about";
    case MenuItemId::SaveDiagnostics:
      return "save-diagnostics";
    case MenuItemId::Exit:
      return "exit";
  }
  // Reached just for a value outside the enumerators.
  return "about";
}

std::vector<MenuEntry> tray_menu() {
  using K = MenuEntry::Kind;
  // MenuItemId has no empty value, so separators carry About; look at kind before id.
  return {
      {K::Item, MenuItemId::About, "About " + std::string(kProductName)},
      {K::Separator, MenuItemId::About, ""},
      {K::Item, MenuItemId::SaveDiagnostics, "Save Diagnostics..."},
      {K::Separator, MenuItemId::About, ""},
      {K::Item, MenuItemId::Exit, "Exit"},
  };
}

}  // namespace tavo::ui
