// The calculator's 32-bit status codes. Every engine interface operation returns one;
// ErrorForm..ErrorValue are also the error values that a cell or a formula can hold.
#pragma once

#include <cstdint>

namespace sheet::base {

enum EErrorValue : std::uint32_t {
  NoError = 0x80218000u,
  InvalidArgument = 0x80218002u,
  ErrorForm = 0x80218003u,     // "#FORM!"
  ErrorFunc = 0x80218004u,     // "#FUNC!"
  ErrorCirc = 0x80218005u,     // "#CIRC!"
  ErrorRef = 0x80218006u,      // "#REF!"
  ErrorDivZero = 0x80218007u,  // "#DIV/0!"
  ErrorNull = 0x80218008u,     // "#NULL!"
  ErrorNum = 0x80218009u,      // "#NUM!"
  ErrorNA = 0x8021800Au,       // "#N/A"
  ErrorName = 0x8021800Bu,     // "#NAME?"
  ErrorValue = 0x8021800Cu,    // "#VALUE!"
  ActionPending = 0x8021800Du,
  InProgress = 0x8021800Fu,
  TypeMismatch = 0x80218010u,
  EmptyCell = 0x80218011u,
  CellHoldsError = 0x80218013u,
  LongChangeRunning = 0x80218014u,
  NoTarget = 0x80218015u,
  DuplicateFunction = 0x80218016u,
};

// True for the ten error values a cell or formula can hold (0x80218003..0x8021800C).
inline constexpr bool IsErrorValue(std::uint32_t code) {
  return code >= ErrorForm && code <= ErrorValue;
}

}  // namespace sheet::base
