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

// Connections that may wait for their ClientHello or a handshake slot: one
// descriptor each, and the bytes of their first TLS record (at most 16.25 KiB,
// a ClientHello is mostly well below 2 KiB). A peer that holds many of them open, and opens a new
// one whenever the server closes one, delays newcomers only when it holds
// more than fit. At least kFewestWaiting, at most kMostWaiting.
inline constexpr std::size_t kFewestWaiting = 128;
inline constexpr std::size_t kMostWaiting = 1024;

// The waiting connections for `descriptor_limit`: an eighth of what the
// limit leaves beyond the bridge's own reserve, within the bounds above
// (128 under the usual soft limit of 1024, 1024 from a limit of 8448 on).
std::size_t waiting_cap(std::uint64_t descriptor_limit);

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
