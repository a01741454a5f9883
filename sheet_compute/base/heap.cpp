/*
 * Supplies the engine's memory. Alloc and AllocEx both get their blocks from AllocateBlock, and
 * Free steps back over the same header before releasing them. CSpreadsheetHeapImpl only forwards
 * to the IHeap it was given, so a failed allocation reaches its callers as a null handle, not as
 * an error code.
 */
#include "base/heap.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace sheet::base {

using platform::E_FAIL;
using platform::E_NOINTERFACE;
using platform::E_NOTIMPL;
using platform::S_FALSE;
using platform::S_OK;

namespace {

// Must equal the four 32-bit words that AllocateBlock skips, since Free subtracts it. Being 16, it
// also preserves a 16-byte alignment of malloc's result.
constexpr std::size_t kHeaderBytes = 16;

void* AllocateBlock(std::size_t size) {
  // Without this test the sum would wrap: a size of SIZE_MAX would ask malloc for 15 bytes.
  if (size > SIZE_MAX - kHeaderBytes) return nullptr;
  auto* block = static_cast<std::uint32_t*>(std::malloc(size + kHeaderBytes));
  if (block == nullptr) return nullptr;
  block[0] = 0;
  block[1] = 0;
  // The recorded size saturates, so for blocks of 4 GiB and more it is not the true size.
  block[2] = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
  return block + 4;
}

// Saturates where a plain cast would wrap: 8 GiB is reported as UINT32_MAX, not 0.
std::uint32_t Clamp32(unsigned long long v) {
  return static_cast<std::uint32_t>(std::min<unsigned long long>(v, UINT32_MAX));
}

}  // namespace

HRESULT Heap::IsFlagSet(VARIANT_BOOL* out) {
  *out = flag_ != 0 ? platform::VARIANT_TRUE : platform::VARIANT_FALSE;
  return S_OK;
}

HRESULT Heap::Reserved16(void** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOTIMPL;
}

HRESULT Heap::Reserved17(void** out, void*, void*) {
  if (out != nullptr) *out = nullptr;
  return E_NOTIMPL;
}

HRESULT StdHeap::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return platform::E_POINTER;
  *out = nullptr;
  if (!(iid == IID_IHeap)) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IHeap*>(this);
  return S_OK;
}

ULONG StdHeap::AddRef() { return static_cast<ULONG>(++count_); }

ULONG StdHeap::Release() { return static_cast<ULONG>(count_--); }

void* StdHeap::Alloc(std::size_t size) { return AllocateBlock(size); }

// The address must be one returned by Alloc or AllocEx; any other has no header in front of it.
void StdHeap::Free(void* address) {
  if (address == nullptr) return;
  std::free(static_cast<char*>(address) - kHeaderBytes);
}

HRESULT StdHeap::Reserved5() { return E_NOTIMPL; }

HRESULT StdHeap::GetMemoryStatus(MemoryStatusRecord* out) {
  if (out == nullptr) return E_FAIL;
  struct sysinfo info {};
  // If the system call fails, the record reports zero bytes and the method still returns S_OK.
  if (::sysinfo(&info) != 0) std::memset(&info, 0, sizeof(info));
  const unsigned long long unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  const unsigned long long total = (info.totalram + info.totalswap) * unit;
  const unsigned long long available = (info.freeram + info.freeswap) * unit;
  out->kind = 3;
  // The min keeps the unsigned subtraction from wrapping should available exceed total.
  out->used = Clamp32(total - std::min(total, available));
  out->available = Clamp32(available);
  out->total = Clamp32(total);
  return S_OK;
}

HRESULT StdHeap::IsFlagSet(VARIANT_BOOL* out) {
  *out = platform::VARIANT_FALSE;
  return S_FALSE;
}

std::uint32_t StdHeap::QueryUnchecked(const void* address) {
  std::uint32_t value;
  // Copying the bytes allows an address that is not aligned for a 32-bit read; four readable bytes
  // are still required.
  std::memcpy(&value, address, sizeof(value));
  return value;
}

void* StdHeap::Query(const HeapHandle* address) { return address == nullptr ? nullptr : *address; }

void StdHeap::Notify(HeapHandle) {}

HRESULT StdHeap::Reserved11(void*, void*) { return E_NOTIMPL; }
HRESULT StdHeap::Reserved12(void*) { return E_NOTIMPL; }
HRESULT StdHeap::Reserved13(void*, void*) { return E_NOTIMPL; }

// The result is S_OK even when memory ran out, so callers must test the stored handle.
HRESULT StdHeap::AllocEx(std::size_t size, HeapHandle* out) {
  *out = AllocateBlock(size);
  return S_OK;
}

StdHeap* ProcessHeap() {
  static StdHeap heap;
  return &heap;
}

// The heap must not be null, as it is used at once. Copying is deleted, so the destructor's
// Release matches exactly this one AddRef.
CSpreadsheetHeapImpl::CSpreadsheetHeapImpl(IHeap* heap) : heap_(heap) { heap_->AddRef(); }

CSpreadsheetHeapImpl::~CSpreadsheetHeapImpl() { heap_->Release(); }

HRESULT CSpreadsheetHeapImpl::Allocate(std::size_t size, HeapHandle* out) {
  return heap_->AllocEx(size, out);
}

void CSpreadsheetHeapImpl::Free(HeapHandle handle) { heap_->Free(handle); }

void* CSpreadsheetHeapImpl::Query(const HeapHandle* handle) { return heap_->Query(handle); }

void CSpreadsheetHeapImpl::Notify(HeapHandle handle) { heap_->Notify(handle); }

}  // namespace sheet::base
