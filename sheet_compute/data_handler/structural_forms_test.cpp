// A structural edit made plainly and the same edit made by an undoable action change the document
// alike, whatever else the sheet holds: the results and formula texts after the edit, after a
// save and reload, and after the action's journal record is replayed onto the stored content.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data_handler/changes/change_request.h"
#include "data_handler/undo/journal_records.h"
#include "sheet/action_test_support.h"
#include "sheet/engine_test_support.h"
#include "storage/backing/memory_backing_storage.h"
#include "storage/common/stored_objects.h"

namespace sheet::data_handler::testing {
namespace {

using base::NoError;
using storage::CMemoryBackingStorage;

// What else the sheet holds, away from the edit's own cells.
enum class Extra { None, UnrelatedCell, EmptiedBlock };

const char* ExtraName(Extra extra) {
  switch (extra) {
    case Extra::None:
      return "nothing else";
    case Extra::UnrelatedCell:
      return "an unrelated cell at H150";
    case Extra::EmptiedBlock:
      return "a block emptied at H1600";
  }
  return "";
}

// One edit: the cells it starts from, the edit itself (plain with a null holder, or handing its
// action back), and what the formula cells read afterwards: "A3" -> {text, shown result}.
struct FormCase {
  const char* name;
  std::map<std::string, double> numbers;
  std::map<std::string, std::u16string> formulas;
  std::function<EErrorValue(CDataHandler&, ActionHolder*)> edit;
  std::map<std::string, std::pair<std::string, std::string>> after;
  std::vector<int32_t> rows;  // rows beyond the first 16 the comparison reads
  bool resolves = true;       // a deletion: its rows are resolved against the used rows
};

std::function<EErrorValue(CDataHandler&, ActionHolder*)> Delete(int32_t mode, CellRange range) {
  return
      [=](CDataHandler& h, ActionHolder* action) { return h.DeleteCells(0, mode, range, action); };
}

std::function<EErrorValue(CDataHandler&, ActionHolder*)> Insert(int32_t mode, CellRange range) {
  return
      [=](CDataHandler& h, ActionHolder* action) { return h.InsertCells(0, mode, range, action); };
}

std::vector<FormCase> FormCases() {
  return {
      {"block A1:A100 deleted, shifting left, a reference below it",
       {{"A1", 1}, {"B1", 2}},
       {{"D3", u"=B200+B1"}},
       Delete(kShiftRight, {0, 0, 0, 1, 100}),
       {{"C3", {"=B200+A1", "2"}}},
       {199}},
      {"block B2:C3 deleted, shifting left: references inside, beside and below",
       {{"A2", 1}, {"B2", 2}, {"D2", 4}, {"E3", 5}, {"B5", 6}},
       {{"G1", u"=B2+D2"}, {"G2", u"=E3+A2"}, {"G3", u"=B5+D5"}, {"G4", u"=SUM(B2:E2)"}},
       Delete(kShiftRight, {0, 1, 1, 2, 2}),
       {{"G1", {"=#REF!", "#REF!"}},
        {"E2", {"=C3+A2", "6"}},
        {"E3", {"=B5+D5", "6"}},
        {"G4", {"=SUM(B2:C2)", "4"}}},
       {}},
      {"block B2:B3 deleted, shifting up: references inside, beside and below",
       {{"B2", 2}, {"B4", 4}, {"C4", 5}, {"B200", 7}},
       {{"E1", u"=B2"}, {"E2", u"=B4+C4"}, {"E3", u"=B200"}},
       Delete(kShiftDown, {0, 1, 1, 1, 2}),
       {{"E1", {"=#REF!", "#REF!"}}, {"E2", {"=B2+C4", "9"}}, {"E3", {"=B198", "7"}}},
       {197, 199}},
      {"whole column A deleted: references below the used rows follow",
       {{"A1", 1}, {"B1", 2}},
       {{"D3", u"=B200+B1"}, {"D4", u"=SUM(A1:B8)"}},
       Delete(kShiftRight, {0, 0, 0, 1, -1}),
       {{"C3", {"=A200+A1", "2"}}, {"C4", {"=SUM(A1:A8)", "2"}}},
       {199}},
      {"whole column B deleted below an emptied block",
       {{"A1", 1}},
       {{"A2", u"=B2237+1"}, {"A3", u"=D2237+1"}},
       Delete(kShiftRight, {0, 1, 0, 1, -1}),
       {{"A2", {"=#REF!", "#REF!"}}, {"A3", {"=C2237+1", "1"}}},
       {2236}},
      {"rows 1496-2195 deleted past the last used row 1840",
       {{"A1840", 3}},
       {{"B1", u"=D1918+1"}},
       Delete(kShiftDown, {0, 0, 1495, -1, 700}),
       {{"B1", {"=D1573+1", "1"}}},
       {1572, 1839, 1917}},
      {"rows 6-7 deleted: references inside and below",
       {{"A6", 6}, {"A9", 9}},
       {{"C1", u"=A6"}, {"C2", u"=A9+A300"}},
       Delete(kShiftDown, {0, 0, 5, -1, 2}),
       {{"C1", {"=#REF!", "#REF!"}}, {"C2", {"=A7+A298", "9"}}},
       {297, 299}},
      {"rows 3-4 inserted: references below move",
       {{"A5", 5}},
       {{"C1", u"=A5+A300"}},
       Insert(kShiftDown, {0, 0, 2, -1, 2}),
       {{"C1", {"=A7+A302", "5"}}},
       {301},
       false},
      {"rows 20-21 inserted below the used rows: references below move, and back on undo",
       {{"A5", 5}},
       {{"C1", u"=A5+A300"}},
       Insert(kShiftDown, {0, 0, 19, -1, 2}),
       {{"C1", {"=A5+A302", "5"}}},
       {301},
       false},
      {"column B inserted: references right of it move, also below the used rows",
       {{"C1", 3}},
       {{"A2", u"=C1+C500"}},
       Insert(kShiftRight, {0, 1, 0, 1, -1}),
       {{"A2", {"=D1+D500", "3"}}},
       {499},
       false},
      {"block B2:B3 inserted, shifting right: references beside and below stay",
       {{"B2", 2}, {"B5", 5}},
       {{"E1", u"=B2+B5+B300"}},
       Insert(kShiftRight, {0, 1, 1, 1, 2}),
       {{"E1", {"=C2+B5+B300", "7"}}},
       {299},
       false},
      {"block A2:B2 inserted, shifting down: references inside move, beside stay",
       {{"A2", 2}, {"C2", 3}},
       {{"E1", u"=A2+C2+A300"}},
       Insert(kShiftDown, {0, 0, 1, 2, 1}),
       {{"E1", {"=A3+C2+A301", "5"}}},
       {300},
       false},
  };
}

// The results and formula texts of the first columns, rows 0-15 and the case's rows.
std::string CellsOf(CDataHandler& h, const std::vector<int32_t>& extraRows) {
  auto guard = h.GetConsistentAccessGuard();
  std::set<int32_t> rows(extraRows.begin(), extraRows.end());
  for (int32_t r = 0; r < 16; ++r) rows.insert(r);
  rows.insert({149, 1599});
  std::ostringstream out;
  for (const int32_t r : rows) {
    for (int32_t c = 0; c < 9; ++c) {
      const CellAddress cell{0, c, r};
      int32_t kind = 0;
      const EErrorValue status = h.GetValueType(0, &cell, &kind);
      std::string shown;
      if (status == base::CellHoldsError || (status == NoError && kind == 1)) {
        std::u16string text;
        h.GetText(0, &cell, &text);
        shown = Narrow(text);
      } else if (status == NoError) {
        double d = 0;
        h.GetNumber(0, &cell, &d);
        shown = std::to_string(d);
      }
      bool hasFormula = false;
      h.HasFormula(0, &cell, &hasFormula);
      std::u16string formula;
      if (hasFormula) h.GetFormula(0, &cell, &formula);
      if (shown.empty() && !hasFormula) continue;
      out << c << ':' << r << ' ' << shown << ' ' << Narrow(formula) << '\n';
    }
  }
  return out.str();
}

class StructuralFormsTest : public ::testing::Test {
 protected:
  std::unique_ptr<TestEngine> Engine() {
    auto engine = std::make_unique<TestEngine>(true, 0);
    engine->handler->GetMemoryHandler()->Storage().SetStorage(storage_);
    return engine;
  }
  void SaveInFull(TestEngine& engine) {
    ASSERT_EQ(engine.handler->Save(0), NoError);
    ASSERT_TRUE(storage_->Commit());
    ASSERT_EQ(engine.handler->SaveChanges(true), NoError);
  }
  // The engine that reads what the sessions store, one for the whole test: each read loads the
  // stored content afresh.
  CDataHandler& Reader() {
    if (!reader_) reader_ = Engine();
    return *reader_->handler;
  }

