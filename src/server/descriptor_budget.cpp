/*
 * Turns the process's limit of open files into the number of connections that may wait and the
 * number of sessions that may run. raise_descriptor_limit supplies the limit; the two caps are
 * plain arithmetic on whatever limit they are given. session_cap charges for the waiting
 * connections in its settings, so that figure must be settled before it is called.
 */
#include "server/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "util/log.h"

namespace tavo::server {
namespace {

// The kernel's ceiling for one process (fs.nr_open), for an unlimited hard limit.
std::uint64_t system_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::uint64_t ceiling = 0;
  // A missing, unreadable or zero entry falls through to 1048576.
  if (in >> ceiling && ceiling > 0) return ceiling;
  return std::uint64_t{1} << 20;
}

}  // namespace

std::size_t waiting_cap(std::uint64_t descriptor_limit) {
  // The comparison keeps the unsigned subtraction from wrapping when the limit is below the
  // reserve. A limit of 4096 leaves 3840, and an eighth of that is 480.
  const std::uint64_t beyond =
      descriptor_limit > kOwnDescriptorReserve ? descriptor_limit - kOwnDescriptorReserve : 0;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(beyond / 8, kFewestWaiting, kMostWaiting));
}

std::size_t session_cap(std::uint64_t descriptor_limit, const ServerSettings& settings) {
  const std::uint64_t reserve = kOwnDescriptorReserve + settings.max_waiting_connections + 1 +
                                settings.max_pending_handshakes * kDescriptorsPerHandshake;
  // Returning here also keeps the subtraction below from wrapping.
  if (descriptor_limit <= reserve) return 0;
  const std::uint64_t fit = (descriptor_limit - reserve) / kDescriptorsPerSession;
  return static_cast<std::size_t>(std::min<std::uint64_t>(fit, kMostSessions));
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    TAVO_WARN("Unable to read the limit of open files: {}", std::strerror(errno));
    return 1024;
  }
  const rlim_t wanted =
      limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(system_ceiling()) : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    // The copy keeps rlim_max as it is: a process may raise its soft limit up to the hard one
    // without privilege.
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
    TAVO_WARN("Unable to raise the limit of open files from {} to {}: {}", limit.rlim_cur, wanted,
              std::strerror(errno));
  }
  // RLIM_INFINITY is a marker, not a count, so callers get the finite ceiling to calculate with.
  return limit.rlim_cur == RLIM_INFINITY ? system_ceiling() : limit.rlim_cur;
}

}  // namespace tavo::server
