// Byte reader and writer over a narrow stream buffer with a sticky failure state: once an
// operation fails, every further one does nothing, so callers test State() once after a
// sequence. Never throw. Integers are little-endian. One thread at a time.
#pragma once

#include <cstdint>
#include <streambuf>

namespace sheet::base {

inline constexpr std::int32_t kStreamGood = 0;
inline constexpr std::int32_t kStreamFailed = 2;

class BinaryReader {
 public:
  explicit BinaryReader(std::streambuf* buffer)
      : buffer_(buffer), state_(buffer == nullptr ? kStreamFailed : kStreamGood) {}

  // Reads `count` bytes; fewer than asked fails.
  void Read(void* out, std::streamsize count);
  // One byte; at the end of the data stores 0xFF and fails; after a failure stores 0.
  void ReadByte(std::uint8_t* out);
  // 4 bytes, little-endian; stores 0 on failure.
  void ReadInt32(std::int32_t* out);

  std::int32_t State() const { return state_; }
  bool Good() const { return state_ == kStreamGood; }

 private:
  std::streambuf* buffer_;
  std::int32_t state_;
};

class BinaryWriter {
 public:
  explicit BinaryWriter(std::streambuf* buffer)
      : buffer_(buffer), state_(buffer == nullptr ? kStreamFailed : kStreamGood) {}

  void Write(const void* bytes, std::streamsize count);
  void WriteByte(std::uint8_t byte);
  void WriteInt32(std::int32_t value);

  std::int32_t State() const { return state_; }
  bool Good() const { return state_ == kStreamGood; }

 private:
  std::streambuf* buffer_;
  std::int32_t state_;
};

}  // namespace sheet::base
