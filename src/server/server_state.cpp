/*
 * Keeps the list of connected clients and the event and sample counters, each behind its own
 * mutex, and fans encoded events out to the clients. A broadcast charges each client's byte count,
 * queues the messages, removes clients that are too slow or closed, and wakes sleeping loops once
 * the list is unlocked. The free functions at the end work on the single process-wide state.
 */
#include "server/server_state.h"

#include <algorithm>

#include "util/log.h"

namespace tavo::server {

void ClientList::add(ClientEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

bool ClientList::remove(std::uint64_t id) {
  std::vector<ClientEntry> removed;  // senders are dropped outside the lock
  // Locals are destroyed in reverse order, so this lock must stay declared after `removed` for the
  // mutex to be released first.
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [id](const ClientEntry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  removed.push_back(std::move(*it));
  entries_.erase(it);
  return true;
}

std::size_t ClientList::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::string> ClientList::peer_addrs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.peer_addr);
  return out;
}

void ClientList::broadcast(const OutgoingMessage& message, std::size_t max_queued_bytes) {
  broadcast(std::span<const OutgoingMessage>(&message, 1), max_queued_bytes);
}

void ClientList::broadcast(std::span<const OutgoingMessage> messages,
                           std::size_t max_queued_bytes) {
  std::vector<std::shared_ptr<LoopWake>> asleep;
  std::unique_lock lock(mutex_);
  std::erase_if(entries_, [&](ClientEntry& entry) {
    // The whole batch is checked before anything is queued. With a limit of 100, 60 bytes queued
    // and messages of 30 and 20, the sum goes 90, then 110, so the client is dropped and receives
    // neither message.
    const std::size_t before = entry.flow->queued_bytes.load();
    std::size_t queued = before;
    for (const auto& message : messages) {
      const std::size_t size = message ? message->size() : 0;
      if (queued + size > max_queued_bytes) {
        TAVO_WARN("Client is not reading its events ({} bytes queued), disconnecting (addr: {})",
                  queued, entry.peer_addr);
        entry.flow->dropped = true;
        return true;
      }
      queued += size;
    }
    // Charged before sending, so that a client loop that writes the messages at once cannot
    // subtract bytes not yet counted. Adding only the difference, not storing `queued`, preserves
    // subtractions made since `before` was read.
    entry.flow->queued_bytes += queued - before;
    bool sent = false;
    if (entry.wake) {
      const auto owed = entry.outbox.send_all_wake_owed(messages);
      sent = owed.has_value();
      // A wake is owed only if the send reports it; an empty result means the send failed and is
      // handled below.
      if (owed.value_or(false)) asleep.push_back(entry.wake);
    } else {
      sent = entry.outbox.send_all(messages);
    }
    if (!sent) {
      // Nothing was queued, so the charge is taken back before the entry goes.
      entry.flow->queued_bytes -= queued - before;
      TAVO_WARN("Error on send: sending on a closed channel (addr: {})", entry.peer_addr);
      return true;
    }
    return false;
  });
  lock.unlock();
  WakeChain::start(std::move(asleep));
}

void ServerStats::add_sample_bytes(std::uint64_t n, TimePoint now) {
  std::lock_guard lock(mutex_);
  sample_count_ += n;
  last_sample_at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void ServerStats::count_event() {
  std::lock_guard lock(mutex_);
  ++event_count_;
}

ServerStats::StatusCounters ServerStats::status_counters(const ClientList& clients) const {
  std::lock_guard lock(mutex_);
  StatusCounters counters;
  counters.events_transmitted = event_count_;
  // The stored count is unscaled: 1000 samples are reported as 4000 bytes.
  counters.sample_bytes_sent = sample_count_ * 4;
  counters.clients_connected = static_cast<std::uint32_t>(clients.count());
  return counters;
}

std::optional<ServerStats::TimePoint> ServerStats::last_sample_at() const {
  const TimePoint::rep ticks = last_sample_at_.load(std::memory_order_relaxed);
  // kNever, the smallest tick value, marks that no stamp has been stored yet.
  if (ticks == kNever) return std::nullopt;
  return TimePoint(TimePoint::duration(ticks));
}

std::uint32_t ServerStats::event_count() const {
  std::lock_guard lock(mutex_);
  return event_count_;
}

std::uint64_t ServerStats::sample_count() const {
  std::lock_guard lock(mutex_);
  return sample_count_;
}

util::Clock::Duration idle_pause(std::optional<util::Clock::TimePoint> last_sample_at,
                                 util::Clock::TimePoint now) {
  using namespace std::chrono_literals;
  // The cast drops fractions: 1199.9 s counts as 1199 and still gives 10 ms, while exactly 1200 s
  // gives 50 ms.
  if (last_sample_at &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *last_sample_at) < 1200s)
    return 10ms;
  return 50ms;
}

ServerState& server_state() {
  static ServerState state;
  return state;
}

std::size_t client_count() { return server_state().clients.count(); }

void add_sample_bytes(std::uint64_t n) {
  server_state().stats.add_sample_bytes(n, util::steady_clock().now());
}

}  // namespace tavo::server
