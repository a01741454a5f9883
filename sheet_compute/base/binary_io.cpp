/*
 * Moves bytes and 32-bit integers to and from a stream buffer while keeping a state of its own.
 * Once a transfer falls short the state turns to failed, and later calls no longer touch the
 * buffer, so a caller can make a run of calls and check once at the end.
 */
#include "base/binary_io.h"

#include <cstring>

namespace sheet::base {

void BinaryReader::Read(void* out, std::streamsize count) {
  if (state_ != kStreamGood || count <= 0) return;
  // On a short read, the bytes that did arrive stay in out.
  if (buffer_->sgetn(static_cast<char*>(out), count) != count) state_ = kStreamFailed;
}

void BinaryReader::ReadByte(std::uint8_t* out) {
  if (state_ != kStreamGood) {
    *out = 0;
    return;
  }
  const auto c = buffer_->sbumpc();
  // At the end of the data the byte reads as 0xFF, and calls after that give 0. A real byte can be
  // 0xFF too, so only the state tells them apart.
  if (std::streambuf::traits_type::eq_int_type(c, std::streambuf::traits_type::eof())) {
    *out = 0xFF;
    state_ = kStreamFailed;
    return;
  }
  *out = static_cast<std::uint8_t>(std::streambuf::traits_type::to_char_type(c));
}

void BinaryReader::ReadInt32(std::int32_t* out) {
  unsigned char bytes[4] = {};
  Read(bytes, 4);
  if (state_ != kStreamGood) {
    *out = 0;
    return;
  }
  // The lowest byte comes first whatever the machine's own order: 01 02 00 00 gives 513.
  const std::uint32_t v = bytes[0] | (std::uint32_t{bytes[1]} << 8) |
                          (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
  *out = static_cast<std::int32_t>(v);
}

void BinaryWriter::Write(const void* bytes, std::streamsize count) {
  if (state_ != kStreamGood || count <= 0) return;
  if (buffer_->sputn(static_cast<const char*>(bytes), count) != count) state_ = kStreamFailed;
}

void BinaryWriter::WriteByte(std::uint8_t byte) {
  if (state_ != kStreamGood) return;
  const auto r = buffer_->sputc(static_cast<char>(byte));
  if (std::streambuf::traits_type::eq_int_type(r, std::streambuf::traits_type::eof())) {
    state_ = kStreamFailed;
  }
}

void BinaryWriter::WriteInt32(std::int32_t value) {
  // Shifted as unsigned, so negative values split cleanly: -2 is written as FE FF FF FF.
  const auto v = static_cast<std::uint32_t>(value);
  const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v >> 16),
                                  static_cast<unsigned char>(v >> 24)};
  Write(bytes, 4);
}

}  // namespace sheet::base
