#include "app/tray_controller.h"

#include <fmt/format.h>

#include "util/log.h"

namespace tavo::app {

std::string error_tooltip(HandlerErrorKind kind, const TrayConfig& config) {
  switch (kind) {
    case HandlerErrorKind::DNSLookup:
      return fmt::format("{} DNS lookup failed for {}", kProductName, config.listener_host);
    case HandlerErrorKind::PortsInUse:
      return fmt::format("{}: all required ports are in use. {}", kProductName,
                         fmt::join(config.ports, ", "));
    case HandlerErrorKind::DravonDriverRequired:
      return fmt::format("{} requires the Dravon driver to be installed", kProductName);
    case HandlerErrorKind::DeviceInUse:
      return "One or more devices are in use by another application";
    case HandlerErrorKind::Other:
      return fmt::format("{} has encountered an error", kProductName);
  }
  return fmt::format("{} has encountered an error", kProductName);
}

TrayController::TrayController(TrayBackend& backend, util::Clock& clock, TrayConfig config,
                               TrayActions actions)
    : backend_(backend), clock_(clock), config_(std::move(config)), actions_(std::move(actions)) {}

MenuSink TrayController::menu_sink() {
  return [queue = menu_queue_, wake = actions_.wake_loop](MenuItemId id) {
    {
      std::lock_guard lock(queue->mutex);
      queue->items.push_back(id);
    }
    if (wake) wake();
  };
}

std::optional<MenuItemId> TrayController::take_menu_event() {
  std::lock_guard lock(menu_queue_->mutex);
  if (menu_queue_->items.empty()) return std::nullopt;
  const auto id = menu_queue_->items.front();
  menu_queue_->items.pop_front();
  return id;
}

LoopControl TrayController::wait_mode() const {
  // An armed deadline keeps the loop waking for it, whatever events come between.
  if (exit_deadline_ && !exiting_) return LoopControl::wait_until(*exit_deadline_);
  return LoopControl::wait();
}

LoopControl TrayController::handle(const LoopEvent& event) {
  if (std::holds_alternative<LoopStarted>(event)) {
    create_tray_icon();
    if (fatal_) return LoopControl::exit(1);
  }

  if (auto id = take_menu_event()) handle_menu(*id);

  if (const auto* handler_event = std::get_if<HandlerEvent>(&event)) {
    switch (handler_event->tag) {
      case HandlerEvent::Tag::HandlerError:
        current_error_ = handler_event->kind;
        if (icon_) show_tray_error(handler_event->kind);
        break;
      case HandlerEvent::Tag::HandlerErrorResolved:
        resolve_error(handler_event->kind);
        break;
      case HandlerEvent::Tag::HandlerExit:
        exiting_ = true;
        icon_.reset();
        return LoopControl::exit(0);
      case HandlerEvent::Tag::HandlerInit:
      case HandlerEvent::Tag::HandlerTick:
        break;
    }
  } else if (std::holds_alternative<CloseRequested>(event)) {
    TAVO_INFO("Close requested. Exiting.");
    if (!exit_deadline_) arm_exit();
  }

  if (!exiting_ && exit_deadline_ && clock_.now() >= *exit_deadline_) {
    TAVO_INFO("Scheduled exit NOW.");
    exiting_ = true;
    icon_.reset();
    return LoopControl::exit(0);
  }
  return wait_mode();
}

void TrayController::handle_menu(MenuItemId id) {
  TAVO_INFO("Menu event id: {}", menu_item_name(id));
  switch (id) {
    case MenuItemId::Exit:
      TAVO_INFO("Menu event exit app id: {}", menu_item_name(id));
      if (!exit_deadline_) arm_exit();
      break;
    case MenuItemId::SaveDiagnostics:
      if (actions_.save_diagnostics) actions_.save_diagnostics();
      break;
    case MenuItemId::About:
      break;
  }
}

void TrayController::arm_exit() {
  if (actions_.request_exit) actions_.request_exit();
  exit_deadline_ = clock_.now() + kExitGrace;
}

void TrayController::create_tray_icon() {
  auto made = backend_.create_icon(tray_menu(), kProductName, TrayIconKind::Normal, menu_sink());
  if (!made) {
    TAVO_ERROR("Failed to create the tray icon: {}", made.error());
    fatal_ = true;
    return;
  }
  icon_ = std::move(*made);
  if (current_error_) show_tray_error(*current_error_);
}

void TrayController::show_tray_error(HandlerErrorKind kind) {
  if (auto set = icon_->set_icon(TrayIconKind::Error); !set)
    TAVO_ERROR("Failed to set error icon: {}", set.error());

  const auto tooltip = error_tooltip(kind, config_);
  if (kind == HandlerErrorKind::DeviceInUse) {
    const auto now = clock_.now();
    if (!last_device_in_use_log_ || now - *last_device_in_use_log_ >= kDeviceInUseLogPause)
      TAVO_INFO("{}", tooltip);
    last_device_in_use_log_ = now;
  } else {
    TAVO_INFO("{}", tooltip);
  }

  if (auto set = icon_->set_tooltip(tooltip); !set)
    TAVO_ERROR("Failed to set error tooltip: {}", set.error());
}

void TrayController::resolve_error(HandlerErrorKind kind) {
  if (current_error_ != kind) return;
  current_error_.reset();
  if (!icon_) return;
  if (auto set = icon_->set_icon(TrayIconKind::Normal); !set)
    TAVO_ERROR("Failed to set idle icon: {}", set.error());
  if (auto set = icon_->set_tooltip(kProductName); !set)
    TAVO_ERROR("Failed to set idle tooltip: {}", set.error());
}

}  // namespace tavo::app
