// A load replaces the document while the host still holds things of the old one: undoable
// actions with their backups, selection backups, selected-data views and the clipboard. They are
// detached at the load: none of them touches the loaded document, and releasing them later frees
// nothing of it (the sanitizer build catches a use after free here).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data_handler/paste/selected_data_view.h"
#include "sheet/engine_test_support.h"
#include "storage/backing/memory_backing_storage.h"

namespace sheet::data_handler::testing {
namespace {

using base::NoError;
using base::NoTarget;
using storage::CMemoryBackingStorage;

class LoadDetachesHoldersTest : public ::testing::Test {
 protected:
  LoadDetachesHoldersTest() {
    engine_.handler->GetMemoryHandler()->Storage().SetStorage(storage_);
    CDataHandler& h = *engine_.handler;
    engine_.Text(At("A1"), u"stored text");
    engine_.Number(At("B1"), 2);
    engine_.Formula(At("C1"), u"=B1*3");
    RefPtr<ISelection> selection;
    EXPECT_EQ(h.CreateSelection(1, &selection), NoError);
    selection->SetRange(0, {0, 0, 0, 2, 2}, nullptr);  // A1:B2, selection 1
    EXPECT_EQ(engine_.Show(At("C1")), "6");
    EXPECT_EQ(h.Save(0), NoError);
    EXPECT_TRUE(storage_->Commit());
    EXPECT_EQ(h.SaveChanges(true), NoError);
  }

  std::string SelectionOne() {
    RangeList ranges;
    const EErrorValue status = engine_.handler->GetSelectionRanges(1, 1, &ranges);
    std::string out = "status " + std::to_string(status);
    for (const CellRange& r : ranges)
      out += " " + std::to_string(r.column) + "," + std::to_string(r.row) + "," +
             std::to_string(r.columnCount) + "," + std::to_string(r.rowCount);
    return out;
  }

  // The stored document as a load must leave it, whatever the holders do afterwards.
  void ExpectStoredDocument() {
    EXPECT_EQ(engine_.Show(At("A1")), "stored text");
    EXPECT_EQ(engine_.Show(At("B1")), "2");
    EXPECT_EQ(engine_.Show(At("C1")), "6");
    EXPECT_EQ(SelectionOne(), "status " + std::to_string(NoError) + " 0,0,2,2");
  }

  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  TestEngine engine_;
};

// Each undoable action that keeps a backup of the document, done before the load: its Undo
// answers NoTarget afterwards and its release changes nothing.
TEST_F(LoadDetachesHoldersTest, ActionsDoneBeforeALoadNeitherUndoNorFreeIntoTheLoadedDocument) {
  struct Case {
    const char* name;
    std::function<EErrorValue(CDataHandler&, ActionHolder*)> build;
  };
  const Case cases[] = {
      {"clear", [](CDataHandler& h, ActionHolder* a) { return h.ClearCells(0, {0, 0, 0, 1, 1}, a); }},
      {"delete rows",
       [](CDataHandler& h, ActionHolder* a) { return h.DeleteCells(0, 1, {0, 0, 9, -1, 1}, a); }},
      {"insert block",
       [](CDataHandler& h, ActionHolder* a) { return h.InsertCells(0, 1, {0, 0, 0, 1, 1}, a); }},
      {"delete sheet", [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 0, 1, a); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionHolder action;
    ASSERT_EQ(c.build(*engine_.handler, &action), base::ActionPending);
    ASSERT_EQ(action->Do(), NoError);
    engine_.Show(At("A1"));  // applied and backed up
    ASSERT_EQ(engine_.handler->Load(), NoError);
    ExpectStoredDocument();
    EXPECT_EQ(action->Undo(), NoTarget);
    EXPECT_EQ(action->Do(), NoTarget);
    action.reset();
    ExpectStoredDocument();
  }
}

TEST_F(LoadDetachesHoldersTest, TheClipboardOfTheOldDocumentPastesNothing) {
  ASSERT_EQ(engine_.handler->CopyCells(1, {0, 0, 0, 2, 1}), NoError);
  ASSERT_EQ(engine_.handler->Load(), NoError);
  const CellAddress target = At("A5");
  EXPECT_EQ(engine_.handler->PasteCells(0, target, nullptr), NoTarget);
  EXPECT_EQ(engine_.Show(target), "");
  ExpectStoredDocument();
}

TEST_F(LoadDetachesHoldersTest, AViewKeepsItsSnapshotAndPastesNothingAfterALoad) {
  RefPtr<IOVMSpreadsheetData> view;
  const CellRange range{0, 0, 0, 3, 1};
  ASSERT_EQ(engine_.handler->CreateSelectedDataObject(1, &range, &view, true), NoError);
  engine_.Text(At("A1"), u"changed");
  ASSERT_EQ(engine_.handler->Load(), NoError);
  // The loaded document's strings and formula entries reuse the old ids: the view shows its own.
  engine_.Text(At("A2"), u"new text");
  base::OVMString text;
  ASSERT_EQ(view->GetDisplayText(0, At("A1"), &text), platform::S_OK);
  EXPECT_EQ(text.ToWString(), u"stored text");
  ASSERT_EQ(view->GetDisplayText(0, At("C1"), &text), platform::S_OK);
  EXPECT_EQ(text.ToWString(), u"6");
  EXPECT_EQ(engine_.handler->PasteDataObject(0, At("A5"), view.get(), nullptr), NoTarget);
  view.reset();
  ExpectStoredDocument();
  EXPECT_EQ(engine_.Show(At("A2")), "new text");
}

// The selection backup of a deletion released after the load must not release the loaded
// document's area set by its id.
TEST_F(LoadDetachesHoldersTest, ASelectionBackupReleasedAfterALoadLeavesTheSelectionsAlone) {
  ActionHolder action;
  ASSERT_EQ(engine_.handler->DeleteCells(0, 1, {0, 0, 9, -1, 1}, &action), base::ActionPending);
  ASSERT_EQ(action->Do(), NoError);
  ExpectStoredDocument();
  ASSERT_EQ(engine_.handler->Load(), NoError);
  action.reset();
  ExpectStoredDocument();
  // The set is still held: a new selection over other ranges does not take its id.
  RefPtr<ISelection> other;
  ASSERT_EQ(engine_.handler->CreateSelection(1, &other), NoError);
  other->SetRange(0, {0, 5, 5, 1, 1}, nullptr);
  engine_.Show(At("A1"));
  ExpectStoredDocument();
}

}  // namespace
}  // namespace sheet::data_handler::testing
