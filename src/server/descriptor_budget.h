// How many clients the server may take without running the process out of file
// descriptors. Every client session holds four (its socket, and its event
// loop's epoll, eventfd and timerfd) and a thread; the bridge keeps a reserve
// for its own files (log, key and certificate chain), devices and their locks,
// the HTTPS client, the diagnostics export and the tray.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/server_settings.h"

namespace tavo::server {

inline constexpr std::size_t kDescriptorsPerSession = 4;
// The bridge's own files and devices, ten times what an idle bridge with a few
// sensors holds.
inline constexpr std::size_t kOwnDescriptorReserve = 256;
// Descriptors that a handshake opens besides its session's (the key file, a
// cached certificate chain).
inline constexpr std::size_t kDescriptorsPerHandshake = 2;
// Threads, not descriptors, bound the sessions when the limit is high.
inline constexpr std::size_t kMostSessions = 1024;

// The most client sessions that fit under `descriptor_limit` (the soft limit of
// open files): the limit less the bridge's reserve, one descriptor per
// connection that `settings` lets wait for its handshake and those of the
// handshakes it runs at once, divided among sessions; at most kMostSessions,
// 0 when nothing is left.
std::size_t session_cap(std::uint64_t descriptor_limit, const ServerSettings& settings);

// Raises the process's soft limit of open files to its hard limit (to the
// system's ceiling when the hard limit is unlimited) and returns the soft limit
// now in force; logs a failure and returns the limit as it was. Any thread.
std::uint64_t raise_descriptor_limit();

}  // namespace tavo::server