  // The case's cells and the extra, stored in full.
  std::unique_ptr<TestEngine> StoredStart(const FormCase& c, Extra extra) {
    auto engine = Engine();
    engine->handler->InsertSheets(0, 0, 1, nullptr);
    for (const auto& [cell, value] : c.numbers) engine->Number(At(cell.c_str()), value);
    for (const auto& [cell, text] : c.formulas) engine->Formula(At(cell.c_str()), text);
    if (extra == Extra::UnrelatedCell) engine->Formula(At("H150"), u"=1");
    if (extra == Extra::EmptiedBlock) {
      engine->Number(At("H1600"), 1);
      engine->handler->WaitForQueuedChanges();
      engine->handler->ClearCells(0, {0, 7, 1599, 1, 1}, nullptr);
    }
    SaveInFull(*engine);
    return engine;
  }

  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  std::unique_ptr<TestEngine> reader_;
};

TEST_F(StructuralFormsTest, PlainAndActionFormsChangeTheDocumentAlike) {
  for (const FormCase& c : FormCases()) {
    for (const Extra extra : {Extra::None, Extra::UnrelatedCell, Extra::EmptiedBlock}) {
      // An insertion resolves nothing against the used rows: its action is the plain request.
      if (!c.resolves && extra != Extra::None) continue;
      std::string plainCells;
      for (const bool action : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", " + ExtraName(extra) +
                     (action ? ", by an action" : ", plain"));
        auto engine = StoredStart(c, extra);
        CDataHandler& h = *engine->handler;
        const std::string before = CellsOf(h, c.rows);
        ActionHolder undoable;
        if (action) {
          ASSERT_EQ(c.edit(h, &undoable), base::ActionPending);
          ASSERT_EQ(undoable->Do(), NoError);
        } else {
          ASSERT_EQ(c.edit(h, nullptr), NoError);
        }
        const std::string after = CellsOf(h, c.rows);
        {
          auto guard = h.GetConsistentAccessGuard();
          for (const auto& [cell, expected] : c.after) {
            const CellAddress a = At(cell.c_str());
            std::u16string text;
            h.GetFormula(0, &a, &text);
            EXPECT_EQ(Narrow(text), expected.first) << cell;
            EXPECT_EQ(engine->ShowHeld(a), expected.second) << cell;
          }
        }
        // Another engine reads the stored content: the action's journal record replayed onto it,
        // and then what a full write of the edited document stored.
        if (!action) {
          plainCells = after;
        } else {
          EXPECT_EQ(after, plainCells);
          h.GetMemoryHandler()->Storage().WriterPass();
          std::string reason;
          ASSERT_EQ(Reader().ReplayActionJournal(&reason), NoError) << reason;
          EXPECT_EQ(CellsOf(Reader(), c.rows), after) << "replayed";
          // Undone and done again.
          ASSERT_EQ(undoable->Undo(), NoError);
          EXPECT_EQ(CellsOf(h, c.rows), before) << "undone";
          ASSERT_EQ(undoable->Do(), NoError);
          EXPECT_EQ(CellsOf(h, c.rows), after) << "done again";
        }
        SaveInFull(*engine);
        ASSERT_EQ(Reader().Load(), NoError);
        EXPECT_EQ(CellsOf(Reader(), c.rows), after) << "saved and reloaded";
      }
    }
  }
}

// A deletion record stored by a build whose records did not say whether their columns were whole
// replays as that build applied it: columns from row 0 to the last used row or beyond as whole
// columns, shorter ones as a block.
TEST_F(StructuralFormsTest, AStoredDeletionThatDoesNotSayReplaysAsItsBuildTookIt) {
  const struct {
    const char* name;
    int32_t rows;  // column A from row 0; the used rows are 0-2
    const char* text;
  } cases[] = {
      {"down to the last used row", 3, "=A200+A1"},
      {"beyond it", 50, "=A200+A1"},
      {"short of it", 2, "=B200+A1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FormCase start{"", {{"A1", 1}, {"B1", 2}, {"A3", 3}}, {{"D2", u"=B200+B1"}}, {}, {}, {}};
    auto engine = StoredStart(start, Extra::None);
    const journal::DeleteCellsRecord record{
        0, kShiftRight, {{0, 0, 0, 1, c.rows}}, 0, EDeletedRows::Unstated};
    const std::vector<uint8_t> bytes = journal::EncodeJournalRecord(record);
    RefPtr<storage::IActionData> data = base::MakeRef<storage::CActionData>();
    data->Append(static_cast<int32_t>(bytes.size()), bytes.data());
    storage::CMemoryHandler& memory = *engine->handler->GetMemoryHandler();
    memory.Journal().QueueActionData(data);
    memory.Storage().WriterPass();
    std::string reason;
    ASSERT_EQ(Reader().ReplayActionJournal(&reason), NoError) << reason;
    auto guard = Reader().GetConsistentAccessGuard();
    const CellAddress moved = At("C2");
    std::u16string text;
    Reader().GetFormula(0, &moved, &text);
    EXPECT_EQ(Narrow(text), c.text);
  }
}

}  // namespace
}  // namespace sheet::data_handler::testing
