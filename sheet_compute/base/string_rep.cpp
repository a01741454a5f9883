/*
 * Holds a text's header, reference count and UTF-16 units in one memory block and offers them
 * through a COM-style interface. Create makes the block with a fixed capacity, and the Release
 * that reaches zero destroys it. The stored length includes the terminator, while lengths and
 * capacities reported through the interface leave it out. A content change made here sets
 * cacheState to 0, and Utf8 then rebuilds the narrow text on its next call.
 */
#include "base/string_rep.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/code_pages.h"

namespace sheet::base {

using platform::E_FAIL;
using platform::E_NOINTERFACE;
using platform::S_OK;
using platform::VARIANT_FALSE;
using platform::VARIANT_TRUE;

// The units are placed straight after the header, so its size must keep them aligned.
static_assert(sizeof(StringRep) % alignof(char16_t) == 0);

StringRep* StringRep::Create(std::uint32_t capacity) {
  const std::size_t bytes = sizeof(StringRep) + std::size_t{capacity} * sizeof(char16_t);
  void* block = ::operator new(bytes);
  auto* rep = new (block) StringRep();
  rep->capacity = capacity;
  // Callers rely on the zero fill: they may copy only the characters and find the terminator
  // already in place.
  std::memset(rep->Chars(), 0, std::size_t{capacity} * sizeof(char16_t));
  return rep;
}

StringRep* StringRep::AcquireEmpty() {
  // Made once; the static keeps its own reference, so the representation is never freed and
  // never written (every holder sees a count of at least 2).
  static StringRep* const empty = Create(9);
  empty->AddRef();
  return empty;
}

StringRep::~StringRep() { delete utf8Cache; }

// The object was built by placement new in a raw block larger than its type, so it is destroyed
// and freed in two separate steps that mirror Create.
void StringRep::Destroy() {
  this->~StringRep();
  ::operator delete(static_cast<void*>(this));
}

HRESULT StringRep::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return platform::E_POINTER;
  if (iid == platform::IID_IUnknown || iid == IID_IOVMString || iid == IID_IAutoOVMString) {
    // The pointer handed out carries its own reference, which the caller must release.
    AddRef();
    *out = static_cast<IOVMString*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// Relaxed order is enough, because the caller already holds a reference that keeps the object
// alive.
ULONG StringRep::AddRef() { return refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG StringRep::Release() {
  // Acquire and release order makes every other holder's earlier work on the text visible to the
  // thread that destroys it.
  const std::uint32_t now = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (now == 0) Destroy();
  return now;
}

HRESULT StringRep::SetFromBSTR(BSTR text) {
  // The text is overwritten in place, which other holders would notice, so a shared one is
  // refused.
  if (RefCount() >= 2) return E_FAIL;
  const std::uint32_t n = platform::SysStringLen(text);
  // One unit must remain for the terminator: capacity 8 takes at most 7 characters. The block is
  // never enlarged, since holders point straight at it.
  if (n >= capacity) return E_FAIL;
  if (n > 0) std::memcpy(Chars(), text, n * sizeof(char16_t));
  Chars()[n] = 0;
  length = n + 1;
  cacheState = 0;
  return S_OK;
}

HRESULT StringRep::GetBSTR(BSTR* out) {
  if (out == nullptr) return E_FAIL;
  // The old value is freed first, so *out must be null or a valid BSTR on entry, never
  // uninitialized. An empty text is handed out as null.
  platform::SysFreeString(*out);
  *out = length < 2 ? nullptr
                    : platform::SysAllocStringByteLen(reinterpret_cast<const char*>(Chars()),
                                                      (length - 1) * sizeof(char16_t));
  return S_OK;
}

HRESULT StringRep::IsEmpty(VARIANT_BOOL* out) {
  if (out == nullptr) return E_FAIL;
  *out = length < 2 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT StringRep::GetLength(std::uint32_t* out) {
  if (out == nullptr) return E_FAIL;
  *out = length - 1;
  return S_OK;
}

HRESULT StringRep::IsEqual(IOVMString* other, VARIANT_BOOL* out) {
  if (out == nullptr || other == nullptr) return E_FAIL;
  bool equal = false;
  if (other == this) {
    equal = true;
  } else if (other->GetKind() == 9) {
    const std::u16string_view mine(Chars(), length - 1);
    equal = mine == std::u16string_view(other->Data(), other->Length());
  } else {
    BSTR copy = nullptr;
    if (platform::Failed(other->GetBSTR(&copy))) return E_FAIL;
    if (copy == nullptr) {
      equal = length < 2;
    } else {
      equal = std::u16string_view(Chars(), length - 1) == platform::BstrView(copy);
    }
    platform::SysFreeString(copy);
  }
  *out = equal ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT StringRep::IsShared(VARIANT_BOOL* out) {
  if (out == nullptr) return E_FAIL;
  *out = RefCount() > 1 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

std::int32_t StringRep::GetKind() { return 9; }

HRESULT StringRep::CopyChars(std::uint32_t byteSize, char16_t* buffer) {
  // The size is in bytes and must cover the terminator: "text" needs 5 * 2 = 10.
  if (buffer == nullptr || byteSize < std::size_t{length} * sizeof(char16_t)) return E_FAIL;
  std::memcpy(buffer, Chars(), std::size_t{length} * sizeof(char16_t));
  return S_OK;
}

HRESULT StringRep::GetLengthAndCharSize(std::uint32_t* len, std::uint32_t* charSize) {
  if (len == nullptr || charSize == nullptr) return E_FAIL;
  *len = length - 1;
  *charSize = sizeof(char16_t);
  return S_OK;
}

HRESULT StringRep::GetCapacity(std::uint32_t* out) {
  if (out == nullptr) return E_FAIL;
  *out = capacity - 1;
  return S_OK;
}

HRESULT StringRep::CreateEmpty(std::uint32_t n, IOVMString** out) {
  if (out == nullptr) return E_FAIL;
  // Added in 64 bits, so the largest n fails here instead of wrapping to 0. An n of 20 gives
  // capacity 21, and an n of 3 gives the minimum.
  const std::uint64_t wanted = std::uint64_t{n} + 1;
  if (wanted > UINT32_MAX) return E_FAIL;
  *out = Create(std::max<std::uint32_t>(kMinCapacity, static_cast<std::uint32_t>(wanted)));
  return S_OK;
}

HRESULT StringRep::ToVariant(platform::VARIANT* out) {
  if (out == nullptr) return E_FAIL;
  // VariantInit does not free earlier contents, so a caller reusing a variant must clear it first.
  platform::VariantInit(out);
  out->vt = platform::VT_BSTR;
  out->bstrVal = length < 2 ? nullptr : platform::SysAllocStringLen(Chars(), length - 1);
  return S_OK;
}

std::uint32_t StringRep::Length() { return length - 1; }

const char* StringRep::GetNarrowCache() { return nullptr; }

// Frees the string at once, whereas setting only cacheState to 0 keeps the stale string until the
// next Utf8 call.
void StringRep::DropCache() {
  delete utf8Cache;
  utf8Cache = nullptr;
  cacheState = 0;
}

const char* StringRep::Utf8() {
  // State 2 means the cached string matches the units. It is set last, so a conversion that throws
  // leaves the cache marked as stale. The returned pointer is valid until the cache is dropped or
  // the representation is destroyed.
  if (cacheState != 2) {
    DropCache();
    utf8Cache = new std::string(platform::Utf16ToUtf8(std::u16string_view(Chars(), length - 1)));
    cacheState = 2;
  }
  return utf8Cache->c_str();
}

}  // namespace sheet::base
