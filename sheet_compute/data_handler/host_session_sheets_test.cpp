// Random host sequences around the undo of a deletion of cells: a deletion (rows, columns, a
// block shifting up or left) done by an action, then sheets inserted, deleted or moved around
// the sheet it deleted on (plain, or by actions left done), plain writes on other sheets, named
// attributes and row properties set on that sheet outside the deleted lines, and the undo.
//
// Checked after the undo: the sheet deleted on shows what it showed before the deletion, with
// the attribute set since where it was set and the row property set since on its row; every
// other sheet shows what it showed before the undo, except the formulas that read the deleted
// sheet's cells, which show what they showed before the deletion; no change failed. Where the
// sheet is gone by the undo, the undo fails (ChangeFailed) and changes nothing, and so does a
// redo then; once an action brings the sheet back, the undo puts the cells back. A redo and undo
// again end the same, and the document saved and loaded again is the same.
//
// A second test runs the same sequences around the undo of a clear, a paste or a snapshot (with
// writes over its range after it) instead of the deletion; their redo is not compared.
//
// After the undo, sheets are changed again and the action is done again (not a snapshot): the
// redo writes on its own sheet only, and an undo after it ends where the redo began. Then a write
// or an action outside the sheets' bounds must be refused when it is made.
//
// HOST_SHEETS_SEEDS=first:count runs other seeds (a failing seed is printed);
// HOST_SHEETS_TRACE=1 prints every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "sheet/action_test_support.h"
#include "sheet/change_test_support.h"
#include "sheet/seed_list.h"
#include "storage/backing/memory_backing_storage.h"
#include "storage/common/stored_limits.h"

namespace sheet::data_handler::host_session_sheets {
namespace {

using testing::Narrow;
using testing::NoticeLog;
using testing::SheetNames;
using testing::TestEngine;

constexpr int32_t kColumns = 6;  // A:F are compared; F holds the plain writes made since
constexpr int32_t kRows = 12;
constexpr int32_t kPropertyKind = 0;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Every cell line of each sheet by its name, "column:row value f formula @attributes", with the
// sheet numbers of formula texts shown as names; and the row properties.
using SheetLines = std::map<std::string, std::string>;  // "c:r" or "row r" -> what it shows
using Document = std::map<std::u16string, SheetLines>;

Document Show(CDataHandler& h) {
  const std::vector<std::u16string> names = SheetNames(h);
  const std::string all = testing::DocumentState(h, kColumns, kRows);
  Document out;
  static const std::regex kSheetNumber(R"(\$(\d+)!)");
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    std::string line = all.substr(at, end - at);
    at = end == std::string::npos ? all.size() : end + 1;
    int32_t s = 0, c = 0, r = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%d:%d:%d%n", &s, &c, &r, &used) != 3) continue;
    if (s < 0 || static_cast<size_t>(s) >= names.size()) continue;
    std::string shown = line.substr(static_cast<size_t>(used));
    std::string named;
    std::sregex_iterator it(shown.begin(), shown.end(), kSheetNumber), done;
    size_t last = 0;
    for (; it != done; ++it) {
      named += shown.substr(last, static_cast<size_t>(it->position()) - last);
      const auto n = static_cast<size_t>(std::stoi((*it)[1].str()));
      named += (n < names.size() ? Narrow(names[n]) : "?") + "!";
      last = static_cast<size_t>(it->position() + it->length());
    }
    named += shown.substr(last);
    out[names[static_cast<size_t>(s)]][std::to_string(c) + ":" + std::to_string(r)] = named;
  }
  auto guard = h.GetConsistentAccessGuard();
  for (size_t s = 0; s < names.size(); ++s) {
    SheetLines& lines = out[names[s]];
    for (int32_t r = 0; r < kRows + 4; ++r) {
      uint32_t value = 0;
      if (h.GetRowProperty(0, {static_cast<int32_t>(s), kPropertyKind, r}, &value) ==
              base::NoError &&
          value != 0)
        lines["row " + std::to_string(r)] = std::to_string(value);
    }
  }
  return out;
}

std::string Text(const SheetLines& lines) {
  std::string out;
  for (const auto& [key, shown] : lines) out += key + shown + "\n";
  return out;
}

// The lines of the cells without formulas (those with formulas may read other sheets).
std::string Values(const SheetLines& lines) {
  std::string out;
  for (const auto& [key, shown] : lines)
    if (shown.find(" f ") == std::string::npos) out += key + shown + "\n";
  return out;
}

class Sequence {
 public:
  // With `otherActions`, the action undone is a clear, a paste or a snapshot followed by writes
  // on the same sheet instead of a deletion.
  explicit Sequence(uint32_t seed, bool otherActions = false)
      : random_(seed), e_(true, 0), otherActions_(otherActions) {
    trace_ = std::getenv("HOST_SHEETS_TRACE") != nullptr;
  }

