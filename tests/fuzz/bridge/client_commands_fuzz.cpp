// Fuzz target: a client's messages through the server's command reading
// (deliver_message), as the client thread hands them over.
//
// Input: messages separated by 0x1E; the first byte of each says how it came
// (bit 0: a binary message, else text; bits 1-3: which of two clients; bits
// 4-7: seconds that pass before it). Each message goes to deliver_message,
// whose commands land on the command channel; the clients finish at the end.
//
// Invariants: every message is either one command on the channel, equal to
// what the reader makes of the payload, or nothing (binary messages that are
// not UTF-8 and refused frames); the server keeps going; no log line grows
// with the message (client texts are clipped); after both clients finish and
// the channel is drained, only their StopSampling is left.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_driver.h"
#include "protocol/command.h"
#include "server/client_commands.h"
#include "server/server_state.h"
#include "util/log.h"
#include "util/utf8.h"

namespace {

using tavo::protocol::Command;
namespace server = tavo::server;

// Checks the length of every record: a client's text appears clipped.
class LengthSink final : public tavo::log::Sink {
 public:
  void write(const tavo::log::Record& record) override {
    FUZZ_CHECK(record.message.size() < 2 * tavo::log::kClientTextLimit + 400,
               "a log line of %zu bytes", record.message.size());
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavo::log::set_sink(std::make_shared<LengthSink>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  server::reset_client_log_limits();
  auto [sender, receiver] = tavo::util::make_channel<Command>();
  server::ServerState state;
  tavo::util::ManualClock clock;
  const std::string peers[] = {"127.0.0.1:50001", "[::1]:50002"};
  std::uint64_t ids[2];
  std::vector<tavo::util::Receiver<server::OutgoingMessage>> outboxes;
  for (int i = 0; i < 2; ++i) {
    auto [outbox, inbox] = tavo::util::make_channel<server::OutgoingMessage>();
    ids[i] = state.clients.next_id();
    state.clients.add(
        {ids[i], peers[i], std::move(outbox), std::make_shared<server::ClientFlow>()});
    outboxes.push_back(std::move(inbox));
  }

  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\x1e', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view message = input.substr(start, end - start);
    start = end + 1;
    if (message.empty()) continue;
    const auto how = static_cast<std::uint8_t>(message[0]);
    const std::string_view payload = message.substr(1);
    const bool binary = how & 1;
    clock.advance(std::chrono::seconds(how >> 4));

    const auto delivered = server::deliver_message(
        payload, binary, (how >> 1) & 1, peers[(how >> 1) & 1], sender, state.stats, clock);
    FUZZ_CHECK(delivered == server::Delivery::Continue);
    auto received = receiver.try_recv();
    const bool readable = !binary || tavo::util::utf8::is_valid(payload);
    auto expected = readable ? Command::deserialize(payload)
                             : std::expected<Command, tavo::protocol::CommandReadError>(
                                   std::unexpected(tavo::protocol::CommandReadError{}));
    FUZZ_CHECK(received.has_value() == expected.has_value(), "delivered %d, read %d",
               received.has_value(), expected.has_value());
    if (received) FUZZ_CHECK(*received == *expected);
  }

  server::finish_client(state.clients, ids[0], peers[0], sender);
  FUZZ_CHECK(!receiver.try_recv(), "a client left while another stays: nothing to stop");
  server::finish_client(state.clients, ids[1], peers[1], sender);
  const auto last = receiver.try_recv();
  FUZZ_CHECK(last && last->is<Command::StopSampling>(), "the last client left without a stop");
  FUZZ_CHECK(!receiver.try_recv());
  return 0;
}
