// The text of an operating-system error number, as the lock layer reports it.
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <string>

namespace tavo::device_lock {

// "<message> (os error <code>)".
inline std::string errno_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace tavo::device_lock