  void Run() {
    CDataHandler& h = H();
    Build();
    h.SetChangeCallback(notices_.Callback());
    const int32_t sheets = static_cast<int32_t>(SheetNames(h).size());
    const int32_t on = Pick(sheets);
    const std::u16string target = SheetNames(h)[static_cast<size_t>(on)];
    const Document beforeDeletion = Show(h);

    // The deletion (or the other action).
    const int32_t kind = otherActions_ ? 4 + Pick(3) : Pick(4);
    const bool rows = kind == 0, columns = kind == 1;
    const int32_t mode = kind == 0 || kind == 2 ? 1 : 0;  // shift down / right
    const int32_t first = Pick(6), count = 1 + Pick(3);
    CellRange range{on, 0, first, -1, count};
    if (columns) range = {on, Pick(3), 0, 1 + Pick(2), -1};
    if (kind >= 2) range = {on, Pick(3), first, 1 + Pick(2), count};
    // The rows a deletion of rows takes: it ends at the sheet's last used row.
    int32_t lastUsed = 0;
    for (const auto& [key, shown] : beforeDeletion.at(target)) {
      int32_t c = 0, r = 0;
      if (std::sscanf(key.c_str(), "%d:%d", &c, &r) == 2) lastUsed = std::max(lastUsed, r);
    }
    const int32_t deletedRows = std::max(0, std::min(count, lastUsed - first + 1));
    if (kind < 4)
      Log("delete " + std::to_string(kind) + " on " + Narrow(target) + " {" +
          std::to_string(range.column) + "," + std::to_string(range.row) + "," +
          std::to_string(range.columnCount) + "," + std::to_string(range.rowCount) + "}");
    ActionHolder deletion;
    if (kind < 4) {
      ASSERT_EQ(h.DeleteCells(0, mode, range, &deletion), base::ActionPending);
    } else {
      DoOtherAction(kind, range, deletion);
    }
    ASSERT_EQ(deletion->Do(), base::NoError);
    if (kind == 6) WriteOver(range);
    h.WaitForQueuedChanges();

    // What comes between the deletion and its undo.
    std::vector<ActionHolder> done;  // actions left done
    // Of those, the insertions and moves of sheets: which sheet, and where a moved one stood.
    struct SheetAction {
      size_t index;
      bool move;
      std::u16string sheet;
      int32_t from;
    };
    std::vector<SheetAction> sheetActions;
    ActionHolder targetDeletion;  // the target sheet deleted by an action
    bool targetGone = false;
    std::string attributeCell;    // "c:r" of the attribute set since on the target
    int32_t attributeSheet = -1;  // its sheet number (named attributes stay at their numbers)
    int32_t propertyRow = -1;     // the row given a property since, where the undo puts it
    const int32_t steps = 1 + Pick(5);
    for (int32_t step = 0; step < steps && !targetGone; ++step) {
      const int32_t roll = Pick(10);
      const std::vector<std::u16string> names = SheetNames(h);
      const auto count = static_cast<int32_t>(names.size());
      const int32_t at = IndexOf(names, target);
      ActionHolder* holder = Pick(2) == 0 ? &done.emplace_back() : nullptr;
      const char* how = holder != nullptr ? " by an action" : "";
      EErrorValue made = base::NoError;
      if (roll < 2) {
        const int32_t position = Pick(at + 1);  // in front of the target, or right before it
        Log("insert a sheet at " + std::to_string(position) + how);
        made = h.InsertSheets(0, position, 1, holder);
        Finish(made, holder);
        const std::u16string name = Wide("New" + std::to_string(fresh_++));
        h.SetSheetName(0, position, name, nullptr);
        if (holder != nullptr) sheetActions.push_back({done.size() - 1, false, name, position});
      } else if (roll < 4 && count > 1) {
        int32_t other = Pick(count - 1);
        if (other >= at) ++other;
        Log("delete sheet " + Narrow(names[static_cast<size_t>(other)]) + how);
        Finish(h.DeleteSheets(0, other, 1, holder), holder);
      } else if (roll < 6 && count > 1) {
        const int32_t from = Pick(count), to = Pick(count);
        Log("move sheet " + std::to_string(from) + " to " + std::to_string(to) + how);
        Finish(h.MoveSheets(0, from, 1, to, holder), holder);
        if (holder != nullptr && from != to)
          sheetActions.push_back({done.size() - 1, true, names[static_cast<size_t>(from)], from});
      } else if (roll < 8) {
        int32_t sheet = Pick(count);
        if (sheet == at) sheet = (sheet + 1) % count;
        if (sheet == at) continue;
        const CellAddress cell{sheet, kColumns - 1, Pick(kRows)};
        Log("plain write " + Narrow(names[static_cast<size_t>(sheet)]) + " row " +
            std::to_string(cell.row));
        h.SetNumber(0, &cell, 1 + Pick(90), nullptr);
        if (holder != nullptr) done.pop_back();
      } else if (roll == 8) {
        if (holder != nullptr) done.pop_back();
        // A cell outside the deleted range (a deletion moves no attribute).
        CellAddress cell{at, Pick(kColumns - 1), Pick(kRows)};
        const bool inside =
            cell.column >= range.column &&
            (range.columnCount == -1 || cell.column < range.column + range.columnCount) &&
            cell.row >= range.row &&
            (range.rowCount == -1 || cell.row < range.row + range.rowCount);
        if (inside || !attributeCell.empty()) continue;
        const CellRange one{cell.sheet, cell.column, cell.row, 1, 1};
        Log("attribute at " + std::to_string(cell.column) + ":" + std::to_string(cell.row));
        h.AddRangeAttributeText(0, &one, u"Since", u"x", nullptr);
        attributeCell = std::to_string(cell.column) + ":" + std::to_string(cell.row);
        attributeSheet = at;
      } else {
        if (holder != nullptr) done.pop_back();
        if (propertyRow >= 0) continue;
        // A row the deletion did not take; whole rows deleted move back below it.
        const int32_t row = Pick(kRows);
        propertyRow = rows && row >= first ? row + deletedRows : row;
        Log("row property at " + std::to_string(row));
        h.WaitForQueuedChanges();
        const uint32_t value = 900;
        ASSERT_EQ(h.SetRowProperty(0, {at, kPropertyKind, row}, &value), base::NoError);
      }
      if (::testing::Test::HasFatalFailure()) return;
      if (Pick(12) == 0) {
        Log("delete the target sheet" + std::string(Pick(2) == 0 ? " by an action" : ""));
        const bool byAction = Pick(2) == 0;
        Finish(h.DeleteSheets(0, IndexOf(SheetNames(h), target), 1,
                              byAction ? &targetDeletion : nullptr),
               byAction ? &targetDeletion : nullptr);
        targetGone = true;
      }
    }
    h.WaitForQueuedChanges();
    ASSERT_EQ(Failures(), 0) << "before the undo";
    const Document beforeUndo = Show(h);
    const std::string documentBeforeUndo = testing::DocumentState(h, kColumns, kRows);

    Log("undo");
    ASSERT_EQ(deletion->Undo(), base::NoError);
    if (targetGone) {
      EXPECT_EQ(Failures(), 1) << "the undo on a gone sheet fails";
      EXPECT_EQ(testing::DocumentState(h, kColumns, kRows), documentBeforeUndo);
      Log("redo while the sheet is gone");
      ASSERT_EQ(deletion->Do(), base::NoError);
      EXPECT_EQ(Failures(), 1) << "the redo on a gone sheet fails";
      EXPECT_EQ(testing::DocumentState(h, kColumns, kRows), documentBeforeUndo);
      if (!targetDeletion) return;
      Log("the target sheet brought back, undo again");
      ASSERT_EQ(targetDeletion->Undo(), base::NoError);
      h.WaitForQueuedChanges();
      const Document back = Show(h);
      ASSERT_EQ(deletion->Undo(), base::NoError);
      Document expected = back;
      expected[target] = beforeDeletion.at(target);
      // (A sheet brought back by an undo comes without its row properties: cells compared.)
      withoutTargetRows_ = true;
      Compare(expected, target, beforeDeletion, attributeSheet, attributeCell, -1);
      return;
    }
    Document expected = beforeUndo;
    expected[target] = beforeDeletion.at(target);
    Compare(expected, target, beforeDeletion, attributeSheet, attributeCell, propertyRow);
    if (::testing::Test::HasFailure()) return;

    // The insertions and moves of sheets left done, undone last first: each takes out the sheet
    // it inserted or moves the sheet it moved back to its place, wherever the sheet stands now,
    // or fails and changes nothing when the sheet is gone.
    if (!sheetActions.empty() && Pick(2) == 0) {
      for (auto it = sheetActions.rbegin(); it != sheetActions.rend(); ++it) {
        h.WaitForQueuedChanges();
        std::vector<std::u16string> names = SheetNames(h);
        Document now = Show(h);
        const int32_t at = IndexOf(names, it->sheet);
        Log(std::string("undo the ") + (it->move ? "move of " : "insertion of ") +
            Narrow(it->sheet));
        ASSERT_EQ(done[it->index]->Undo(), base::NoError);
        h.WaitForQueuedChanges();
        if (at < 0) {
          EXPECT_EQ(Failures(), 1) << "its sheet is gone";
          EXPECT_EQ(SheetNames(h), names);
          continue;
        }
        EXPECT_EQ(Failures(), 0);
        names.erase(names.begin() + at);
        if (it->move) {
          names.insert(names.begin() + std::min<int32_t>(it->from, names.size()), it->sheet);
        } else {
          now.erase(it->sheet);
        }
        EXPECT_EQ(SheetNames(h), names);
        // (Named attributes stay at their sheet numbers when sheets move: cells compared only
        // where none was set.)
        if (attributeCell.empty()) {
          EXPECT_EQ(Show(h), now);
        }
        if (::testing::Test::HasFailure()) return;
      }
    }

    // Redo and undo again; then saved and loaded.
    const std::string undone = testing::DocumentState(h, kColumns, kRows);
    // (The other actions' redo writes at the sheet numbers they had, over another sheet when
    // sheets moved, and their backups are made once: not compared.)
    if (Pick(2) == 0 && kind < 4) {
      Log("redo, undo");
      ASSERT_EQ(deletion->Do(), base::NoError);
      ASSERT_EQ(deletion->Undo(), base::NoError);
      EXPECT_EQ(testing::DocumentState(h, kColumns, kRows), undone) << "redone and undone";
    }
    // (A snapshot done again changes nothing.)
    if (kind != 6) RedoAfterSheetChanges(target, deletion);
    if (::testing::Test::HasFailure()) return;
    RefuseOutsideTheSheets();
    if (::testing::Test::HasFailure()) return;
    auto storage = base::MakeRef<storage::CMemoryBackingStorage>();
    h.WaitForQueuedChanges();
    h.GetMemoryHandler()->Storage().SetStorage(storage);
    ASSERT_EQ(h.Save(0), base::NoError);
    ASSERT_TRUE(storage->Commit());
    ASSERT_EQ(h.SaveChanges(true), base::NoError);
    TestEngine loaded(true, 0);
    loaded.handler->GetMemoryHandler()->Storage().SetStorage(storage);
    ASSERT_EQ(loaded.handler->Load(), base::NoError);
    EXPECT_EQ(testing::DocumentState(*loaded.handler, kColumns, kRows),
              testing::DocumentState(h, kColumns, kRows))
        << "saved and loaded";
  }

