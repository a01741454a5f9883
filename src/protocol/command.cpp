// The special members of `Command`, compiled here once.
#include "protocol/command.h"

namespace tavo::protocol {

Command::Command() = default;
Command::Command(const Command& other) = default;
Command::Command(Command&& other) noexcept = default;
Command& Command::operator=(const Command& other) = default;
Command& Command::operator=(Command&& other) noexcept = default;
Command::~Command() = default;

bool Command::operator==(const Command& other) const { return value == other.value; }

}  // namespace tavo::protocol
