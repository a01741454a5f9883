/*
 * Turns loop events and menu clicks into changes of the tray icon and into the decision to end the
 * loop. Clicks are put on a locked queue by the menu sink, which then wakes the loop, and handle
 * takes them off. The Exit item and a close request both ask the command loop to exit and set a
 * deadline; the loop ends when HandlerExit arrives or the deadline passes, whichever is first. The
 * latest error is remembered, so one that arrives before the icon exists can still be shown.
 */
#include "app/tray_controller.h"

#include <fmt/format.h>

#include "util/log.h"

namespace tavo::app {

std::string error_tooltip(shared::HandlerErrorKind kind, const TrayConfig& config) {
  switch (kind) {
    case shared::HandlerErrorKind::DNSLookup:
      return fmt::format("{} DNS lookup failed for {}", ui::kProductName, config.listener_host);
    case shared::HandlerErrorKind::PortsInUse:
      return fmt::format("{}: all required ports are in use. {}", ui::kProductName,
                         fmt::join(config.ports, ", "));
    case shared::HandlerErrorKind::DravonDriverRequired:
      return fmt::format("{} requires the Dravon driver to be installed", ui::kProductName);
    case shared::HandlerErrorKind::DeviceInUse:
      return "One or more devices are in use by another application";
    case shared::HandlerErrorKind::Other:
      return fmt::format("{} has encountered an error", ui::kProductName);
  }
  // Reached only if kind holds a value outside the enumerators above.
  return fmt::format("{} has encountered an error", ui::kProductName);
}

TrayController::TrayController(ui::TrayBackend& backend, util::Clock& clock, TrayConfig config,
                               TrayActions actions)
    : backend_(backend), clock_(clock), config_(std::move(config)), actions_(std::move(actions)) {}

ui::MenuSink TrayController::menu_sink() {
  // Captures the queue and the wake function rather than the controller. The wake comes after the
  // lock is released, so the loop can take the item at once.
  return [queue = menu_queue_, wake = actions_.wake_loop](ui::MenuItemId id) {
    {
      std::lock_guard lock(queue->mutex);
      queue->items.push_back(id);
    }
    if (wake) wake();
  };
}

std::optional<ui::MenuItemId> TrayController::take_menu_event() {
  std::lock_guard lock(menu_queue_->mutex);
  if (menu_queue_->items.empty()) return std::nullopt;
  const auto id = menu_queue_->items.front();
  menu_queue_->items.pop_front();
  return id;
}

ui::LoopControl TrayController::wait_mode() const {
  // An armed deadline keeps the loop waking for it, whatever events come between.
  if (exit_deadline_ && !exiting_) return ui::LoopControl::wait_until(*exit_deadline_);
  return ui::LoopControl::wait();
}

ui::LoopControl TrayController::handle(const shared::LoopEvent& event) {
  if (std::holds_alternative<shared::LoopStarted>(event)) {
    create_tray_icon();
    // Without an icon the program has no menu to exit from, so the loop ends with code 1.
    if (fatal_) return ui::LoopControl::exit(1);
  }

  // Takes at most one click per call, whatever the event is; each click asks for its own wake.
  if (auto id = take_menu_event()) handle_menu(*id);

  if (const auto* handler_event = std::get_if<shared::HandlerEvent>(&event)) {
    switch (handler_event->tag) {
      case shared::HandlerEvent::Tag::HandlerError:
        // Stored even when there is no icon yet; create_tray_icon shows it later.
        current_error_ = handler_event->kind;
        if (icon_) show_tray_error(handler_event->kind);
        break;
      case shared::HandlerEvent::Tag::HandlerErrorResolved:
        resolve_error(handler_event->kind);
        break;
      case shared::HandlerEvent::Tag::HandlerExit:
        // The command side has finished, so the loop ends without waiting for the deadline.
        exiting_ = true;
        icon_.reset();
        return ui::LoopControl::exit(0);
      case shared::HandlerEvent::Tag::HandlerInit:
      case shared::HandlerEvent::Tag::HandlerTick:
        break;
    }
  } else if (std::holds_alternative<shared::CloseRequested>(event)) {
    TAVO_INFO("Close requested. Exiting.");
    // Only the first request counts: a repeat neither sends the command again nor moves the
    // deadline.
    if (!exit_deadline_) arm_exit();
  }

  // Checked after each event that has not already ended the loop. An exit armed at time T happens
  // on the first such event at or after T + kExitGrace.
  if (!exiting_ && exit_deadline_ && clock_.now() >= *exit_deadline_) {
    TAVO_INFO("Scheduled exit NOW.");
    exiting_ = true;
    icon_.reset();
    return ui::LoopControl::exit(0);
  }
  return wait_mode();
}

void TrayController::handle_menu(ui::MenuItemId id) {
  TAVO_INFO("Menu event id: {}", ui::menu_item_name(id));
  switch (id) {
    case ui::MenuItemId::Exit:
      TAVO_INFO("Menu event exit app id: {}", ui::menu_item_name(id));
      if (!exit_deadline_) arm_exit();
      break;
    case ui::MenuItemId::SaveDiagnostics:
      if (actions_.save_diagnostics) actions_.save_diagnostics();
      break;
    case ui::MenuItemId::About:
      break;
  }
}

void TrayController::arm_exit() {
  if (actions_.request_exit) actions_.request_exit();
  // Set whether or not the request got through, so a command loop that does not answer cannot keep
  // the program open.
  exit_deadline_ = clock_.now() + kExitGrace;
}

void TrayController::create_tray_icon() {
  auto made = backend_.create_icon(ui::tray_menu(), ui::kProductName, ui::TrayIconKind::Normal,
                                   menu_sink());
  if (!made) {
    TAVO_ERROR("Failed to create the tray icon: {}", made.error());
    fatal_ = true;
    return;
  }
  icon_ = std::move(*made);
  if (current_error_) show_tray_error(*current_error_);
}

// Needs icon_ to be set; both callers make sure of it. A failed icon change is logged and the
// tooltip is still tried.
void TrayController::show_tray_error(shared::HandlerErrorKind kind) {
  if (auto set = icon_->set_icon(ui::TrayIconKind::Error); !set)
    TAVO_ERROR("Failed to set error icon: {}", set.error());

  const auto tooltip = error_tooltip(kind, config_);
  if (kind == shared::HandlerErrorKind::DeviceInUse) {
    const auto now = clock_.now();
    if (!last_device_in_use_log_ || now - *last_device_in_use_log_ >= kDeviceInUseLogPause)
      TAVO_INFO("{}", tooltip);
    // Updated even when nothing was logged, so the pause counts from the last report, not the last
    // log line. With a pause P, reports at 0, 0.6P and 1.2P log only the first.
    last_device_in_use_log_ = now;
  } else {
    TAVO_INFO("{}", tooltip);
  }

  if (auto set = icon_->set_tooltip(tooltip); !set)
    TAVO_ERROR("Failed to set error tooltip: {}", set.error());
}

void TrayController::resolve_error(shared::HandlerErrorKind kind) {
  // Only the error now remembered can be cleared. If DeviceInUse has replaced PortsInUse,
  // resolving PortsInUse changes nothing; the same holds when no error is set.
  if (current_error_ != kind) return;
  current_error_.reset();
  if (!icon_) return;
  if (auto set = icon_->set_icon(ui::TrayIconKind::Normal); !set)
    TAVO_ERROR("Failed to set idle icon: {}", set.error());
  if (auto set = icon_->set_tooltip(ui::kProductName); !set)
    TAVO_ERROR("Failed to set idle tooltip: {}", set.error());
}

}  // namespace tavo::app
