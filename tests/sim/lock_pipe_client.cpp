/*
 * Talks to a lock pipe over an abstract Unix socket, one message per send. A single connection
 * attempt is the base for both waiting loops: connecting repeats it each millisecond until it
 * succeeds, and the check for a vanished pipe repeats it until it fails. The resulting object owns
 * its descriptor until it is destroyed or moved from.
 */
#include "sim/lock_pipe_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "device_lock/lock_names.h"
#include "device_lock/pipe_protocol.h"

namespace sim {

namespace {

int try_connect(std::string_view path) {
  auto name = tavo::device_lock::socket_name(tavo::device_lock::pipe_name(path));
  if (!name) return -1;
  // SOCK_SEQPACKET keeps message boundaries, so one send on this side is one recv on the other.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Byte 0 of sun_path stays zero from the initialisation above, which puts the name in the
  // abstract namespace; the name itself starts at byte 1.
  std::memcpy(address.sun_path + 1, name->data(), name->size());
  // The length must end exactly at the name, because trailing zeros would count as part of an
  // abstract name. With sun_path at offset 2, a 10-byte name gives 2 + 1 + 10 = 13.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name->size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<LockPipeClient> LockPipeClient::connect(std::string_view path,
                                                      std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // The attempt comes before the deadline check, so a patience of zero still tries once.
    if (int fd = try_connect(path); fd >= 0) return LockPipeClient(fd);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool LockPipeClient::gone(std::string_view path, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const int fd = try_connect(path);
    if (fd < 0) return true;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Leaving -1 behind makes the moved-from object's destructor skip the close.
LockPipeClient::LockPipeClient(LockPipeClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

LockPipeClient::~LockPipeClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LockPipeClient::send_bytes(std::span<const std::uint8_t> bytes) {
  // MSG_NOSIGNAL turns a send to a closed peer into a false result instead of a SIGPIPE that would
  // end the test process.
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

bool LockPipeClient::send_text(std::string_view text) {
  return send_bytes(tavo::device_lock::encode_utf16le(text));
}

std::optional<std::string> LockPipeClient::receive(std::chrono::milliseconds timeout) {
  pollfd fd{fd_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::vector<std::uint8_t> buffer(tavo::device_lock::kPipeBufferSize);
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (n <= 0) return std::nullopt;
  return tavo::device_lock::decode_request(std::span(buffer.data(), static_cast<std::size_t>(n)));
}

std::optional<std::string> LockPipeClient::request_lock() {
  if (!send_text("RequestLock")) return std::nullopt;
  return receive();
}

}  // namespace sim
