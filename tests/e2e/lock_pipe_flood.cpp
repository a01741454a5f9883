// What a hostile local process does to a device's lock pipe: sends one-byte
// messages (empty requests to the bridge), connecting again whenever the bridge
// closes the connection, then asks for the device once as a real program would.
//   lock_pipe_flood <device path> <messages>
// Prints {"sent":<n>,"reconnects":<n>,"answer":"<answer or none>"} and exits 0,
// or 1 when the pipe is not served.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "sim/lock_pipe_client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lock_pipe_flood <device path> <messages>\n");
    return 2;
  }
  const std::string path = argv[1];
  const long messages = std::strtol(argv[2], nullptr, 10);
  auto client = sim::LockPipeClient::connect(path);
  if (!client) return 1;
  const std::uint8_t one_byte[] = {'x'};
  long sent = 0;
  long reconnects = 0;
  while (sent < messages) {
    if (client->send_bytes(one_byte)) {
      ++sent;
      continue;
    }
    client.reset();
    auto again = sim::LockPipeClient::connect(path);
    if (!again) return 1;
    client.emplace(std::move(*again));
    ++reconnects;
  }
  client.reset();
  auto asking = sim::LockPipeClient::connect(path);
  if (!asking) return 1;
  const std::optional<std::string> answer = asking->request_lock();
  std::printf("{\"sent\":%ld,\"reconnects\":%ld,\"answer\":\"%s\"}\n", sent, reconnects,
              answer ? answer->c_str() : "none");
  return 0;
}
