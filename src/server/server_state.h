// The server's shared state: the list of connected clients (`CLIENTS`) and the
// event and sample counters (`SERVER_STATS`).
//
// The program uses one process-wide ServerState (`server_state()`); tests build
// their own and hand it to the server. Lock order: the stats lock may be held
// while the client list is locked (status counters), never the reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/wake_chain.h"
#include "util/channel.h"
#include "util/clock.h"

namespace tavo::server {

// One outgoing WebSocket binary message: the JSON text of one event, encoded
// once and shared read-only by every client's outbox.
using OutgoingMessage = std::shared_ptr<const std::string>;

// Shared by a client's list entry and its thread.
struct ClientFlow {
  // Bytes queued in the outbox or being written, not yet on the socket.
  std::atomic<std::size_t> queued_bytes{0};
  // Set when the client was dropped for being too slow; its thread then ends.
  std::atomic<bool> dropped{false};
};

struct ClientEntry {
  std::uint64_t id = 0;   // unique for the life of the process; removal goes by it
  std::string peer_addr;  // "127.0.0.1:50123" or "[::1]:50123"
  util::Sender<OutgoingMessage> outbox;
  std::shared_ptr<ClientFlow> flow;
  // How a broadcast wakes the client's loop when it sleeps; without it the
  // outbox's own waker runs on the broadcasting thread.
  std::shared_ptr<LoopWake> wake{};
};

class ClientList {
 public:
  std::uint64_t next_id() { return next_id_.fetch_add(1); }
  void add(ClientEntry entry);
  // Removes the entry with this id (dropping its outbox sender); false if absent.
  bool remove(std::uint64_t id);
  std::size_t count() const;
  std::vector<std::string> peer_addrs() const;

  // Queues `message` to every client, in registration order, without waiting.
  // A client whose outbox is closed is removed (Warn "Error on send: ...");
  // a client whose queued bytes would pass `max_queued_bytes` is marked dropped
  // and removed, which closes its outbox and ends its thread.
  void broadcast(const OutgoingMessage& message, std::size_t max_queued_bytes);
  // The same for several messages in order, waking each client once; the
  // loops asleep are woken after the list is unlocked, through a WakeChain.
  void broadcast(std::span<const OutgoingMessage> messages, std::size_t max_queued_bytes);

 private:
  mutable std::mutex mutex_;
  std::vector<ClientEntry> entries_;
  std::atomic<std::uint64_t> next_id_{1};
};

class ServerStats {
 public:
  using TimePoint = util::Clock::TimePoint;

  struct StatusCounters {
    std::uint32_t events_transmitted = 0;
    std::uint64_t sample_bytes_sent = 0;  // 4 x sample_count, wrapping
    std::uint32_t clients_connected = 0;
  };

  // Adds `n` to the sample count (wrapping) and stamps `last_sample_at`.
  void add_sample_bytes(std::uint64_t n, TimePoint now);
  // Counts one event (wrapping).
  void count_event();
  // The counters a status event carries; takes the client list's lock inside its own.
  StatusCounters status_counters(const ClientList& clients) const;
  // Takes no lock: every idle client loop reads it, all of them at once
  // after each event.
  std::optional<TimePoint> last_sample_at() const;
  std::uint32_t event_count() const;
  std::uint64_t sample_count() const;

 private:
  static constexpr TimePoint::rep kNever = std::numeric_limits<TimePoint::rep>::min();

  mutable std::mutex mutex_;
  // Written under the lock, read without it.
  std::atomic<TimePoint::rep> last_sample_at_{kNever};
  std::uint64_t sample_count_ = 0;
  std::uint32_t event_count_ = 0;
};

// Pause of an idle client loop: 10 ms while samples flowed, a client connected
// or sampling started within the last 1200 whole seconds, 50 ms otherwise.
util::Clock::Duration idle_pause(std::optional<util::Clock::TimePoint> last_sample_at,
                                 util::Clock::TimePoint now);

struct ServerState {
  ClientList clients;
  ServerStats stats;
};

// The process-wide state, created on first use.
ServerState& server_state();

// Number of connected clients of the process-wide state (the command handler's view).
std::size_t client_count();
// add_sample_bytes on the process-wide state, stamped with the steady clock.
void add_sample_bytes(std::uint64_t n);

}  // namespace tavo::server
