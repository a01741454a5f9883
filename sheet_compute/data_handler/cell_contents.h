// What the data handler hands out about one cell's contents and about named attributes.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "base/reference_count.h"
#include "platform/variant.h"
#include "storage/interfaces/attribute_value.h"

namespace sheet::data_handler {

// (name, value) pairs of named attributes, in the memory handler's list order.
using AttributeList = std::deque<std::pair<std::u16string, base::RefPtr<storage::CAttributeValue>>>;

// Filled by CDataHandler::GetCellContents.
struct CellContents {
  int32_t kind = 0;
  platform::ScopedVariant value;
  std::u16string formula;
  AttributeList attributes;
};

}  // namespace sheet::data_handler
