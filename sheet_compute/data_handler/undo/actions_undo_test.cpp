// Undo gives back everything its change overwrote: writes queued just before the action, the
// value a formula replaced, and formulas elsewhere that read what a deletion removed.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sheet/action_test_support.h"
#include "storage/backing/memory_backing_storage.h"

namespace sheet::data_handler {
namespace {

using testing::ActionCell;
using testing::ActionDocument;
using testing::At;

using MakeAction = std::function<EErrorValue(CDataHandler&, ActionHolder*)>;

// Writes queued without an action right before a structural action over their cells: the
// action's backup takes them, so its undo brings them back as they were written.
struct QueuedWriteCase {
  const char* name;
  std::function<void(CDataHandler&)> write;  // queued, not waited for
  MakeAction make;
};

void PrintTo(const QueuedWriteCase& c, std::ostream* out) { *out << c.name; }

const QueuedWriteCase kQueuedWrites[] = {
    {"new formula, sheet deleted",
     [](CDataHandler& h) { h.SetFormula(0, ActionCell("C3", 1), u"=A1+1", nullptr); },
     [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 1, 1, a); }},
    {"formula rewritten, sheet deleted",
     [](CDataHandler& h) { h.SetFormula(0, ActionCell("A2", 1), u"=A1*3", nullptr); },
     [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 1, 1, a); }},
    {"number and text, sheet deleted",
     [](CDataHandler& h) {
       h.SetNumber(0, ActionCell("A1", 1), 4, nullptr);
       h.SetString(0, ActionCell("B3", 1), u"late", nullptr);
     },
     [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 1, 1, a); }},
    {"formulas on both sheets, both deleted",
     [](CDataHandler& h) {
       h.SetFormula(0, ActionCell("E4"), u"=A1+Beta!A1", nullptr);
       h.SetFormula(0, ActionCell("A2", 1), u"=Alpha!A2*5", nullptr);
     },
     [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 0, 2, a); }},
    {"formula rewritten, its row deleted",
     [](CDataHandler& h) { h.SetFormula(0, ActionCell("A3"), u"=A1*7", nullptr); },
     [](CDataHandler& h, ActionHolder* a) {
       return h.DeleteCells(0, 1, {0, 0, 2, -1, 1}, a);
     }},
    {"new formula, its column deleted",
     [](CDataHandler& h) { h.SetFormula(0, ActionCell("E2"), u"=A1+A2", nullptr); },
     [](CDataHandler& h, ActionHolder* a) {
       return h.DeleteCells(0, 0, {0, 4, 0, 1, -1}, a);
     }},
    {"formula rewritten, its cells cleared",
     [](CDataHandler& h) { h.SetFormula(0, ActionCell("A3"), u"=A2-A1", nullptr); },
     [](CDataHandler& h, ActionHolder* a) {
       return h.ClearCells(0, {0, 0, 0, 4, 3}, a);
     }},
    {"new formula, pasted over",
     [](CDataHandler& h) { h.SetFormula(0, ActionCell("F6"), u"=A1*2", nullptr); },
     [](CDataHandler& h, ActionHolder* a) {
       h.CopyCells(0, {0, 0, 0, 2, 3});
       return h.PasteCells(0, At("E5"), a);
     }},
};

class QueuedWriteBeforeAction : public ::testing::TestWithParam<std::tuple<QueuedWriteCase, bool>> {
};

TEST_P(QueuedWriteBeforeAction, UndoBringsTheWriteBack) {
  const auto& [c, worker] = GetParam();
  // The twin applies the write before anything else happens: what the undo must bring back.
  ActionDocument d(worker), twin(worker);
  c.write(*twin.e.handler);
  twin.e.handler->WaitForQueuedChanges();
  const std::string written = twin.State();

  ActionHolder action;
  ASSERT_EQ(c.make(*d.e.handler, &action), base::ActionPending);
  // Held, the worker applies the write and the action's change one after the other: nothing
  // the write queues for calculation is computed in between.
  d.e.handler->HoldRecalculation(true);
  c.write(*d.e.handler);
  ASSERT_EQ(action->Do(), base::NoError);
  d.e.handler->HoldRecalculation(false);
  ASSERT_EQ(action->Undo(), base::NoError);
  EXPECT_EQ(d.State(), written);
  // Done and undone again, from the first backup.
  ASSERT_EQ(action->Do(), base::NoError);
  ASSERT_EQ(action->Undo(), base::NoError);
  EXPECT_EQ(d.State(), written);
}

INSTANTIATE_TEST_SUITE_P(Actions, QueuedWriteBeforeAction,
                         ::testing::Combine(::testing::ValuesIn(kQueuedWrites), ::testing::Bool()),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name + (std::get<1>(info.param) ? "_Worker" : "_Inline");
                         });

