#include "platform/bstr.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace sheet::platform {

namespace {

// Layout: 4 bytes of padding, 4 bytes length prefix, then the units and two zero bytes, so the
// text itself stays 8-byte aligned.
constexpr std::size_t kPrefix = 8;

BSTR AllocBytes(const void* data, std::uint32_t bytes) {
  auto* block = static_cast<char*>(std::malloc(kPrefix + bytes + 2));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block + 4, &bytes, 4);
  char* text = block + kPrefix;
  if (data != nullptr) {
    std::memcpy(text, data, bytes);
  } else {
    std::memset(text, 0, bytes);
  }
  text[bytes] = 0;
  text[bytes + 1] = 0;
  return reinterpret_cast<BSTR>(text);
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, std::uint32_t length) {
  // The byte-length prefix is 32 bits: a longer text cannot be represented.
  if (length > UINT32_MAX / sizeof(OLECHAR)) throw std::bad_alloc();
  return AllocBytes(text, length * static_cast<std::uint32_t>(sizeof(OLECHAR)));
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  std::uint32_t n = 0;
  while (text[n] != 0) ++n;
  return SysAllocStringLen(text, n);
}

BSTR SysAllocStringByteLen(const char* data, std::uint32_t bytes) {
  return AllocBytes(data, bytes);
}

void SysFreeString(BSTR text) {
  if (text == nullptr) return;
  std::free(reinterpret_cast<char*>(text) - kPrefix);
}

std::uint32_t SysStringByteLen(const BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<const char*>(text) - 4, 4);
  return bytes;
}

std::uint32_t SysStringLen(const BSTR text) { return SysStringByteLen(text) / 2; }

}  // namespace sheet::platform
