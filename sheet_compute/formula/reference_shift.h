// Moving one reference span for inserted or deleted rows (or columns).
//
// `count` lines are inserted before `first` (remove false) or deleted from `first` on (remove
// true). A span is given by its stored values and absolute flag; relative values are offsets
// from the formula cell, whose position on the axis is `cellBefore` before the edit and
// `cellAfter` after it. The span is worked out on absolute positions and written back in the
// same form: a span after the line moves, one that straddles it grows or is clipped, one before
// it stays, and one wholly inside a deleted band is reported deleted. A span pushed past the
// last line is cut there (deleted when nothing is left). Pure value code; no overflow.
#pragma once

#include <cstdint>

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

}  // namespace sheet::formula
