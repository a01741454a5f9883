// The tray's state machine: icon, tooltip, current error and the exit deadline.
//
// `handle` is the UI loop's handler (ui/ui_loop.h); it runs on the main thread
// only. Menu clicks arrive through `menu_sink()` and are taken at most one per
// event. The Exit item and a close request send the exit command once and arm a
// deadline 500 ms later; the loop ends at the first event at or after it, or at
// HandlerExit.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/handler_event.h"
#include "ui/tray.h"
#include "ui/ui_loop.h"
#include "util/clock.h"

namespace tavo::app {

struct TrayConfig {
  std::string listener_host = "localhost";
  std::vector<std::uint16_t> ports = {65495, 60243};
};

struct TrayActions {
  std::function<void()> request_exit;      // puts TAVoExit on the command channel
  std::function<void()> save_diagnostics;  // the diagnostics export, run in place
  std::function<void()> wake_loop;         // wakes the UI loop after a menu click
};

// The tooltip shown for an error kind.
std::string error_tooltip(shared::HandlerErrorKind kind, const TrayConfig& config);

class TrayController {
 public:
  static constexpr auto kExitGrace = std::chrono::milliseconds(500);
  static constexpr auto kDeviceInUseLogPause = std::chrono::seconds(5);

  TrayController(ui::TrayBackend& backend, util::Clock& clock, TrayConfig config,
                 TrayActions actions);

  ui::LoopControl handle(const shared::LoopEvent& event);

  // Queues a menu click and wakes the loop; for the tray back end.
  ui::MenuSink menu_sink();

  std::optional<shared::HandlerErrorKind> current_error() const { return current_error_; }

 private:
  void create_tray_icon();
  void show_tray_error(shared::HandlerErrorKind kind);
  void resolve_error(shared::HandlerErrorKind kind);
  void handle_menu(ui::MenuItemId id);
  void arm_exit();
  std::optional<ui::MenuItemId> take_menu_event();
  ui::LoopControl wait_mode() const;

  ui::TrayBackend& backend_;
  util::Clock& clock_;
  TrayConfig config_;
  TrayActions actions_;
  std::unique_ptr<ui::TrayIcon> icon_;
  std::optional<util::Clock::TimePoint> exit_deadline_;
  bool exiting_ = false;
  bool fatal_ = false;
  std::optional<shared::HandlerErrorKind> current_error_;
  std::optional<util::Clock::TimePoint> last_device_in_use_log_;
  struct MenuQueue {
    std::mutex mutex;
    std::deque<ui::MenuItemId> items;
  };
  std::shared_ptr<MenuQueue> menu_queue_ = std::make_shared<MenuQueue>();
};

}  // namespace tavo::app