  std::string trace;

 private:
  CDataHandler& H() { return *e_.handler; }
  int32_t Pick(int32_t n) {
    return n <= 1 ? 0 : std::uniform_int_distribution<int32_t>(0, n - 1)(random_);
  }
  void Log(const std::string& line) {
    trace += line + "\n";
    if (trace_) std::printf("  %s\n", line.c_str());
  }
  static int32_t IndexOf(const std::vector<std::u16string>& names, const std::u16string& name) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<int32_t>(i);
    return -1;
  }
  void Finish(EErrorValue made, ActionHolder* holder) {
    if (holder == nullptr) return;
    ASSERT_EQ(made, base::ActionPending);
    ASSERT_EQ((*holder)->Do(), base::NoError);
  }
  // A clear (4), a paste of another sheet's cells (5) or a snapshot (6) on the sheet of `range`,
  // made into `action`, which is not done yet; `range` becomes what the action writes.
  void DoOtherAction(int32_t kind, CellRange& range, ActionHolder& action) {
    CDataHandler& h = H();
    const int32_t on = range.sheet;
    range = {on, Pick(3), Pick(6), 1 + Pick(2), 1 + Pick(4)};
    EErrorValue made = base::NoError;
    if (kind == 4) {
      Log("clear");
      made = h.ClearCells(0, range, &action);
    } else if (kind == 5) {
      const auto count = static_cast<int32_t>(SheetNames(h).size());
      const CellRange source{(on + 1) % count, Pick(3), Pick(6), range.columnCount, range.rowCount};
      Log("paste from sheet " + std::to_string(source.sheet));
      ASSERT_EQ(h.CopyCells(0, source), base::NoError);
      made = h.PasteCells(0, CellAddress{on, range.column, range.row}, &action);
    } else {
      Log("snapshot");
      made = h.TakeSnapShot(0, range, &action);
    }
    Log("  on sheet " + std::to_string(on) + " {" + std::to_string(range.column) + "," +
        std::to_string(range.row) + "," + std::to_string(range.columnCount) + "," +
        std::to_string(range.rowCount) + "}");
    ASSERT_EQ(made, base::ActionPending);
  }
  // Sheets inserted, deleted or moved between the undo and a redo: the redo writes on the target
  // only, and the undo after it gives back what the redo found.
  void RedoAfterSheetChanges(const std::u16string& target, ActionHolder& action) {
    CDataHandler& h = H();
    const int32_t changes = 1 + Pick(2);
    for (int32_t i = 0; i < changes; ++i) {
      const std::vector<std::u16string> names = SheetNames(h);
      const auto count = static_cast<int32_t>(names.size());
      const int32_t at = IndexOf(names, target);
      const int32_t roll = Pick(3);
      if (roll == 0) {
        const int32_t position = Pick(at + 1);
        Log("then insert a sheet at " + std::to_string(position));
        h.InsertSheets(0, position, 1, nullptr);
        h.SetSheetName(0, position, Wide("New" + std::to_string(fresh_++)), nullptr);
      } else if (roll == 1 && count > 1) {
        int32_t other = Pick(count - 1);
        if (other >= at) ++other;
        Log("then delete sheet " + Narrow(names[static_cast<size_t>(other)]));
        h.DeleteSheets(0, other, 1, nullptr);
      } else {
        const int32_t from = Pick(count), to = Pick(count);
        Log("then move sheet " + std::to_string(from) + " to " + std::to_string(to));
        h.MoveSheets(0, from, 1, to, nullptr);
      }
    }
    h.WaitForQueuedChanges();
    ASSERT_EQ(Failures(), 0) << "before the redo";
    const Document before = Show(h);
    const std::string document = testing::DocumentState(h, kColumns, kRows);
    Log("redo, undo");
    ASSERT_EQ(action->Do(), base::NoError);
    EXPECT_EQ(Failures(), 0) << "the redo failed";
    const Document redone = Show(h);
    for (const auto& [name, lines] : before) {
      if (name == target) continue;
      EXPECT_EQ(Values(redone.at(name)), Values(lines)) << "the redo wrote on " << Narrow(name);
    }
    ASSERT_EQ(action->Undo(), base::NoError);
    EXPECT_EQ(Failures(), 0) << "the undo failed";
    EXPECT_EQ(testing::DocumentState(h, kColumns, kRows), document)
        << "redone and undone after sheet changes";
  }

