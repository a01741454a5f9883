/*
 * Builds the header in a small stack buffer, then appends it and the payload to the caller's
 * string, keeping what is already there.
 */
#include "server/ws_frame.h"

#include <cstdint>

namespace tavo::server {

void append_binary_frame(std::string& out, std::string_view payload) {
  constexpr unsigned char kFinBinary = 0x82;
  const std::uint64_t size = payload.size();
  char header[10];
  std::size_t header_size = 2;
  header[0] = static_cast<char>(kFinBinary);
  if (size < 126) {
    header[1] = static_cast<char>(size);
  } else if (size <= 0xffff) {
    header[1] = 126;
    header[2] = static_cast<char>(size >> 8);
    header[3] = static_cast<char>(size);
    header_size = 4;
  } else {
    header[1] = 127;
    // Most significant byte first: for 65536, i = 5 shifts by 16 and stores 1, and the other bytes
    // are 0.
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<char>(size >> (56 - 8 * i));
    header_size = 10;
  }
  out.append(header, header_size);
  out.append(payload);
}

}  // namespace tavo::server
