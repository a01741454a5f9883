// Moving one reference span for inserted or deleted rows (or columns).
//
// `count` lines are inserted before `first` (remove false) or deleted from `first` on (remove
// true). A span is given by its stored values and absolute flag; relative values are offsets
// from the formula cell, whose position on the axis is `cellBefore` before the edit and
// `cellAfter` after it. The span is worked out on absolute positions and written back in the
// same form: a span after the line moves, one that straddles it grows or is clipped, one before
// it stays, and one wholly inside a deleted band is reported deleted. A span that reaches before
// the first line or past the last is cut there, as a deletion cuts a span whose end it takes
// (deleted when nothing is left). Pure value code; no overflow.
#pragma once

#include <cstdint>

#include "storage/references/cell_range.h"
#include "storage/references/cell_reference.h"

namespace sheet::formula {

struct LineShift {
  int64_t first = 0;
  int64_t count = 0;
  bool remove = false;
};

enum class SpanShift { Unchanged, Changed, Deleted };

SpanShift ShiftSpan(storage::ReferenceSpan& span, const LineShift& shift, int64_t cellBefore,
                    int64_t cellAfter);

// A reference seen from `cell` (a copy pasted elsewhere moves its relative parts with it):
// Deleted when a relative part names a row above the first, a column left of the first, a line
// past the last or a sheet before the first, even for one end of a range, since such a
// reference names cells that do not exist; Unchanged otherwise. Absolute parts always stay on
// the sheet; a sheet past the last is left to the reader, as an absolute one is.
SpanShift KeepReferenceOnSheet(const storage::CellReference& reference,
                               const storage::CellAddress& cell);

}  // namespace sheet::formula