  // A write or an action outside the sheets' bounds is refused when it is made and changes
  // nothing.
  void RefuseOutsideTheSheets() {
    CDataHandler& h = H();
    const std::string document = testing::DocumentState(h, kColumns, kRows);
    const auto sheets = static_cast<int32_t>(SheetNames(h).size());
    const CellAddress outside[] = {
        {-1 - Pick(2), Pick(kColumns), Pick(kRows)},
        {storage::kStoredSheetLimit + Pick(3), 0, Pick(kRows)},
        {Pick(sheets), -1 - Pick(2), Pick(kRows)},
        {Pick(sheets), Pick(kColumns), storage::kStoredRowLimit + Pick(5)}};
    const CellAddress cell = outside[Pick(4)];
    const CellRange range{cell.sheet, cell.column, cell.row, 1, 1};
    ActionHolder action;
    ActionHolder* holder = Pick(2) == 0 ? &action : nullptr;
    const int32_t how = Pick(5);
    const char* kinds[] = {"number", "formula", "clear", "insert", "attribute"};
    Log(std::string("outside the sheets: ") + kinds[how] + " at {" + std::to_string(cell.sheet) +
        "," + std::to_string(cell.column) + "," + std::to_string(cell.row) + "}" +
        (holder != nullptr ? " by an action" : ""));
    EErrorValue made = base::NoError;
    if (how == 0) made = h.SetNumber(0, &cell, 5, holder);
    if (how == 1) made = h.SetFormula(0, &cell, u"=1+1", holder);
    if (how == 2) made = h.ClearCells(0, range, holder);
    if (how == 3) made = h.InsertCells(0, 1, range, holder);
    if (how == 4) made = h.AddRangeAttributeText(0, &range, u"Since", u"x", holder);
    EXPECT_EQ(made, base::InvalidArgument) << "refused when made";
    if (action) action->Do();
    EXPECT_EQ(Failures(), 0);
    EXPECT_EQ(testing::DocumentState(h, kColumns, kRows), document);
  }

