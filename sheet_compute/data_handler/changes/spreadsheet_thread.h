// The worker's thread wrapper lives with the support library (the memory handler's background
// writer runs on it too).
#pragma once

#include "base/spreadsheet_thread.h"

namespace sheet::data_handler {

using base::CSpreadsheetThread;
using base::CSpreadsheetThreadTask;

}  // namespace sheet::data_handler
