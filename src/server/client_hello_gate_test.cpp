/*
 * Runs client_hello_missing over a table of first bytes, whole, partial and malformed, each paired
 * with the count of bytes it should still ask for.
 */
#include "server/client_hello_gate.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo::server {
namespace {

// `length` is what the header announces and `body_bytes` what really follows, kept apart so that a
// record can be cut short or overfull. The length goes in high byte first: 512 becomes 2, 0.
std::string record(unsigned char type, std::size_t length, std::size_t body_bytes) {
  std::string r = {static_cast<char>(type), 3, 1, static_cast<char>(length >> 8),
                   static_cast<char>(length & 0xff)};
  return r + std::string(body_bytes, 'x');
}

TEST(ClientHelloGate, CountsTheBytesTheFirstRecordStillNeeds) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t missing;
  };
  const Case cases[] = {
      {"nothing yet", "", 5},
      {"one byte of a handshake record", "\x16", 4},
      {"header without body", record(22, 512, 0), 512},
      {"part of the body", record(22, 512, 100), 412},
      {"whole record", record(22, 512, 512), 0},
      {"more than the record", record(22, 512, 600), 0},
      {"longest record", record(22, 16384 + 256, 16384 + 255), 1},
      {"plain HTTP instead of TLS", "GET / HTTP/1.1\r\n", 0},
      {"alert record", record(21, 2, 0), 0},
      {"empty record", record(22, 0, 0), 0},
      {"longer than any record", record(22, 16384 + 257, 0), 0},
  };
  // EXPECT_EQ goes on after a mismatch, so one run names each failing case.
  for (const auto& c : cases) EXPECT_EQ(client_hello_missing(c.bytes), c.missing) << c.name;
}

}  // namespace
}  // namespace tavo::server