  // Plain writes inside the range, after a snapshot of it.
  void WriteOver(const CellRange& range) {
    const CellAddress first{range.sheet, range.column, range.row};
    H().SetNumber(0, &first, 4242, nullptr);
    const CellRange last{range.sheet, range.column + range.columnCount - 1,
                         range.row + range.rowCount - 1, 1, 1};
    H().ClearCells(0, last, nullptr);
  }

  int Failures() {
    H().WaitForQueuedChanges();
    int failures = 0;
    for (EChangeCode code : notices_.TakeCodes()) failures += code == ChangeFailed;
    return failures;
  }

  // Three or four sheets: numbers and texts in A:B, formulas in C:D reading A:B of their own
  // sheet and A:B of other sheets, row properties on some rows.
  void Build() {
    CDataHandler& h = H();
    const int32_t sheets = 3 + Pick(2);
    h.InsertSheets(0, 0, sheets, nullptr);
    h.WaitForQueuedChanges();
    for (int32_t s = 0; s < sheets; ++s) {
      const std::string name = std::string(1, static_cast<char>('P' + s)) + "heet";
      h.SetSheetName(0, s, Wide(name), nullptr);
      EXPECT_EQ(h.DefineRowProperty(0, s, kPropertyKind, 4), base::NoError);
    }
    const std::vector<std::u16string> names = SheetNames(h);
    for (int32_t s = 0; s < sheets; ++s) {
      for (int32_t r = 0; r < kRows - 2; ++r) {
        for (int32_t c = 0; c < 4; ++c) {
          if (Pick(4) == 0) continue;
          const CellAddress cell{s, c, r};
          const std::string a1 = std::string(1, static_cast<char>('A' + c)) + std::to_string(r + 1);
          if (c < 2) {
            if (Pick(5) == 0) {
              h.SetString(0, &cell, Wide("t" + std::to_string(Pick(100))), nullptr);
            } else {
              h.SetNumber(0, &cell, Pick(1000) / 4.0, nullptr);
            }
            continue;
          }
          const std::string read =
              std::string(1, static_cast<char>('A' + Pick(2))) + std::to_string(1 + Pick(kRows));
          const int32_t other = Pick(sheets);
          const std::string there =
              other == s ? "" : Narrow(names[static_cast<size_t>(other)]) + "!";
          h.SetFormula(0, &cell, Wide("=N(" + there + read + ")+" + std::to_string(Pick(9))),
                       nullptr);
        }
      }
      for (int32_t r = 0; r < kRows; ++r) {
        if (Pick(3) != 0) continue;
        h.WaitForQueuedChanges();
        const auto value = static_cast<uint32_t>(1 + Pick(500));
        h.SetRowProperty(0, {s, kPropertyKind, r}, &value);
      }
    }
    h.WaitForQueuedChanges();
  }

