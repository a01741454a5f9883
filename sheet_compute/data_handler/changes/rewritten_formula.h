// What a deletion of cells or sheets did to one formula cell outside what it removed: the cell's
// place before and after, its stored text before, and what the deletion left there. The undo of
// the deletion gives a formula its old text back only while its cell still holds what the
// deletion left; a cell written since keeps what it holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/cell_address.h"
#include "data_handler/changes/pending_shift.h"
#include "storage/cells/sheet_list.h"

namespace sheet::data_handler {

struct RewrittenFormula {
  base::CellAddress before;
  base::CellAddress after;
  bool kept = true;  // false: the deletion removed the cell (after means nothing)
  std::u16string storedText;
  // Once the deletion is over (kept cells only): the stored text it left at `after`, and the
  // mark of the sheet `after` is on (storage::SheetMark), by which the undo finds that sheet
  // wherever it has moved and tells whether lines were inserted or deleted on it since.
  std::u16string leftText{};
  uint64_t sheetKey = 0;
  uint64_t sheetLineEdits = 0;
};

// A sheet whose cells a deletion or insertion of cells moved: the `lineEdits` of its mark
// (storage::SheetMark) before and after the change. Its undo, finding the sheet as the change
// left it, puts every cell back where it stood and gives the sheet the value from before back,
// so that logs of earlier changes find their cells again.
struct LineEditedSheet {
  uint64_t key = 0;
  uint64_t before = 0;
  uint64_t after = 0;
};

// One range's lines as a deletion of cells removed them (rows: the lines are rows).
struct DeletedLines {
  bool rows = false;
  RowColumnShift shift;
};

struct RewrittenFormulas {
  std::vector<RewrittenFormula> cells;
  // A deletion of cells: its lines, in the order it deleted them. Its undo puts them back for
  // every other formula as an insertion of them would.
  std::vector<DeletedLines> lines;
  // The keys of the sheets, in order, once the deletion is over: how the undo maps the sheet
  // numbers of the old texts to the sheets' places at its time.
  std::vector<uint64_t> sheetKeys;
  // A deletion or insertion of cells: the sheets whose cells it moved.
  std::vector<LineEditedSheet> lineEdited;
  // A deletion of sheets: the marks of the sheets it took, in order, which they get back when
  // the undo brings them back.
  std::vector<storage::SheetMark> deletedSheets;
};

}  // namespace sheet::data_handler
