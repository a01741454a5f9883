// The tray without a desktop session: keeps the icon's state so that it can be
// inspected and logs its changes at Debug level. Never offers a menu.
#pragma once

#include <memory>
#include <string>

#include "ui/tray.h"

namespace tavo::platform {

struct HeadlessTrayState {
  bool shown = false;
  ui::TrayIconKind icon = ui::TrayIconKind::Normal;
  std::string tooltip;
  int created = 0;
};

class HeadlessTray final : public ui::TrayBackend {
 public:
  HeadlessTray() : state_(std::make_shared<HeadlessTrayState>()) {}
  std::expected<std::unique_ptr<ui::TrayIcon>, std::string> create_icon(
      const std::vector<ui::MenuEntry>& menu, std::string_view tooltip, ui::TrayIconKind icon,
      ui::MenuSink on_menu) override;
  const HeadlessTrayState& state() const { return *state_; }

 private:
  std::shared_ptr<HeadlessTrayState> state_;
};

}  // namespace tavo::platform
