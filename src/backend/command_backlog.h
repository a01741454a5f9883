// The client commands for one device thread that wait in the back end while
// the thread's message channel already holds its share (Backend::kChannelWindow).
// The back end hands them on, in order, as the thread takes what it has.
//
// Bounded: past `bound` commands a new one is refused, so that a client that
// floods a sensor costs a known amount of memory. Repeated configurations of
// one sensor that follow each other only overwrite each other: the last
// replaces the one still waiting and never counts against the bound.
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
  // Far above what clients queue in normal use (a few per start, stop or
  // configuration), and a few tens of kilobytes when full.
  static constexpr std::size_t kDefaultBound = 256;

  CommandBacklog() = default;
  explicit CommandBacklog(std::size_t bound) : bound_(bound) {}

  // Queues `command` last. A `ConfigureDevice` replaces the configuration of
  // the same serial number waiting last, when only configurations of other
  // sensors follow it. False, with nothing queued, when the backlog is full.
  bool hold(protocol::Command command);
  // The first waiting command, taken out; none when nothing waits.
  std::optional<protocol::Command> take();
  // Drops the waiting sampling starts: a stop that goes ahead of the backlog
  // would otherwise be undone by them.
  void drop_starts();
  void clear() { waiting_.clear(); }

  bool empty() const { return waiting_.empty(); }
  std::size_t size() const { return waiting_.size(); }
  std::size_t bound() const { return bound_; }

 private:
  std::deque<protocol::Command> waiting_;
  std::size_t bound_ = kDefaultBound;
};

}  // namespace tavo::backend
