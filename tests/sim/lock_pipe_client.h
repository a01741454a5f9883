// The other side of a device's lock pipe: what another program does to ask the
// bridge for a device it holds. Connects to the pipe's abstract socket, sends
// UTF-16LE requests and reads the answers. For tests; waits in real time only as
// long as the server thread needs to pick up a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim {

class LockPipeClient {
 public:
  // Connects to the pipe of device `path`, retrying until it is served or
  // `patience` has passed.
  static std::optional<LockPipeClient> connect(
      std::string_view path, std::chrono::milliseconds patience = std::chrono::seconds(5));
  // True when the pipe of `path` is not served, checked until `patience` has passed.
  static bool gone(std::string_view path,
                   std::chrono::milliseconds patience = std::chrono::seconds(5));

  LockPipeClient(LockPipeClient&& other) noexcept;
  LockPipeClient& operator=(LockPipeClient&&) = delete;
  ~LockPipeClient();

  // Sends one message of raw bytes / of `text` as UTF-16LE.
  bool send_bytes(std::span<const std::uint8_t> bytes);
  bool send_text(std::string_view text);
  // The next answer decoded from UTF-16LE, or none when nothing arrives in `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Asks for the device: sends "RequestLock" and returns the answer.
  std::optional<std::string> request_lock();

 private:
  explicit LockPipeClient(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace sim
