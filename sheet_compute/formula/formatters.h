// The formatters of formatted cell texts, made for a memory handler (its FormatterFactory): a
// number formatter in the user's punctuation and a date formatter in the user's regional
// settings, each with one reference held by the result.
#pragma once

#include "storage/cells/cell_formatters.h"

namespace sheet::formula {

storage::CellFormatters CreateCellFormatters();

}  // namespace sheet::formula
