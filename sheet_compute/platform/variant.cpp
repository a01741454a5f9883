/*
 * Manages a variant's lifetime by its tag: VT_BSTR owns memory, other kinds are copied as raw
 * bytes.
 */
#include "platform/variant.h"

#include <cstring>

namespace sheet::platform {

void VariantInit(VARIANT* v) { std::memset(v, 0, sizeof(VARIANT)); }

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_POINTER;
  // The tag is read here, so fresh storage needs VariantInit first.
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_POINTER;
  if (dest == src) return S_OK;
  VARIANT copy;
  std::memcpy(&copy, src, sizeof(VARIANT));
  if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
    // Copying by byte length keeps embedded nulls and odd byte counts.
    copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                         SysStringByteLen(src->bstrVal));
  }
  VariantClear(dest);
  std::memcpy(dest, &copy, sizeof(VARIANT));
  return S_OK;
}

}  // namespace sheet::platform
