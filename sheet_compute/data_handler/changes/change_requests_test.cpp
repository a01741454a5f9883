/*
 * Drives change requests through a test engine and checks what they leave in the store, which
 * notices they raise and when a causing action is asked for its backup. A test builds its own
 * engine, with or without a worker thread, prepares cells or selections, and only then attaches a
 * notice log, so that the counted notices come from the requests under test. Changes go in through
 * the apply functions, the handler or the manager. With a worker, results are read through Show or
 * under a consistency guard, because the call that queues a change may return before it is
 * applied.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/xovm.h"
#include "data_handler/changes/apply_changes.h"
#include "platform/variant.h"
#include "sheet/change_test_support.h"
#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::CFakeAction;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::NoticeLog;
using testing::TestEngine;

// Makes a one-cell range from A1 notation, so that request ranges and expected notices can be
// written inline.
CellRange Cell(const char* a1, int32_t sheet = 0) { return CellRange::OfCell(At(a1, sheet)); }

TEST(ChangeRequestTest, SetValueOverAFormulaDropsItsReferencesAndRecalculatesItsReaders) {
  TestEngine e(false);
  auto memory = e.handler->GetMemoryHandler();
  e.Number(At("A1"), 1);
  e.Formula(At("B1"), u"=A1*2");
  e.Formula(At("C1"), u"=B1+1");
  ASSERT_EQ(e.Show(At("C1")), "3");

  // Before this write the chain is 1, 1*2 = 2, 2+1 = 3. The 5 replaces B1's formula, and C1, which
  // still reads B1, becomes 5+1 = 6.
  e.Number(At("B1"), 5);
  EXPECT_EQ(e.Show(At("B1")), "5");
  EXPECT_FALSE(memory->HasFormula(At("B1")));
  EXPECT_EQ(e.Show(At("C1")), "6");

  // Nothing reads A1 any more: writing it evaluates no formula.
  const uint64_t evaluations = e.Manager().EvaluationCount();
  e.Number(At("A1"), 10);
  EXPECT_EQ(e.Show(At("B1")), "5");
  EXPECT_EQ(e.Show(At("C1")), "6");
  // Unchanged values alone would not prove that the reference is gone, since a needless evaluation
  // of C1 would give 6 again. The counter shows that no evaluation took place.
  EXPECT_EQ(e.Manager().EvaluationCount(), evaluations);
}

// Flags bit 2 keeps an unmodified document unmodified; it never clears a modified one.
TEST(ChangeRequestTest, KeepUnmodifiedFlagOfValueAndAttributeRequests) {
  struct Case {
    int32_t flags;
    bool modifiedBefore;
    bool modifiedAfter;
  };
  // Flags 5 has bit 2 set together with bit 0, so the flag has to be tested as a bit and not by
  // comparing the whole value with 4. The third case starts modified and must stay so despite the
  // flag.
  const Case cases[] = {{4, false, false}, {0, false, true}, {4, true, true}, {5, false, false}};
  for (const Case& c : cases) {
    for (bool attribute : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " before " << c.modifiedBefore
                                        << " attribute " << attribute);
      TestEngine e(false);
      e.handler->SetModified(c.modifiedBefore);
      const CellAddress a1 = At("A1");
      if (attribute) {
        ApplyAddAttribute(*e.handler, nullptr, c.flags, {Cell("A1")}, 0, u"CellFormat",
                          base::MakeRef<storage::CAttributeValue>(u"0.00"));
        EXPECT_EQ(e.handler->GetMemoryHandler()->GetCellFormat(a1), u"0.00");
      } else {
        e.handler->SetNumber(c.flags, &a1, 2.5, nullptr);
        EXPECT_EQ(e.Show(a1), "2.5");
      }
      // Starts as the opposite of the expected answer, so that the check fails if IsModified
      // leaves its out parameter unwritten.
      bool modified = !c.modifiedAfter;
      e.handler->IsModified(&modified);
      EXPECT_EQ(modified, c.modifiedAfter);
    }
  }
}

TEST(ChangeRequestTest, AttributesAreAddedAsTextOrBytesAndRemovedWithNotifications) {
  TestEngine e(false);
  auto memory = e.handler->GetMemoryHandler();
  NoticeLog log;
  e.handler->SetChangeCallback(log.Callback());
  // Covers A1:B2 of sheet 0: the checks below find the format at B2 but not at C3.
  const RangeList block{{0, 0, 0, 2, 2}};

  ApplyAddAttribute(*e.handler, nullptr, 0, block, 0, u"CellFormat",
                    base::MakeRef<storage::CAttributeValue>(u"0.00"));
  EXPECT_EQ(memory->GetCellFormat(At("B2")), u"0.00");
  EXPECT_EQ(memory->GetCellFormat(At("C3")), u"General");

  unsigned char bytes[] = {1, 2, 250};
  ApplyAddAttribute(*e.handler, nullptr, 0, block, 0, u"Blob",
                    base::MakeRef<storage::CAttributeValue>(3, bytes, true));
  auto found = memory->QueryAttribute(block, u"Blob");
  ASSERT_EQ(found.size(), 1u);
  auto value = found[0]->GetValue();
  ASSERT_FALSE(value->IsText());
  ASSERT_EQ(value->GetDataSize(), 3);
  EXPECT_TRUE(std::equal(bytes, bytes + 3, value->GetData()));

  // Removal goes by name: the Blob attribute on the very same range has to survive it.
  ApplyRemoveAttribute(*e.handler, nullptr, 0, block, 0, u"CellFormat");
  EXPECT_EQ(memory->GetCellFormat(At("B2")), u"General");
  EXPECT_EQ(memory->QueryAttribute(block, u"Blob").size(), 1u);

  // Nothing to report for an empty range list.
  ApplyRemoveAttribute(*e.handler, nullptr, 0, {}, 0, u"Blob");

  const auto notices = log.Take();
  // Two additions and one removal make three notices; the removal with an empty range list adds
  // none.
  ASSERT_EQ(notices.size(), 3u);
  for (const auto& n : notices) {
    EXPECT_EQ(n.code, ValuesChanged);
    EXPECT_EQ(n.ranges, block);
    EXPECT_EQ(n.index, 0);
  }
}

TEST(ChangeRequestTest, SelectionIdWinsOverTheRangesAndIsReadWhenApplied) {
  TestEngine e(true);
  auto memory = e.handler->GetMemoryHandler();
  int32_t selection = 0;
  {
    // The selection is prepared under a guard of its own, in a scope that ends before the log is
    // attached and the second guard is taken.
    auto guard = e.handler->GetConsistentAccessGuard();
    selection = memory->CreateSelection();
    memory->GetSelection(selection)->AddRanges({Cell("A1")});
  }
  NoticeLog log;
  e.handler->SetChangeCallback(log.Callback());
  {
    // Both requests wait behind the guard: the attribute takes the selection as it is when the
    // worker reaches it, after the selection change queued before it.
    auto guard = e.handler->GetConsistentAccessGuard();
    // The join ends only when both apply calls have returned, so they are queued in this order
    // while the guard is still held. The check after it therefore sees C3 unformatted because the
    // requests wait, not because they have yet to be made.
    std::thread([&] {
      ApplySetSelection(*e.handler, nullptr, 0, selection, {Cell("C3")}, 0);
      ApplyAddAttribute(*e.handler, nullptr, 0, {Cell("E5")}, selection, u"CellFormat",
                        base::MakeRef<storage::CAttributeValue>(u"0%"));
    }).join();
    EXPECT_EQ(memory->GetCellFormat(At("C3")), u"General");
  }
  // Taking a new guard waits for the two requests queued before it, so the reads below see both
  // applied.
  auto guard = e.handler->GetConsistentAccessGuard();
  // The three cells tell the possible sources apart: C3 is the selection when the request is
  // applied, A1 the selection when it was queued, and E5 the range list that the selection id
  // overrides.
  EXPECT_EQ(memory->GetCellFormat(At("C3")), u"0%");
  EXPECT_EQ(memory->GetCellFormat(At("A1")), u"General");
  EXPECT_EQ(memory->GetCellFormat(At("E5")), u"General");
  const auto notices = log.Take();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].code, SelectionChanged);
  EXPECT_EQ(notices[1].code, ValuesChanged);
  EXPECT_EQ(notices[1].ranges, RangeList{Cell("C3")});
}

TEST(ChangeRequestTest, SelectionChangesNotifyTheirOwnRangeList) {
  enum class Op { Add, Set, SetFromSource, Clear };
  struct Case {
    Op op;
    RangeList given;
    RangeList selectionAfter;
    RangeList notified;
  };
  // The notice carries the ranges given in the request, not the resulting selection. Setting from
  // the source therefore leaves D4 selected but reports an empty list, and so does clearing.
  const Case cases[] = {
      {Op::Add, {Cell("B2")}, {Cell("A1"), Cell("B2")}, {Cell("B2")}},
      {Op::Set, {Cell("B2")}, {Cell("B2")}, {Cell("B2")}},
      {Op::SetFromSource, {}, {Cell("D4")}, {}},
      {Op::Clear, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    TestEngine e(false);
    auto memory = e.handler->GetMemoryHandler();
    const int32_t id = memory->CreateSelection();
    memory->GetSelection(id)->AddRanges({Cell("A1")});
    const int32_t source = memory->CreateSelection();
    memory->GetSelection(source)->AddRanges({Cell("D4")});
    NoticeLog log;
    e.handler->SetChangeCallback(log.Callback());
    switch (c.op) {
      case Op::Add:
        ApplyAddSelection(*e.handler, nullptr, 0, id, c.given, 0);
        break;
      case Op::Set:
        ApplySetSelection(*e.handler, nullptr, 0, id, c.given, 0);
        break;
      case Op::SetFromSource:
        ApplySetSelection(*e.handler, nullptr, 0, id, c.given, source);
        break;
      case Op::Clear:
        ApplyClearSelection(*e.handler, nullptr, 0, id);
        break;
    }
    const RangeList after = memory->GetSelectionRanges(id);
    // Size and membership are compared instead of the lists themselves, so the order in which the
    // selection keeps its ranges does not matter.
    EXPECT_EQ(after.size(), c.selectionAfter.size());
    for (const CellRange& r : c.selectionAfter) {
      EXPECT_NE(std::find(after.begin(), after.end(), r), after.end());
    }
    const auto notices = log.Take();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, SelectionChanged);
    EXPECT_EQ(notices[0].ranges, c.notified);
    EXPECT_EQ(notices[0].index, 0);
  }
}

TEST(ChangeRequestTest, SelectionFlagsChangeSilentlyAndUnknownSelectionsChangeNothing) {
  TestEngine e(false);
  auto memory = e.handler->GetMemoryHandler();
  const int32_t id = memory->CreateSelection();
  NoticeLog log;
  e.handler->SetChangeCallback(log.Callback());
  ApplySetSelectionFlags(*e.handler, nullptr, 0, id, 0x25);
  EXPECT_EQ(memory->GetSelection(id)->GetFlags(), 0x25);
  // Only one selection was created and 99 is not its id. Both calls must pass without a notice and
  // without creating a selection under that id.
  ApplySetSelectionFlags(*e.handler, nullptr, 0, 99, 1);
  ApplyAddSelection(*e.handler, nullptr, 0, 99, {Cell("A1")}, 0);
  EXPECT_THAT(log.TakeCodes(), IsEmpty());
  EXPECT_EQ(memory->GetSelectionCount(), 1);
}

TEST(ChangeRequestTest, SheetNameChangeRaisesSheetsChangedAndFlagsNothing) {
  TestEngine e(false);
  NoticeLog log;
  e.handler->SetChangeCallback(log.Callback());
  e.handler->SetSheetName(0, 0, u"Data", nullptr);
  e.handler->SetFlag(0, 3, true, nullptr);
  const auto notices = log.Take();
  // The single notice belongs to the renaming; setting the flag raises none, although the read
  // below shows that it took effect.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, SheetsChanged);
  EXPECT_THAT(notices[0].ranges, IsEmpty());
  bool flag = false;
  e.handler->GetFlag(0, 3, &flag);
  EXPECT_TRUE(flag);
}

TEST(ChangeRequestTest, TheCausingActionBacksUpJustBeforeItsRequestIsApplied) {
  for (bool worker : {false, true}) {
    SCOPED_TRACE(worker);
    TestEngine e(worker);
    auto memory = e.handler->GetMemoryHandler();
    e.Number(At("A1"), 1);
    // Reading the cell here also lets a worker finish the setup write, so that its notice cannot
    // slip into the log attached next.
    ASSERT_EQ(e.Show(At("A1")), "1");
    NoticeLog log;
    e.handler->SetChangeCallback(log.Callback());
    std::vector<double> seen;
    auto action = base::MakeRef<CFakeAction>([&] { seen.push_back(memory->GetNumber(At("A1"))); });
    ApplySetNumber(*e.handler, action, 0, At("A1"), 2, 3);
    ApplyClearCells(*e.handler, action, 0, {Cell("A1")}, 0);
    // This read must come before the checks of what the action recorded: with a worker the backups
    // run on another thread, and they are complete only once the clearing has been applied.
    EXPECT_EQ(e.Show(At("A1")), "");
    // The first backup sees 1, before the 2 is written, and the second sees 2, before the cell is
    // cleared. A backup taken after its request would miss the 1.
    EXPECT_EQ(seen, (std::vector<double>{1, 2}));
    EXPECT_EQ(action->backups, 2);
    EXPECT_EQ(action->GetRefCount(), 1);  // the requests are gone with their references
    EXPECT_THAT(log.TakeCodes(), ElementsAre(ValuesChanged, ValuesChanged));
  }
}

// The backups an action takes come from the maker the worker hands it: they keep the store's
// cells as they were just before the request, and restore them.
TEST(ChangeRequestTest, TheWorkerHandsTheActionABackupMakerOfItsStore) {
  for (bool worker : {false, true}) {
    SCOPED_TRACE(worker);
    TestEngine e(worker);
    e.Number(At("A1"), 1);
    e.Formula(At("B1"), u"=A1*2");
    ASSERT_EQ(e.Show(At("B1")), "2");
    RefPtr<IDataBackup> before;
    auto action = base::MakeRef<CFakeAction>();
    action->withMaker = [&](IDataBackupMaker& maker) {
      // Only A1 is backed up. B1 goes from 5*2 = 10 back to 1*2 = 2 because restoring A1
      // recalculates its reader.
      before = maker.CreateDataBackup({Cell("A1")}, false);
    };
    ApplySetNumber(*e.handler, action, 0, At("A1"), 5, 3);
    // Besides checking the new value, this read makes sure that the request, and with it the
    // backup, is done before the test thread looks at the pointer.
    ASSERT_EQ(e.Show(At("B1")), "10");
    ASSERT_TRUE(before);
    e.Manager().QueueRestoreData(nullptr, before);
    EXPECT_EQ(e.Show(At("A1")), "1");
    EXPECT_EQ(e.Show(At("B1")), "2");
  }
}

TEST(ChangeRequestTest, AFailingBackupFailsItsRequestAndTheWorkerGoesOn) {
  TestEngine e(true);
  e.Number(At("A1"), 1);
  ASSERT_EQ(e.Show(At("A1")), "1");
  NoticeLog log;
  e.handler->SetChangeCallback(log.Callback());
  // The backup runs before the change is applied, so throwing here leaves A1 at 1. The request
  // ends in ChangeFailed instead of ValuesChanged, and the next write still goes through.
  auto action = base::MakeRef<CFakeAction>([] { throw base::XOVM(u"cannot back up"); });
  ApplySetNumber(*e.handler, action, 0, At("A1"), 2, 3);
  EXPECT_EQ(e.Show(At("A1")), "1");
  e.Number(At("A1"), 3);
  EXPECT_EQ(e.Show(At("A1")), "3");
  EXPECT_THAT(log.TakeCodes(), ElementsAre(ChangeFailed, ValuesChanged));
}

TEST(ChangeRequestTest, ValueKindFromVariant) {
  struct Case {
    uint16_t vt;
    uint16_t reserved2;
    uint32_t kind;
  };
  // A date is kind 4 by itself and 5, 6 or 7 with reserved words 0x0C00 to 0x0C02; the next word,
  // 0x0C03, already gives 0. VT_R4 and VT_BOOL give 0 as well, so not every numeric type is
  // mapped.
  const Case cases[] = {
      {platform::VT_I4, 0, 2},
      {platform::VT_I8, 0, 2},
      {platform::VT_R8, 0, 3},
      {platform::VT_DATE, 0, 4},
      {platform::VT_BSTR, 0, 1},
      {platform::VT_DATE, 0x0C00, 5},
      {platform::VT_DATE, 0x0C01, 6},
      {platform::VT_DATE, 0x0C02, 7},
      {platform::VT_DATE, 0x0C03, 0},
      {platform::VT_R4, 0, 0},
      {platform::VT_BOOL, 0, 0},
      // The reserved word replaces only a date's type.
      {platform::VT_R8, 0x0C00, 3},
  };
  for (const Case& c : cases) {
    platform::VARIANT v;
    platform::VariantInit(&v);
    // Only the type and the reserved word are set, without a payload, because the kind must follow
    // from these two fields alone.
    v.vt = c.vt;
    v.wReserved2 = c.reserved2;
    EXPECT_EQ(ValueKindFromVariant(v), c.kind) << c.vt << " " << c.reserved2;
  }
}

}  // namespace
}  // namespace sheet::data_handler
