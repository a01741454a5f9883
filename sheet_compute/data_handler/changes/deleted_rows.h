// EDeletedRows: what a request to delete cells took its row counts to mean.
#pragma once

#include <cstdint>

namespace sheet::data_handler {

// How a deletion's row counts came to be, which decides what its ranges delete. Whole columns
// move every cell of them, and the references below the used rows with them; any other range
// moves the cells and references of its own rows only.
enum class EDeletedRows : uint8_t {
  // A host's deletion, plain, through a selection or an action: a row count that reaches beyond
  // the last used row ends there; open row counts from row 0, shifting left, are whole columns.
  Used,
  // An action's whole columns, whose rows were resolved when it was built: still whole columns.
  WholeColumns,
  // A stored journal record that does not say: whole columns when they run from row 0 to the
  // last used row or beyond, as the builds that wrote such records took them.
  Unstated,
  // The inverse of an insertion: the lines as named, so that they come out as they went in.
  Exact,
};

}  // namespace sheet::data_handler