  // The target as before the deletion with the attribute and row property set since; the
  // formulas of other sheets that read it as before the deletion.
  void Compare(Document expected, const std::u16string& target, const Document& beforeDeletion,
               int32_t attributeSheet, const std::string& attributeCell, int32_t propertyRow) {
    EXPECT_EQ(Failures(), 0) << "the undo failed";
    Document now = Show(H());
    SheetLines& onTarget = now[target];
    if (!attributeCell.empty()) {
      // (Named attributes stay at their sheet numbers, which a sheet deleted since may end.)
      const std::vector<std::u16string> sheets = SheetNames(H());
      if (static_cast<size_t>(attributeSheet) < sheets.size()) {
        const std::string shown = now[sheets[static_cast<size_t>(attributeSheet)]][attributeCell];
        EXPECT_NE(shown.find(" @Since=x"), std::string::npos)
            << "the attribute set since at " << attributeCell;
      }
      // Compared there; the rest of each sheet without it.
      for (Document* d : {&now, &expected}) {
        for (auto& [name, lines] : *d) {
          const auto it = lines.find(attributeCell);
          if (it == lines.end()) continue;
          const size_t at = it->second.find(" @Since=x");
          if (at != std::string::npos) it->second.erase(at, 9);
          if (it->second.empty()) lines.erase(it);
        }
      }
    }
    if (propertyRow >= 0) {
      const std::string key = "row " + std::to_string(propertyRow);
      EXPECT_EQ(onTarget[key], "900") << "the row property set since";
      const SheetLines& was = beforeDeletion.at(target);
      if (was.contains(key)) {
        onTarget[key] = was.at(key);
      } else {
        onTarget.erase(key);
      }
    }
    if (withoutTargetRows_) {
      for (Document* d : {&now, &expected})
        std::erase_if((*d)[target],
                      [](const auto& line) { return line.first.starts_with("row "); });
    }
    // The target's formulas that read a sheet deleted since read nothing.
    const std::vector<std::u16string> names = SheetNames(H());
    for (auto& [key, shown] : expected[target]) {
      static const std::regex kReads(R"(([A-Za-z0-9]+)!)");
      for (std::sregex_iterator it(shown.begin(), shown.end(), kReads), end; it != end; ++it) {
        if (std::find(names.begin(), names.end(), Wide((*it)[1].str())) != names.end()) continue;
        shown = " text #REF! f =#REF!";
        break;
      }
    }
    // Formulas reading the target show what they showed before the deletion.
    const std::string reads = Narrow(target) + "!";
    for (auto& [name, lines] : expected) {
      if (name == target || !beforeDeletion.contains(name)) continue;
      for (auto& [key, shown] : lines) {
        const auto was = beforeDeletion.at(name).find(key);
        if (was != beforeDeletion.at(name).end() && was->second.find(reads) != std::string::npos)
          shown = was->second;
      }
    }
    for (const auto& [name, lines] : expected) {
      EXPECT_EQ(Text(now[name]), Text(lines)) << "sheet " << Narrow(name);
    }
    EXPECT_EQ(now.size(), expected.size());
  }

  std::mt19937 random_;
  TestEngine e_;
  NoticeLog notices_;
  bool trace_ = false;
  bool otherActions_ = false;
  bool withoutTargetRows_ = false;
  int32_t fresh_ = 0;
};

// The sanitizers run many times slower: fewer seeds there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kSequences = 6;
#else
constexpr uint32_t kSequences = 24;
#endif

void RunSequences(bool otherActions, uint32_t count) {
  const std::vector<uint32_t> seeds = testing::SeedList("HOST_SHEETS_SEEDS", count);
  for (uint32_t seed : seeds) {
    Sequence sequence(seed, otherActions);
    sequence.Run();
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << ":\n" << sequence.trace;
      return;
    }
  }
}

TEST(HostSessionSheets, DeletionUndoneAfterSheetChanges) { RunSequences(false, kSequences); }

// The same around the undo of a clear, a paste or a snapshot.
TEST(HostSessionSheets, ClearPasteSnapshotUndoneAfterSheetChanges) {
  RunSequences(true, kSequences / 2);
}

}  // namespace
}  // namespace sheet::data_handler::host_session_sheets
