// The representation behind OVMString: one heap block holding this header followed directly by
// `capacity` UTF-16 units. It is also a COM-style object (IOVMString) so a text can be handed
// out as an interface, a BSTR or a VARIANT. Shared between holders by an atomic reference count;
// written only while the count is 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/bstr.h"
#include "platform/com_types.h"
#include "platform/variant.h"

namespace sheet::base {

using platform::BSTR;
using platform::HRESULT;
using platform::IID;
using platform::ULONG;
using platform::VARIANT_BOOL;

inline constexpr IID IID_IAutoOVMString = {
    0x1f0c7e52, 0x8a3d, 0x4b61, {0xa4, 0x27, 0x6e, 0x90, 0x13, 0xc5, 0x7b, 0x08}};
inline constexpr IID IID_IOVMString = {
    0x1f0c7e53, 0x8a3d, 0x4b61, {0xa4, 0x27, 0x6e, 0x90, 0x13, 0xc5, 0x7b, 0x08}};

class IAutoOVMString : public platform::IUnknown {
 protected:
  ~IAutoOVMString() = default;
};

class IOVMString : public IAutoOVMString {
 public:
  virtual HRESULT SetFromBSTR(BSTR text) = 0;
  virtual HRESULT GetBSTR(BSTR* out) = 0;
  virtual HRESULT IsEmpty(VARIANT_BOOL* out) = 0;
  virtual HRESULT GetLength(std::uint32_t* out) = 0;
  virtual HRESULT IsEqual(IOVMString* other, VARIANT_BOOL* out) = 0;
  virtual HRESULT IsShared(VARIANT_BOOL* out) = 0;
  // 9 for the native representation.
  virtual std::int32_t GetKind() = 0;
  virtual HRESULT CopyChars(std::uint32_t byteSize, char16_t* buffer) = 0;
  virtual HRESULT GetLengthAndCharSize(std::uint32_t* length, std::uint32_t* charSize) = 0;
  virtual HRESULT GetCapacity(std::uint32_t* out) = 0;
  virtual HRESULT CreateEmpty(std::uint32_t n, IOVMString** out) = 0;
  virtual HRESULT ToVariant(platform::VARIANT* out) = 0;
  virtual std::uint32_t Length() = 0;
  virtual void Destroy() = 0;
  virtual const char* GetNarrowCache() = 0;
  virtual char16_t* Data() = 0;

 protected:
  ~IOVMString() = default;
};

class StringRep final : public IOVMString {
 public:
  static constexpr std::uint32_t kMinCapacity = 8;

  // A new representation with refCount 1, length 1 and all units zero.
  static StringRep* Create(std::uint32_t capacity);
  // The shared empty representation (capacity 9), with one more reference taken for the caller.
  static StringRep* AcquireEmpty();

  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetFromBSTR(BSTR text) override;
  HRESULT GetBSTR(BSTR* out) override;
  HRESULT IsEmpty(VARIANT_BOOL* out) override;
  HRESULT GetLength(std::uint32_t* out) override;
  HRESULT IsEqual(IOVMString* other, VARIANT_BOOL* out) override;
  HRESULT IsShared(VARIANT_BOOL* out) override;
  std::int32_t GetKind() override;
  HRESULT CopyChars(std::uint32_t byteSize, char16_t* buffer) override;
  HRESULT GetLengthAndCharSize(std::uint32_t* length, std::uint32_t* charSize) override;
  HRESULT GetCapacity(std::uint32_t* out) override;
  HRESULT CreateEmpty(std::uint32_t n, IOVMString** out) override;
  HRESULT ToVariant(platform::VARIANT* out) override;
  std::uint32_t Length() override;
  void Destroy() override;
  const char* GetNarrowCache() override;
  char16_t* Data() override { return Chars(); }

  char16_t* Chars() { return reinterpret_cast<char16_t*>(this + 1); }
  const char16_t* Chars() const { return reinterpret_cast<const char16_t*>(this + 1); }
  std::uint32_t RefCount() const { return refCount.load(std::memory_order_acquire); }
  // Fills the UTF-8 cache when it is not valid and returns it (zero-terminated).
  const char* Utf8();
  void DropCache();

  std::string* utf8Cache = nullptr;
  std::uint32_t cacheState = 0;
  std::atomic<std::uint32_t> refCount{1};
  std::uint32_t capacity = 0;
  std::uint32_t length = 1;

 private:
  StringRep() = default;
  ~StringRep();
};

}  // namespace sheet::base
