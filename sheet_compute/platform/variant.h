// Automation variant: a tagged value with the OLE variant kinds. A VARIANT holding VT_BSTR owns
// its string; VariantClear frees it and VariantCopy duplicates it. ScopedVariant clears on scope
// exit.
#pragma once

#include <cstdint>

#include "platform/bstr.h"
#include "platform/com_types.h"

namespace sheet::platform {

using VARTYPE = std::uint16_t;

enum VarEnum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
};

using DATE = double;

struct VARIANT {
  VARTYPE vt;
  std::uint16_t wReserved1;
  std::uint16_t wReserved2;  // the engine keeps its date sub-kind here (0x0C00..0x0C02)
  std::uint16_t wReserved3;
  union {
    std::int64_t llVal;
    std::uint64_t ullVal;
    std::int32_t lVal;
    std::uint32_t ulVal;
    std::int32_t intVal;
    std::uint32_t uintVal;
    std::int16_t iVal;
    std::uint16_t uiVal;
    std::int8_t cVal;
    std::uint8_t bVal;
    float fltVal;
    double dblVal;
    DATE date;
    std::int64_t cyVal;  // currency: value x 10000
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
  };
};

// Sets VT_EMPTY and zeroes the reserved words and the value.
void VariantInit(VARIANT* v);
// Frees an owned string and sets VT_EMPTY. Returns S_OK.
HRESULT VariantClear(VARIANT* v);
// Clears `dest`, then copies `src` into it (a string is duplicated). `dest` may equal `src`.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

class ScopedVariant {
 public:
  ScopedVariant() { VariantInit(&value_); }
  ScopedVariant(const ScopedVariant& other) {
    VariantInit(&value_);
    VariantCopy(&value_, &other.value_);
  }
  ScopedVariant& operator=(const ScopedVariant& other) {
    VariantCopy(&value_, &other.value_);
    return *this;
  }
  ~ScopedVariant() { VariantClear(&value_); }

  VARIANT* get() { return &value_; }
  const VARIANT* get() const { return &value_; }
  VARIANT* operator->() { return &value_; }
  const VARIANT* operator->() const { return &value_; }

 private:
  VARIANT value_;
};

}  // namespace sheet::platform
