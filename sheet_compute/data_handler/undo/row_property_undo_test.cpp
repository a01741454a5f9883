// Row properties come back with the lines an undo puts back: the undo of a sheet's deletion gives
// the sheet its row-property kinds and records again, as the undo of deleted rows and of cells
// shifted up gives back theirs. A full write after the undo stores them, and a journal replayed
// over the stored document gives them back as the host has them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sheet/action_test_support.h"
#include "sheet/committed_copy.h"
#include "sheet/engine_test_support.h"
#include "storage/backing/memory_backing_storage.h"

namespace sheet::data_handler::row_property_undo {
namespace {

using base::NoError;
using storage::CMemoryBackingStorage;
using storage::EStorageStream;
using testing::TestEngine;

constexpr int32_t kKind = 0;

int32_t SheetNamed(CDataHandler& h, const std::u16string& name) {
  int32_t sheet = -1;
  h.GetSheetIndex(1, name, &sheet);
  return sheet;
}

// Beta's row properties of rows 1-8 and its A1:B4, or "no Beta".
std::string Beta(CDataHandler& h) {
  h.WaitForQueuedChanges();
  auto guard = h.GetConsistentAccessGuard();
  const int32_t beta = SheetNamed(h, u"Beta");
  if (beta < 0) return "no Beta";
  std::string out = "rows";
  for (int32_t row = 0; row < 8; ++row) {
    uint32_t value = 0;
    const EErrorValue s = h.GetRowProperty(0, {beta, kKind, row}, &value);
    out += " " + (s == NoError ? std::to_string(value) : "-");
  }
  out += "; cells";
  for (int32_t row = 0; row < 4; ++row) {
    for (int32_t column = 0; column < 2; ++column) {
      const CellAddress cell{beta, column, row};
      double value = 0;
      out += h.GetNumber(1, &cell, &value) == NoError ? " " + std::to_string(int(value)) : " -";
    }
  }
  return out;
}

// Alpha, Beta and Gamma hold A1:E6; Beta declares a 4-byte row property with rows 1-3 set to 51,
// 52, 53. Written in full and committed.
class StoredThreeSheets {
 public:
  StoredThreeSheets() {
    CDataHandler& h = H();
    h.GetMemoryHandler()->Storage().SetStorage(storage_);
    const char16_t* names[] = {u"Alpha", u"Beta", u"Gamma"};
    for (int32_t s = 0; s < 3; ++s) {
      h.SetSheetName(0, s, names[s], nullptr);
      for (int32_t row = 0; row < 6; ++row)
        for (int32_t column = 0; column < 5; ++column)
          engine_.Number({s, column, row}, 100 * (s + 1) + 10 * column + row);
    }
    h.WaitForQueuedChanges();
    EXPECT_EQ(h.DefineRowProperty(0, 1, kKind, 4), NoError);
    for (int32_t row = 0; row < 3; ++row) {
      const uint32_t value = 51 + row;
      EXPECT_EQ(h.SetRowProperty(0, {1, kKind, row}, &value), NoError);
    }
    FullWrite();
  }

  CDataHandler& H() { return *engine_.handler; }

  void FullWrite() {
    H().WaitForQueuedChanges();
    ASSERT_EQ(H().Save(0), NoError);
    ASSERT_TRUE(storage_->Commit());
    ASSERT_EQ(H().SaveChanges(true), NoError);
  }

  // The committed streams as a fresh process finds them, loaded (or with the journal replayed).
  std::unique_ptr<TestEngine> Fresh(bool replay) {
    H().GetMemoryHandler()->Storage().WriterPass();
    auto found = testing::CommittedCopy(*storage_);
    auto fresh = std::make_unique<TestEngine>(true, 0);
    fresh->handler->GetMemoryHandler()->Storage().SetStorage(found);
    if (replay) {
      std::string reason;
      EXPECT_EQ(fresh->handler->ReplayActionJournal(&reason), NoError) << reason;
    } else {
      EXPECT_EQ(fresh->handler->Load(), NoError);
    }
    return fresh;
  }

