// Number texts of the formula engine: the six-significant-digit general form, the exact
// (shortest round-trip) form of stored formulas, and the reading of number operands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sheet::formula {

// C's "%g" with six significant digits in the C runtime's numeric conventions of the moment
// (the classic ones until the calculator installs the user's locale): 0.5, 0.333333, 1.23457e+06.
std::u16string FormatGeneralNumber(double value);
// The same in the classic conventions, whatever locale is installed (formula literals).
std::u16string FormatClassicNumber(double value);
// The shortest classic text that reads back as exactly the same double: 0.1, 1234567.891,
// 1e+20. Stored formula texts carry numbers in this form.
std::u16string FormatExactNumber(double value);
// FormatClassicNumber and FormatExactNumber appended to out, without a string of their own.
void AppendClassicNumber(std::u16string& out, double value);
void AppendExactNumber(std::u16string& out, double value);
// Plain decimal digits, "-" for negatives.
std::u16string FormatInteger(int64_t value);

// Reads a whole operand as a number: leading and trailing blanks allowed, then an optional
// sign, digits with an optional decimal point and fraction (or a point and a fraction) and an
// optional exponent. A value beyond the double range fails; one below it reads as 0.
bool ParseNumber(std::u16string_view text, double& out);
// True when a number can be read from the start of the text (text may follow it), as stream
// extraction would: an exponent marker is always taken, so "1E" alone is no number.
bool StartsWithNumber(std::u16string_view text);
// The same; `settled` tells that the answer holds for every text that starts with this one
// (what decided it ended before the end of the text).
bool StartsWithNumber(std::u16string_view text, bool& settled);

// ASCII/UTF-8-free helpers for the engine's fixed texts.
std::u16string AsciiToU16(std::string_view text);
std::string U16ToAscii(std::u16string_view text);  // non-ASCII units become '?'

}  // namespace sheet::formula
