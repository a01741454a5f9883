// Whether a peer's first bytes hold its whole first TLS record, the one that
// carries its ClientHello: a connection takes a handshake slot (and a thread)
// only then, so that peers that send part of a ClientHello and stall hold no
// slot that a ready client needs.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavo::server {

// How many more bytes the first record needs, judged from the bytes so far;
// 0 once it is all there, and also at once for bytes that are no TLS
// handshake record or announce an impossible length (their handshake fails
// without waiting for more).
std::size_t client_hello_missing(std::string_view first_bytes);

}  // namespace tavo::server
