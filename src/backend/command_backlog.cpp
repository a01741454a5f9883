/*
 * Keeps one queue per client and hands commands out round robin. hold() lets a configuration
 * overwrite an earlier one before it tests the bounds, and otherwise appends to the client's queue
 * or opens a new one at the back. take() serves the front queue and returns it to the back while
 * it still has commands. It reads the first command unchecked, so no method may leave an empty
 * queue behind, and size_ must follow each change.
 */
#include "backend/command_backlog.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tavo::backend {

namespace {

using protocol::Command;

const Command::ConfigureDevice* configuration(const Command& command) {
  return command.get_if<Command::ConfigureDevice>();
}

// Replaces the configuration of the same sensor waiting last in `waiting`,
// past only other sensors' configurations; false when there is none.
bool overwrite(std::deque<Command>& waiting, Command& command) {
  const auto* configure = configuration(command);
  if (!configure) return false;
  for (auto at = waiting.rbegin(); at != waiting.rend(); ++at) {
    const auto* earlier = configuration(*at);
    if (!earlier) return false;
    if (earlier->serial_number != configure->serial_number) continue;
    // base() points one past the element of a reverse iterator, so stepping on by one first gives
    // the position of *at itself.
    waiting.erase(std::next(at).base());
    waiting.push_back(std::move(command));
    return true;
  }
  return false;
}

}  // namespace

bool CommandBacklog::hold(Command command) {
  const auto queue = std::find_if(queues_.begin(), queues_.end(),
                                  [&](const ClientQueue& q) { return q.client == command.client; });
  if (queue != queues_.end()) {
    if (overwrite(queue->waiting, command)) return true;
    if (queue->waiting.size() >= share_ || size_ >= total_) return false;
    queue->waiting.push_back(std::move(command));
  } else {
    // A share of 0 needs its own test here, as there is no queue yet whose size could be compared
    // with it.
    if (share_ == 0 || size_ >= total_) return false;
    // Last in turn: after one command of each client already waiting.
    ClientQueue fresh{command.client, {}};
    fresh.waiting.push_back(std::move(command));
    queues_.push_back(std::move(fresh));
  }
  ++size_;
  return true;
}

std::optional<Command> CommandBacklog::take() {
  if (queues_.empty()) return std::nullopt;
  ClientQueue queue = std::move(queues_.front());
  queues_.pop_front();
  Command first = std::move(queue.waiting.front());
  queue.waiting.pop_front();
  --size_;
  if (!queue.waiting.empty()) queues_.push_back(std::move(queue));
  return first;
}

void CommandBacklog::drop_starts() {
  // erase_if returns how many it removed, which keeps size_ in step.
  for (ClientQueue& queue : queues_)
    size_ -= std::erase_if(queue.waiting,
                           [](const Command& c) { return c.is<Command::StartSampling>(); });
  std::erase_if(queues_, [](const ClientQueue& q) { return q.waiting.empty(); });
}

}  // namespace tavo::backend
