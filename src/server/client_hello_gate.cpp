#include "server/client_hello_gate.h"

namespace tavo::server {
namespace {

// A TLS record: content type (22 for handshake messages), version (2 bytes),
// length (2 bytes, big-endian), then at most 2^14 bytes (and 256 of
// protection once records are encrypted).
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kLongestRecord = (std::size_t{1} << 14) + 256;
constexpr unsigned char kHandshakeRecord = 22;

unsigned char byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

}  // namespace

std::size_t client_hello_missing(std::string_view first_bytes) {
  if (first_bytes.empty()) return kRecordHeader;
  if (byte_at(first_bytes, 0) != kHandshakeRecord) return 0;
  if (first_bytes.size() < kRecordHeader) return kRecordHeader - first_bytes.size();
  const std::size_t length =
      (std::size_t{byte_at(first_bytes, 3)} << 8) | std::size_t{byte_at(first_bytes, 4)};
  if (length == 0 || length > kLongestRecord) return 0;
  const std::size_t whole = kRecordHeader + length;
  return whole > first_bytes.size() ? whole - first_bytes.size() : 0;
}

}  // namespace tavo::server
