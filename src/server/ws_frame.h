// Encoding of the server's outgoing WebSocket frames, so that the client loop
// can write a batch of messages to the connection at once.
#pragma once

#include <string>
#include <string_view>

namespace tavo::server {

// Appends `payload` to `out` as one complete, unmasked binary message: a
// single frame with FIN set, opcode 2, and its length in the shortest of the
// 7-bit, 16-bit and 64-bit forms.
void append_binary_frame(std::string& out, std::string_view payload);

}  // namespace tavo::server
