// Status codes and the exception of the formula engine, taken from the frame and the store.
#pragma once

#include "base/error_value.h"
#include "storage/common/error_text.h"

namespace sheet::formula {

using base::EErrorValue;
using base::IsErrorValue;
using storage::ErrorCodeFromText;
using storage::ErrorTextFromCode;

}  // namespace sheet::formula