 private:
  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  TestEngine engine_{true, 3};
};

using MakeAction = std::function<EErrorValue(CDataHandler&, ActionHolder*)>;

TEST(RowPropertyUndoTest, AnUndoGivesBackTheRowPropertiesOfTheLinesItPutsBack) {
  const MakeAction deleteBeta = [](CDataHandler& h, ActionHolder* a) {
    return h.DeleteSheets(0, 1, 1, a);
  };
  const MakeAction deleteBetaGamma = [](CDataHandler& h, ActionHolder* a) {
    return h.DeleteSheets(0, 1, 2, a);
  };
  const MakeAction deleteRows = [](CDataHandler& h, ActionHolder* a) {
    return h.DeleteCells(0, kShiftDown, {1, 0, 0, -1, 3}, a);
  };
  const MakeAction deleteRowsAround = [](CDataHandler& h, ActionHolder* a) {
    return h.DeleteCells(0, kShiftDown, {1, 0, 1, -1, 4}, a);
  };
  const MakeAction deleteBlockUp = [](CDataHandler& h, ActionHolder* a) {
    return h.DeleteCells(0, kShiftDown, {1, 0, 0, 2, 2}, a);
  };
  const std::function<void(CDataHandler&)> none = [](CDataHandler&) {};
  const std::function<void(CDataHandler&)> sheetInFront = [](CDataHandler& h) {
    h.InsertSheets(0, 0, 1, nullptr);
  };
  struct Case {
    const char* name;
    MakeAction make;
    // Steps after the action is made: 'd' Do, 'u' Undo, 'w' a full write, 's' the sheet change.
    const char* steps;
    std::function<void(CDataHandler&)> sheetChange;
    bool replayed = true;  // whether a replay can give the host's row properties back
  };
  const std::vector<Case> cases = {
      {"Beta deleted, undone", deleteBeta, "du", none},
      {"Beta and Gamma deleted, undone", deleteBetaGamma, "du", none},
      {"Beta deleted, a sheet inserted in front, undone", deleteBeta, "dsu", sheetInFront},
      {"Beta deleted, undone, redone, undone", deleteBeta, "dudu", none},
      // The journal holds no record of the action then, and what such an undo left cannot carry
      // row properties: a replay brings the sheet back without them.
      {"Beta deleted, undone, written, redone, undone", deleteBeta, "duwdu", none, false},
      {"Beta deleted, written, undone", deleteBeta, "dwu", none, false},
      {"rows 1-3 of Beta deleted, undone", deleteRows, "du", none},
      {"rows 2-5 of Beta deleted, undone", deleteRowsAround, "du", none},
      {"A1:B2 of Beta deleted up, undone", deleteBlockUp, "du", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredThreeSheets doc;
    CDataHandler& h = doc.H();
    const std::string before = Beta(h);
    ASSERT_EQ(before, "rows 51 52 53 0 0 0 0 0; cells 200 210 201 211 202 212 203 213");
    ActionHolder action;
    ASSERT_EQ(c.make(h, &action), base::ActionPending);
    for (const char* step = c.steps; *step != 0; ++step) {
      switch (*step) {
        case 'd':
          ASSERT_EQ(action->Do(), NoError);
          break;
        case 'u':
          ASSERT_EQ(action->Undo(), NoError);
          break;
        case 'w':
          doc.FullWrite();
          break;
        default:
          c.sheetChange(h);
          break;
      }
      h.WaitForQueuedChanges();
    }
    EXPECT_EQ(Beta(h), before);
    if (c.replayed) {
      EXPECT_EQ(Beta(*doc.Fresh(true)->handler), before) << "replayed";
    }
    doc.FullWrite();
    EXPECT_EQ(Beta(*doc.Fresh(false)->handler), before) << "written in full and loaded";
  }
}

// A sheet that holds row properties and no cell gets them back too.
TEST(RowPropertyUndoTest, ASheetHoldingOnlyRowPropertiesGetsThemBack) {
  StoredThreeSheets doc;
  CDataHandler& h = doc.H();
  h.InsertSheets(0, 3, 1, nullptr);
  h.SetSheetName(0, 3, u"Delta", nullptr);
  h.WaitForQueuedChanges();
  ASSERT_EQ(h.DefineRowProperty(0, 3, kKind, 4), NoError);
  const uint32_t value = 77;
  ASSERT_EQ(h.SetRowProperty(0, {3, kKind, 4}, &value), NoError);
  const auto delta = [](CDataHandler& d) {
    d.WaitForQueuedChanges();
    const int32_t sheet = SheetNamed(d, u"Delta");
    uint32_t read = 0;
    const EErrorValue s = d.GetRowProperty(0, {sheet, kKind, 4}, &read);
    return sheet < 0 ? std::string("no Delta") : s == NoError ? std::to_string(read) : "-";
  };
  ActionHolder action;
  ASSERT_EQ(h.DeleteSheets(0, 3, 1, &action), base::ActionPending);
  ASSERT_EQ(action->Do(), NoError);
  EXPECT_EQ(delta(h), "no Delta");
  ASSERT_EQ(action->Undo(), NoError);
  EXPECT_EQ(delta(h), "77");
  doc.FullWrite();
  EXPECT_EQ(delta(*doc.Fresh(false)->handler), "77");
}

}  // namespace
}  // namespace sheet::data_handler::row_property_undo
