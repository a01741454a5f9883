// The value of one named attribute: a text, or a byte buffer that the value owns.
// Immutable after construction, so one value may be shared between threads through its count.
#pragma once

#include <cstdint>
#include <string>

#include "base/reference_count.h"

namespace sheet::storage {

class CAttributeValue final : public base::CReferenceCount {
 public:
  // A text value: no bytes, copied false.
  explicit CAttributeValue(std::u16string text);
  // A byte value with an empty text. With `copy` the bytes are copied into a buffer of the
  // value's own; without it the value takes over `data`, which must come from new[].
  // A negative size reads as 0.
  CAttributeValue(int32_t dataSize, unsigned char* data, bool copy);
  ~CAttributeValue() override;
  CAttributeValue(const CAttributeValue&) = delete;
  CAttributeValue& operator=(const CAttributeValue&) = delete;

  std::u16string GetText() const { return text_; }
  const unsigned char* GetData() const { return data_; }
  int32_t GetDataSize() const { return dataSize_; }
  bool IsText() const { return data_ == nullptr; }
  bool WasCopied() const { return copied_; }

 private:
  std::u16string text_;
  int32_t dataSize_ = 0;
  unsigned char* data_ = nullptr;
  bool copied_ = false;
};

}  // namespace sheet::storage
