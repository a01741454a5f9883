/*
 * The tray and its icons write to one shared record, so the tray can still report the last icon
 * and tooltip after the icon object is gone. create_icon fills the record before it hands out the
 * icon, and later changes go through the icon.
 */
#include "platform/headless_tray.h"

#include "util/log.h"

namespace tavo::platform {

namespace {

class HeadlessIcon final : public ui::TrayIcon {
 public:
  explicit HeadlessIcon(std::shared_ptr<HeadlessTrayState> state) : state_(std::move(state)) {}
  // Clears only the flag; the last icon and tooltip stay readable.
  ~HeadlessIcon() override { state_->shown = false; }
  std::expected<void, std::string> set_icon(ui::TrayIconKind kind) override {
    state_->icon = kind;
    TAVO_DEBUG("Tray icon: {}", kind == ui::TrayIconKind::Error ? "error" : "normal");
    return {};
  }
  std::expected<void, std::string> set_tooltip(std::string_view text) override {
    state_->tooltip = std::string(text);
    TAVO_DEBUG("Tray tooltip: {}", text);
    return {};
  }

 private:
  std::shared_ptr<HeadlessTrayState> state_;
};

}  // namespace

std::expected<std::unique_ptr<ui::TrayIcon>, std::string> HeadlessTray::create_icon(
    const std::vector<ui::MenuEntry>&, std::string_view tooltip, ui::TrayIconKind icon,
    ui::MenuSink) {
  state_->shown = true;
  state_->icon = icon;
  state_->tooltip = std::string(tooltip);
  // Counts creations and never goes down, so making an icon again after destroying one gives 2.
  ++state_->created;
  return std::make_unique<HeadlessIcon>(state_);
}

}  // namespace tavo::platform