// A formula written with an action over a cell that held a value: the undo writes that value
// back, of its kind, and a save after the undo stores it.
TEST(ActionKinds, FormulaOverAValueUndoWritesTheValueBack) {
  struct Case {
    const char* name;
    std::function<void(CDataHandler&)> before;  // what the cell F2 holds
    const char* shown;                          // F2's line of the document state ("" for none)
  };
  const Case cases[] = {
      {"text", [](CDataHandler& h) { h.SetString(0, ActionCell("F2"), u"words", nullptr); },
       "text words"},
      {"number", [](CDataHandler& h) { h.SetNumber(0, ActionCell("F2"), 2.5, nullptr); },
       "num3 2.5"},
      {"integer", [](CDataHandler& h) { h.SetInteger64(0, ActionCell("F2"), -41, nullptr); },
       "int -41"},
      {"date", [](CDataHandler& h) { h.SetNumberKind(0, ActionCell("F2"), 45000, 4, nullptr); },
       "num4 45000"},
      {"time", [](CDataHandler& h) { h.SetNumberKind(0, ActionCell("F2"), 0.25, 6, nullptr); },
       "num6 0.25"},
      {"nothing", [](CDataHandler&) {}, ""},
      {"a formula", [](CDataHandler& h) { h.SetFormula(0, ActionCell("F2"), u"=B2*2", nullptr); },
       "num3 14 f =B2*2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionDocument d;
    CDataHandler& h = *d.e.handler;
    auto storage = base::MakeRef<storage::CMemoryBackingStorage>();
    h.GetMemoryHandler()->Storage().SetStorage(storage);
    c.before(h);
    const std::string before = d.State();
    const size_t line = before.find("\n0:5:1 ");
    if (*c.shown == '\0') {
      ASSERT_EQ(line, std::string::npos);
    } else {
      ASSERT_NE(line, std::string::npos);
      EXPECT_EQ(before.substr(line + 7, before.find('\n', line + 1) - line - 7), c.shown);
    }
    ActionHolder action;
    ASSERT_EQ(h.SetFormula(0, ActionCell("F2"), u"=A1+A2", &action), base::ActionPending);
    ASSERT_EQ(action->Do(), base::NoError);
    ASSERT_EQ(d.e.Show(At("F2")), "3");
    ASSERT_EQ(action->Undo(), base::NoError);
    EXPECT_EQ(d.State(), before);

    ASSERT_EQ(h.Save(0), base::NoError);
    ASSERT_TRUE(storage->Commit());
    testing::TestEngine loaded(true, 0);
    loaded.handler->GetMemoryHandler()->Storage().SetStorage(storage);
    ASSERT_EQ(loaded.handler->Load(), base::NoError);
    EXPECT_EQ(testing::DocumentState(*loaded.handler), testing::DocumentState(h));
  }
}

// A deletion rewrites the formulas elsewhere that read what it removes (#REF!); its undo gives
// them their texts and values back.
TEST(ActionKinds, DeletionUndoRestoresTheFormulasThatReadTheDeletedCells) {
  struct Case {
    const char* name;
    CellAddress cell;  // back at the same place after the undo
    std::u16string formula;
    const char* value;  // what it shows before the deletion and after the undo
    MakeAction make;
  };
  const Case cases[] = {
      {"two sheets deleted, the third reads one",
       {2, 1, 1},
       u"=Beta!A2+1",
       "21",
       [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 0, 2, a); }},
      {"one sheet deleted, the next reads it",
       {2, 1, 1},
       u"=Alpha!A1+Beta!A1",
       "11",
       [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 1, 1, a); }},
      {"one sheet deleted, the third reads the second",
       {2, 1, 1},
       u"=Beta!A1*2",
       "20",
       [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 0, 1, a); }},
      {"one sheet deleted, it reads a kept one",
       {1, 4, 4},
       u"=Alpha!A1*4",
       "4",
       [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 1, 1, a); }},
      {"rows deleted, another sheet reads them",
       {2, 1, 1},
       u"=Alpha!A1+Alpha!A2",
       "3",
       [](CDataHandler& h, ActionHolder* a) {
         return h.DeleteCells(0, 1, {0, 0, 0, -1, 2}, a);
       }},
      {"a column deleted, another sheet reads it",
       {2, 1, 1},
       u"=SUM(Alpha!A1:A3)*2",
       "12",
       [](CDataHandler& h, ActionHolder* a) {
         return h.DeleteCells(0, 0, {0, 0, 0, 1, -1}, a);
       }},
      {"a block deleted, the same sheet reads it",
       {1, 4, 4},
       u"=A2*3",
       "60",
       [](CDataHandler& h, ActionHolder* a) {
         return h.DeleteCells(0, 1, {1, 0, 0, 1, 2}, a);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionDocument d;
    CDataHandler& h = *d.e.handler;
    h.InsertSheets(0, 2, 1, nullptr);
    h.SetSheetName(0, 2, u"Gamma", nullptr);
    h.SetFormula(0, &c.cell, c.formula, nullptr);
    ASSERT_EQ(d.e.Show(c.cell), c.value);
    const std::string before = d.State();
    ActionHolder action;
    ASSERT_EQ(c.make(h, &action), base::ActionPending);
    ASSERT_EQ(action->Do(), base::NoError);
    ASSERT_NE(d.State(), before);
    ASSERT_EQ(action->Undo(), base::NoError);
    EXPECT_EQ(d.State(), before);
    EXPECT_EQ(d.e.Show(c.cell), c.value);
    ASSERT_EQ(action->Do(), base::NoError);
    ASSERT_EQ(action->Undo(), base::NoError);
    EXPECT_EQ(d.State(), before) << "done and undone again";
    // Linked again: a change of what it reads reaches it.
    h.SetNumber(0, ActionCell("A1"), 100, nullptr);
    h.SetNumber(0, ActionCell("A1", 1), 200, nullptr);
    ActionDocument twin;
    CDataHandler& t = *twin.e.handler;
    t.InsertSheets(0, 2, 1, nullptr);
    t.SetSheetName(0, 2, u"Gamma", nullptr);
    t.SetFormula(0, &c.cell, c.formula, nullptr);
    t.SetNumber(0, ActionCell("A1"), 100, nullptr);
    t.SetNumber(0, ActionCell("A1", 1), 200, nullptr);
    EXPECT_EQ(d.State(), twin.State());
  }
}

}  // namespace
}  // namespace sheet::data_handler
