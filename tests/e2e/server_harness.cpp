// The WebSocket server alone, for the Node whole-program tests: serves on the
// ports given as arguments (host, TLS folder and origins from the environment)
// and answers every command with one TavoVersion event whose version is the
// command's display text, broadcast to every client. TAVoExit ends it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server/server_thread.h"
#include "util/log.h"

namespace {

class StderrSink final : public tavo::log::Sink {
 public:
  void write(const tavo::log::Record& record) override {
    std::fprintf(stderr, "%s %s:%u: %s\n", std::string(tavo::log::level_name(record.level)).c_str(),
                 record.file.c_str(), record.line, record.message.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tavo;
  std::vector<std::uint16_t> ports;
  for (int i = 1; i < argc; ++i) ports.push_back(static_cast<std::uint16_t>(std::atoi(argv[i])));
  log::set_sink(std::make_shared<StderrSink>());

  auto [commands_tx, commands_rx] = util::make_channel<protocol::Command>();
  auto [events_tx, events_rx] = util::make_channel<protocol::ClientEvent>();
  std::thread server([ports, commands = commands_tx, events = std::move(events_rx)]() mutable {
    server::start(ports, std::move(commands), std::move(events), shared::UiProxy{});
    std::fprintf(stderr, "server ended\n");
    _exit(3);
  });
  { auto drop = std::move(commands_tx); }

  while (auto command = commands_rx.recv()) {
    if (command->is<protocol::Command::TAVoExit>()) _exit(0);
    std::string text;
    command->fmt(text);
    (void)events_tx.send(protocol::ClientEvent::ok(protocol::OkEvent::TavoVersion{text}));
  }
  _exit(0);
}
