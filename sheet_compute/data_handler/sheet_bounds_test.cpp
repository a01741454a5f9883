// Writes and actions naming places outside the sheets' bounds (those a stored document and its
// journal hold) are refused when they are made.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "data_handler/changes/change_request.h"
#include "sheet/action_test_support.h"
#include "sheet/change_test_support.h"
#include "storage/common/stored_limits.h"

namespace sheet::data_handler::sheet_bounds {
namespace {

using testing::ActionCell;
using testing::NoticeLog;
using testing::TestEngine;

// Every write and action naming a cell or range outside the sheets' bounds is refused when it is
// made: nothing is handed back, queued, changed or reported.
TEST(ChangesOutsideTheSheets, AreRefusedWhenMade) {
  TestEngine e(true, 3);
  CDataHandler& h = *e.handler;
  // Each sheet gets six numbers in its first column, 10 * sheet + row (sheet 2, row 3 holds 23),
  // so that a move, delete or clear that slipped through would have cells to disturb.
  for (int32_t s = 0; s < 3; ++s)
    for (int32_t r = 0; r < 6; ++r) {
      const CellAddress cell{s, 0, r};
      h.SetNumber(0, &cell, s * 10 + r, nullptr);
    }
  NoticeLog notices;
  h.SetChangeCallback(notices.Callback());
  h.WaitForQueuedChanges();
  // Waits for the queue before counting, so that a change queued by mistake has been applied and
  // reported by then. Only ChangeFailed counts; notices of the writes that filled the sheets do
  // not matter.
  const auto failures = [&] {
    h.WaitForQueuedChanges();
    int count = 0;
    for (EChangeCode code : notices.TakeCodes()) count += code == ChangeFailed;
    return count;
  };
  // The state before the refused calls, compared with the state after them.
  const std::string document = testing::DocumentState(h, 7, 12);
  // One coordinate is wrong at a time, once below zero and once at its limit, the first index too
  // high. A refusal can thus be put down to that coordinate alone.
  const CellAddress cells[] = {{-1, 5, 1}, {storage::kStoredSheetLimit, 0, 0},
                               {0, -1, 0}, {0, storage::kStoredColumnLimit, 0},
                               {0, 0, -1}, {0, 0, storage::kStoredRowLimit}};
  // The first four ranges start outside the bounds. The last two start inside and run past the
  // end: from row 5 only kStoredRowLimit - 5 rows remain, so a count of kStoredRowLimit is five
  // too many.
  const CellRange ranges[] = {{-1, 0, 0, 1, 1},
                              {storage::kStoredSheetLimit, 0, 0, 1, 1},
                              {0, -1, 0, 1, 1},
                              {0, 0, storage::kStoredRowLimit, 1, 1},
                              {0, 0, 0, storage::kStoredColumnLimit + 1, 1},
                              {0, 0, 5, 1, storage::kStoredRowLimit}};
  // Copies a valid range first, so that the paste calls below have something to paste and their
  // target is what gets them refused.
  ASSERT_EQ(h.CopyCells(0, {0, 0, 0, 2, 2}), base::NoError);
  using Call = std::function<EErrorValue(ActionHolder*)>;
  int tried = 0;
  const auto refused = [&](const std::string& what, const Call& call) {
    // Makes the call as a direct write and again with an action holder, which must stay empty: the
    // refusal comes at the call itself, not at a later Do.
    for (const bool withAction : {false, true}) {
      ActionHolder action;
      EXPECT_EQ(call(withAction ? &action : nullptr), base::InvalidArgument)
          << what << (withAction ? " (action)" : "");
      EXPECT_FALSE(action) << what;
      ++tried;
    }
  };
  for (const CellAddress& cell : cells) {
    const std::string at = "{" + std::to_string(cell.sheet) + ", " + std::to_string(cell.column) +
                           ", " + std::to_string(cell.row) + "}";
    refused("number " + at, [&](ActionHolder* a) { return h.SetNumber(0, &cell, 1, a); });
    refused("integer " + at, [&](ActionHolder* a) { return h.SetInteger64(0, &cell, 1, a); });
    refused("text " + at, [&](ActionHolder* a) { return h.SetString(0, &cell, u"x", a); });
    refused("formula " + at, [&](ActionHolder* a) { return h.SetFormula(0, &cell, u"=1", a); });
    refused("paste " + at, [&](ActionHolder* a) { return h.PasteCells(0, cell, a); });
    // The source range is valid here, so only the target can be the reason; the range loop below
    // turns this round, with A9 as a valid target.
    refused("move to " + at, [&](ActionHolder* a) {
      return h.MoveCells(0, kShiftDown, {0, 0, 0, 1, 1}, cell, a);
    });
  }
  for (const CellRange& range : ranges) {
    const std::string at = "{" + std::to_string(range.sheet) + ", " + std::to_string(range.column) +
                           ", " + std::to_string(range.row) + ", " +
                           std::to_string(range.columnCount) + ", " +
                           std::to_string(range.rowCount) + "}";
    refused("insert " + at,
            [&](ActionHolder* a) { return h.InsertCells(0, kShiftDown, range, a); });
    refused("delete " + at,
            [&](ActionHolder* a) { return h.DeleteCells(0, kShiftDown, range, a); });
    refused("move " + at, [&](ActionHolder* a) {
      return h.MoveCells(0, kShiftDown, range, *ActionCell("A9"), a);
    });
    refused("clear " + at, [&](ActionHolder* a) { return h.ClearCells(0, range, a); });
    refused("attribute " + at,
            [&](ActionHolder* a) { return h.AddRangeAttributeText(0, &range, u"Note", u"x", a); });
    refused("attribute removed " + at,
            [&](ActionHolder* a) { return h.RemoveRangeAttribute(0, &range, u"Note", a); });
    // A snapshot is tried only with a holder, outside the helper, so it does not add to the tally.
    ActionHolder snapshot;
    EXPECT_EQ(h.TakeSnapShot(0, range, &snapshot), base::InvalidArgument) << "snapshot " << at;
    EXPECT_FALSE(snapshot);
  }
  // Six calls for each of six cells and six for each of six ranges, each made twice: 144. A loop
  // that ran short would show here.
  EXPECT_EQ(tried, 2 * (6 * 6 + 6 * 6));
  // This wait also settles the queue, so the comparison after it would see a change that was
  // queued by mistake.
  EXPECT_EQ(failures(), 0);
  EXPECT_EQ(testing::DocumentState(h, 7, 12), document);
  // The last row, column and sheet within the bounds are written.
  const CellAddress last{2, storage::kStoredColumnLimit - 1, storage::kStoredRowLimit - 1};
  ActionHolder write;
  // Given a holder, the write hands back an action and changes nothing until Do runs.
  ASSERT_EQ(h.SetNumber(0, &last, 9, &write), base::ActionPending);
  ASSERT_EQ(write->Do(), base::NoError);
  // NoError from Do says only that the change was queued; a failure on applying it would show as a
  // notice.
  EXPECT_EQ(failures(), 0);
  h.WaitForQueuedChanges();
  double value = 0;
  EXPECT_EQ(h.GetNumber(0, &last, &value), base::NoError);
  EXPECT_EQ(value, 9);
}

}  // namespace
}  // namespace sheet::data_handler::sheet_bounds
