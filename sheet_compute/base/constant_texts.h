// Process-wide constant texts of the formatters and the date-text reader, made once on first use
// and never changed.
#pragma once

#include "base/ovm_string.h"

namespace sheet::base {

// "General": the default number-format name.
const OVMString& GeneralFormatName();
// " #N/A " (a blank on each side).
const OVMString& PaddedNotAvailableText();
// The built-in date-format names: U+0001 followed by " DateLong", " DateShort",
// " DateTimeFrac" or " TimeFrac".
const OVMString& DateLongFormatName();
const OVMString& DateShortFormatName();
const OVMString& DateTimeFracFormatName();
const OVMString& TimeFracFormatName();

}  // namespace sheet::base
