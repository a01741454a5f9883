/*
 * Creates one event channel, hands its sender to the log publisher, and drains it in the server
 * while the command loop waits for TAVoExit.
 */
#include "app/idle_services.h"

#include "util/log.h"

namespace tavo::app {

IdleServices::IdleServices() {
  auto [tx, rx] = util::make_channel<protocol::ClientEvent>();
  events_ = std::move(tx);
  event_receiver_ = std::move(rx);
}

logger::LogEventPublisher IdleServices::log_event_publisher() {
  return logger::event_channel_publisher(events_);
}

void IdleServices::command_loop(util::Receiver<protocol::Command> commands, shared::UiProxy ui,
                                shared::TavoSettings) {
  (void)ui.send(shared::HandlerEvent::init());
  // An empty result ends the loop as well, but then no exit event is sent.
  while (auto command = commands.recv()) {
    if (command->is<protocol::Command::TAVoExit>()) {
      TAVO_INFO("Exiting command loop...");
      (void)ui.send(shared::HandlerEvent::exit());
      return;
    }
  }
}

void IdleServices::server(std::vector<std::uint16_t>, util::Sender<protocol::Command>,
                          shared::UiProxy) {
  auto events = std::move(event_receiver_);
  // While this object kept its own sender, recv could not report the channel closed.
  events_ = {};  // the log writer and the command loop hold the remaining senders
  while (events.recv()) {
  }
}

}  // namespace tavo::app
