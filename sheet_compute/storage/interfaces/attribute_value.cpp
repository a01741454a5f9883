#include "storage/interfaces/attribute_value.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sheet::storage {

CAttributeValue::CAttributeValue(std::u16string text) : text_(std::move(text)) {}

CAttributeValue::CAttributeValue(int32_t dataSize, unsigned char* data, bool copy)
    : dataSize_(std::max(dataSize, 0)), copied_(copy) {
  if (copy) {
    // A zero-size copy still owns a (one-byte) buffer, so the value reads as a byte value.
    data_ = new unsigned char[std::max(dataSize_, 1)]();
    if (data != nullptr && dataSize_ > 0) std::memcpy(data_, data, static_cast<size_t>(dataSize_));
  } else {
    data_ = data;
  }
}

CAttributeValue::~CAttributeValue() { delete[] data_; }

}  // namespace sheet::storage
