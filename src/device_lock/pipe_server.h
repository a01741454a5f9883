// The device pipes: while a device thread holds a device's lock, the bridge
// answers other programs that ask for the device on its pipe.
//
// Linux form of the named pipe: an abstract-namespace SOCK_SEQPACKET socket per
// device key (`socket_name(pipe_name(path))`), one message per request and per
// answer in UTF-16LE (see pipe_protocol.h). Only clients of this user (or root)
// are answered, matching the per-user lock folder.
//
// One server thread serves every pipe. Other threads reach it only through its
// request queue: a request is queued first, then the server's wake-up event is
// set, so the woken thread finds it. Success of a request means only that it
// was queued.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/bridge_error.h"
#include "util/clock.h"

namespace tavo::device_lock {

struct PipeRequest {
  std::string path;  // the device path the caller passed
  bool add = false;  // true: serve the pipe; false: stop serving it
};

// What the server thread asks of its surroundings; tests replace them.
struct PipeServerSeams {
  // Times the limits of repeated log lines; the steady clock when null.
  util::Clock* clock = nullptr;
  // Whether the peer connected on a socket may be answered; when empty, its
  // credentials must name this user or root.
  std::function<bool(int socket)> peer_allowed;
};

// Repeated Warns of the pipes ("Previous message is empty, ...", "Refused a
// client of another user ...") are limited: per kind, the first
// kPipeWarnBurst of a window of kPipeWarnWindow are written, the rest counted
// and summarised in one line when the window is over.
inline constexpr std::size_t kPipeWarnBurst = 10;
inline constexpr auto kPipeWarnWindow = std::chrono::seconds(10);
// A connection that sends this many empty requests in a row is closed.
inline constexpr unsigned kMaxEmptyRequestsInARow = 16;

class PipeServer {
 public:
  // Makes the wake-up event and starts the server thread. Fails with
  // UnknownOrOther "Reset event not initialized" or "Device pipe thread not
  // initialized".
  static std::expected<std::unique_ptr<PipeServer>, protocol::BridgeError> start(
      PipeServerSeams seams = {});

  // Stops the thread and closes every served pipe and connection.
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Queues a request and wakes the server thread.
  std::expected<void, protocol::BridgeError> send_request(std::string_view path, bool add);

 private:
  struct Impl;
  explicit PipeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process-wide server, started by the first request and never stopped.
std::expected<void, protocol::BridgeError> send_pipe_request(std::string_view path, bool add);
// Starts serving the pipe of `path`; called by a device thread once it holds the lock.
std::expected<void, protocol::BridgeError> add_pipe(std::string_view path);
// Stops serving it (logged either way); called when the device thread ends,
// before its lock is destroyed.
void remove_pipe(std::string_view path);

}  // namespace tavo::device_lock
