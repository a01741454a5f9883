#include "backend/command_backlog.h"

#include <iterator>
#include <utility>

namespace tavo::backend {

namespace {

using protocol::Command;

const Command::ConfigureDevice* configuration(const Command& command) {
  return command.get_if<Command::ConfigureDevice>();
}

}  // namespace

bool CommandBacklog::hold(Command command) {
  if (const auto* configure = configuration(command)) {
    for (auto at = waiting_.rbegin(); at != waiting_.rend(); ++at) {
      const auto* earlier = configuration(*at);
      if (!earlier) break;
      if (earlier->serial_number != configure->serial_number) continue;
      waiting_.erase(std::next(at).base());
      waiting_.push_back(std::move(command));
      return true;
    }
  }
  if (waiting_.size() >= bound_) return false;
  waiting_.push_back(std::move(command));
  return true;
}

std::optional<Command> CommandBacklog::take() {
  if (waiting_.empty()) return std::nullopt;
  Command first = std::move(waiting_.front());
  waiting_.pop_front();
  return first;
}

void CommandBacklog::drop_starts() {
  std::erase_if(waiting_, [](const Command& c) { return c.is<Command::StartSampling>(); });
}

}  // namespace tavo::backend
