// References inside compiled formulas and their two text forms: the stored bracket form
// ("[0;1,0]": sheet; columns, rows, with "$" for absolute parts and offsets for relative ones)
// and the A1 form that users type and that formula rendering writes.
//
// Pure value code; thread-free. Parsing never overflows: numbers outside int32 fail the parse.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "storage/references/cell_range.h"

namespace sheet::storage {

// One dimension of a reference: indexes when absolute, offsets from the base cell otherwise.
struct ReferenceSpan {
  int32_t first = 0;
  int32_t last = 0;
  bool absolute = false;

  friend bool operator==(const ReferenceSpan&, const ReferenceSpan&) = default;
};

// Index of the sheet with the given name, -1 when none (the memory handler's GetSheetIndex).
using SheetIndexLookup = std::function<int32_t(std::u16string_view name)>;

// Result of CellReference::ParseA1Cell.
struct A1Cell {
  int32_t column = 0;
  int32_t row = 0;
  bool columnAbsolute = false;
  bool rowAbsolute = false;
};

struct CellReference {
  ReferenceSpan columns;
  ReferenceSpan rows;
  int32_t sheet = 0;  // index when sheetAbsolute, else offset from the base cell's sheet
  bool sheetAbsolute = false;

  CellReference() = default;
  CellReference(ReferenceSpan columnSpan, ReferenceSpan rowSpan, int32_t sheetValue,
                bool sheetIsAbsolute)
      : columns(columnSpan), rows(rowSpan), sheet(sheetValue), sheetAbsolute(sheetIsAbsolute) {}

  friend bool operator==(const CellReference&, const CellReference&) = default;

  // The cells the reference names from `base` (values saturate at the int32 limits).
  CellRange ToRange(const CellAddress& base) const;

  // Stored bracket form, e.g. "[0;1,0]", "[$2;$0,$0]", "[0;0:1,0:2]".
  std::u16string ToText() const;
  // Reads the bracket form; text after the first "]" is ignored. On failure *this is
  // unspecified and false is returned.
  bool Parse(std::u16string_view text);
  // Reads one span: optional "$", an integer, optionally ":" and a second integer.
  static bool ParseSpan(std::u16string_view text, ReferenceSpan& span);

  // A1 form relative to `base`, e.g. "B3", "$A$1:B2", "$1!C4" (sheets as 0-based indexes).
  std::u16string ToDisplayText(const CellAddress& base) const;
  // Reads an A1 text ("Sheet!A1:B2", "$2!$A$1", "B3"); a sheet part that names a sheet (through
  // `lookup`, which may be empty) wins over a number. Corners are ordered first <= last.
  bool ParseA1(const SheetIndexLookup& lookup, std::u16string_view text, const CellAddress& base);
  // Reads one A1 cell; only the first three characters may contribute letters.
  static bool ParseA1Cell(std::u16string_view text, A1Cell& cell);

  // Absorbs `other` when both name the same sheet and flags and the union is a rectangle that
  // continues this reference vertically or horizontally.
  bool MergeAdjacent(const CellReference& other);
};

// Bijective base-26 letters: 0 -> "A", 25 -> "Z", 26 -> "AA", 702 -> "AAA". Empty for n < 0.
std::u16string ColumnLetters(int64_t column);

}  // namespace sheet::storage
