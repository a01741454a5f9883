// The cycles of a set of formulas, worked out from their display texts alone: which cells each
// text names (single cells and ranges, on its own sheet or on the sheet a "$index!" prefix
// names), and which formula cells reach themselves through formula cells. Tests compare what the
// engine marks #CIRC! with this.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace sheet::data_handler::testing {

using SheetCell = std::tuple<int32_t, int32_t, int32_t>;  // sheet, column, row

// Cells a formula text names: its sheet, first column, first row, last column, last row.
struct ReadArea {
  int32_t sheet = 0;
  int32_t firstColumn = 0;
  int32_t firstRow = 0;
  int32_t lastColumn = 0;
  int32_t lastRow = 0;
};

// The references of a display text, in order; `ownSheet` for those without a sheet prefix.
// Function names ("ISERROR", "LOG10") and error texts ("#REF!") are not references.
std::vector<ReadArea> ReadAreas(const std::string& text, int32_t ownSheet);

// The formula cells, of `formulas` (display texts by cell), that reach themselves through cells
// of `formulas`.
std::set<SheetCell> CellsOnCycles(const std::map<SheetCell, std::string>& formulas);

}  // namespace sheet::data_handler::testing
