#include "app/bridge_services.h"

#include "sensors/families.h"
#include "sensors/ky/protocol/carried_firmware.h"
#include "server/sensor_manager_loop.h"
#include "server/server_thread.h"
#include "server/tls_identity.h"
#include "util/log.h"

namespace tavo::app {

BridgeServices::BridgeServices(server::BackendLoopFactory backends)
    : backends_(backends ? std::move(backends)
                         : server::sensor_manager_loop_factory({.families = sensors::families()})),
      command_loop_events_(events_) {}

void BridgeServices::command_loop(util::Receiver<protocol::Command> commands, shared::UiProxy ui,
                                  shared::TavoSettings settings) {
  sensors::ky::wire::log_carried_firmware();
  server::CommandLoopParts parts;
  parts.build_backend = backends_;
  if (server::run(std::move(commands), std::move(command_loop_events_), std::move(ui), settings,
                  std::move(parts)))
    TAVO_INFO("Exiting command loop...");
}

void BridgeServices::server(std::vector<std::uint16_t> ports,
                            util::Sender<protocol::Command> commands, shared::UiProxy ui) {
  // Fetch the certificate chain beside the start, so that the first clients
  // may already be served with it.
  server::tls::process_sources().request_download();
  auto events = std::move(event_receiver_);
  events_ = {};  // the log writer and the command loop hold the remaining senders
  server::start(ports, std::move(commands), std::move(events), std::move(ui));
}

}  // namespace tavo::app
