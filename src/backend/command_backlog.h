// The client commands for one device thread that wait in the back end while
// the thread's message channel already holds its share (SensorDelivery::kChannelWindow).
// The back end hands them on as the thread takes what it has.
//
// Each client (by Command::client) has a queue of its own, bounded by a share:
// past `share` waiting commands a client's new one is refused, and only that
// client's, so that one that floods a sensor costs a known amount of memory
// and keeps no other client waiting behind its excess. The queues are served
// in turn, one command each (a client that joins comes after one command of
// each client already waiting); each keeps its client's order. All queues
// together hold at most `total` commands. Repeated configurations of one
// sensor that follow each other in a client's queue only overwrite each
// other: the last replaces the one still waiting and never counts against the
// share.
//
// A plain value owned by the back end's record of the device thread; used on
// the BACKEND thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "protocol/command.h"

namespace tavo::backend {

class CommandBacklog {
 public:
  // Far above what a client queues in normal use (a few per start, stop or
  // configuration), and a few tens of kilobytes when full.
  static constexpr std::size_t kDefaultShare = 256;
  // Sixteen full shares: a sensor flooded by many clients at once.
  static constexpr std::size_t kDefaultTotal = 16 * kDefaultShare;

  CommandBacklog() = default;
  explicit CommandBacklog(std::size_t share, std::size_t total = kDefaultTotal)
      : share_(share), total_(total) {}

  // Queues `command` last in its client's queue. A `ConfigureDevice` replaces
  // the configuration of the same serial number waiting last there, when only
  // configurations of other sensors follow it. False, with nothing queued,
  // when the client's share or the whole backlog is full.
  bool hold(protocol::Command command);
  // The next command in turn, taken out; none when nothing waits.
  std::optional<protocol::Command> take();
  // Drops the waiting sampling starts: a stop that goes ahead of the backlog
  // would otherwise be undone by them.
  void drop_starts();
  void clear() {
    queues_.clear();
    size_ = 0;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t share() const { return share_; }

 private:
  struct ClientQueue {
    protocol::ClientId client = protocol::kBridgeItself;
    std::deque<protocol::Command> waiting;
  };

  // In turn: the front one is served next. None is empty.
  std::deque<ClientQueue> queues_;
  std::size_t size_ = 0;
  std::size_t share_ = kDefaultShare;
  std::size_t total_ = kDefaultTotal;
};

}  // namespace tavo::backend
