// A sheet's input cells, turned into what the data handler is given in two steps: preparing
// (JSON conversions, UTF-8 to UTF-16, the number test, and optionally compiling the formulas
// through the handler's PrepareFormula) may run on any thread; applying makes the handler's
// write calls and runs on the main thread. Prepared and then applied, a sheet gets exactly the
// writes, errors and bounds of reading it cell by cell.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_handler/data_handler_interface.h"

namespace sheet::app {

using base::RefPtr;
using data_handler::IDataHandler;
using data_handler::IPreparedFormula;

// The sheet area: cells outside it are never written into the engine.
inline constexpr std::int32_t kSheetColumns = 26;
inline constexpr std::int32_t kSheetRows = 100;

struct SheetBounds {
  std::int32_t highestRow = -1;
  std::int32_t highestColumn = -1;
  std::int32_t cellCount = 0;
};

// One cell's write: an empty value, a number, a formula (with its leading "=") or a text.
struct PreparedCell {
  enum class Kind : std::uint8_t { Empty, Number, Formula, Text };
  std::int32_t column = 0;
  std::int32_t row = 0;
  Kind kind = Kind::Empty;
  double number = 0;
  std::u16string text;
  RefPtr<IPreparedFormula> formula;  // a Formula compiled ahead, or null
};

struct PreparedSheet {
  std::vector<PreparedCell> cells;  // the cells inside the sheet area, in input order
  SheetBounds bounds;               // every cell read counted, before clamping to the area
  bool outside = false;             // a cell lay outside the sheet area
  std::exception_ptr error;         // the conversion error that stopped the reading, if any
};

// The write for an input text: "" empty, a number by the number test, "=" with more a formula,
// else a text.
PreparedCell PrepareCellText(const std::string& text);

// Reads the cells of a sheet's "cells" value (an array or object of cell objects; anything
// else has no cells). A conversion error (a cell that is not an object, "col" or "row" not an
// integer, "val" an array or object) ends the reading and is kept in `error`.
PreparedSheet PrepareSheetCells(const Json::Value& cells);

// The same reading straight from the text of a sheet's value (from its '{' to its '}', as
// ParseJsonValueSpan takes it) for the usual form only: an object with the one member "cells",
// an array of objects, each with exactly the members "col" and "row" (integers of at most nine
// digits) and "val" (a text of ASCII characters without Unicode escapes), JSON white space between
// tokens. For such a text the result equals PrepareSheetCells of the parsed value; any other
// text, valid or not, gives nothing and must take the general way. Any thread.
std::optional<PreparedSheet> PrepareSheetCellsFromText(std::string_view text);

// Compiles the sheet's formulas ahead for `sheet` (IDataHandler::PrepareFormula); a formula that
// cannot be prepared stays as it is and is compiled when it is applied. Any thread.
void PrepareSheetFormulas(IDataHandler& handler, PreparedSheet& prepared, std::int32_t sheet);

void ApplyPreparedCell(IDataHandler& handler, const PreparedCell& cell, std::int32_t sheet);

// Applies the cells to `sheet`, then rethrows the preparation's error, if any. Otherwise sets
// `bounds` (clamped to the sheet area when cells lay outside) and returns the log line about the
// cells outside, or "" when there were none.
std::string ApplyPreparedSheet(IDataHandler& handler, const PreparedSheet& prepared,
                               std::int32_t sheet, SheetBounds& bounds);

}  // namespace sheet::app
