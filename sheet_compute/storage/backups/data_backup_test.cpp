#include "storage/backups/data_backup.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "storage/common/counting_heap.h"

namespace sheet::storage {
namespace {

using Snapshot = std::map<std::tuple<int32_t, int32_t, int32_t>, std::u16string>;

class DataBackupTest : public ::testing::Test {
 protected:
  DataBackupTest() {
    mh_->Init(&heap_, &heap_);
    other_->Init(&heap_, &heap_);
  }

  static std::u16string Decimal(int64_t v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
  }
  // Every non-empty cell of the first `rows` rows and `columns` columns of sheet 0 and 1.
  static Snapshot Cells(CMemoryHandler& m, int32_t rows, int32_t columns) {
    Snapshot out;
    for (int32_t row = 0; row < rows; ++row) {  // row property kind 1, where defined
      int32_t v = 0;
      if (m.GetRowProperty(0, {0, 1, row}, &v) == base::NoError && v != 0)
        out[{-1, row, 1}] = Decimal(v);
    }
    for (int32_t sheet = 0; sheet < 2; ++sheet) {
      for (int32_t row = 0; row < rows; ++row) {
        for (int32_t column = 0; column < columns; ++column) {
          const CellAddress a{sheet, column, row};
          std::u16string text;
          if (m.HasValue(a)) {
            text = m.GetValueType(a) == KindText ? u"t:" + m.GetText(a)
                                                 : u"n:" + Decimal(m.GetInteger(a));
          }
          if (RefPtr<IFormula> f = m.GetFormula(a)) text += u" f:" + f->GetText();
          if (!text.empty()) out[{sheet, row, column}] = text;
        }
      }
    }
    return out;
  }
  void Fill(int32_t rows, int32_t columns) {
    for (int32_t row = 0; row < rows; ++row) {
      for (int32_t column = 0; column < columns; ++column) {
        const CellAddress a{0, column, row};
        if ((row + column) % 3 == 0) {
          mh_->SetText(a, u"text " + std::u16string(1, char16_t(u'a' + row % 26)), true, true);
        } else {
          mh_->SetInteger(a, 100 + row * 7 + column, true);
        }
        if (row % 50 == 7 && column == 1) mh_->SetFormula(a, u"=[0;0,-1]+1");
      }
    }
  }

  CountingHeap heap_;
  RefPtr<CMemoryHandler> mh_ = base::MakeRef<CMemoryHandler>();
  RefPtr<CMemoryHandler> other_ = base::MakeRef<CMemoryHandler>();
};

// Back up A1:B2, change it, restore: the old cells come back and the blocks written after the
// backup are replaced; cells outside the range keep their changes.
TEST_F(DataBackupTest, RestoreInPlacePutsTheRangeBack) {
  Fill(4, 3);
  const Snapshot before = Cells(*mh_, 4, 3);
  RefPtr<CDataBackup> backup = CDataBackup::Create(*mh_, {{0, 0, 0, 2, 2}}, false);
  mh_->SetText({0, 0, 0}, u"changed", true, true);
  mh_->SetInteger({0, 1, 1}, 5, true);
  mh_->ClearValue({0, 0, 1}, true, nullptr);
  mh_->SetInteger({0, 2, 2}, 9, true);  // outside the range
  RangeList restored;
  backup->Restore(restored, nullptr);
  EXPECT_EQ(restored, (RangeList{{0, 0, 0, 2, 2}}));
  Snapshot expected = before;
  expected[{0, 2, 2}] = u"n:9";
  EXPECT_EQ(Cells(*mh_, 4, 3), expected);
  backup.reset();
  // The restored cells own their texts: they outlive the backup and a later clear of others.
  mh_->Edits().ClearRange({0, 2, 0, 1, 4}, true, nullptr);
  EXPECT_EQ(mh_->GetText({0, 0, 0}), u"text a");
}

// A restore gives the ranges their named attributes as backed up: attributes added over them
// since go, also when the backup saved none; cells outside keep theirs.
TEST_F(DataBackupTest, RestoreTakesAwayAttributesAddedSince) {
  Fill(4, 3);
  RefPtr<CDataBackup> backup = CDataBackup::Create(*mh_, {{0, 0, 0, 2, 2}}, false);
  mh_->AddAttributeToRanges({{0, 0, 0, 3, 3}}, u"Note", u"later");
  RangeList restored;
  backup->Restore(restored, nullptr);
  EXPECT_TRUE(mh_->QueryAttribute({{0, 0, 0, 2, 2}}, u"Note").empty());
  EXPECT_EQ(mh_->QueryAttribute({{0, 2, 2, 1, 1}}, u"Note").size(), 1u);
}

// An empty backup (no ranges, or a deletion below the last used row) restores and pastes
// nothing and changes no cell.
TEST_F(DataBackupTest, EmptyBackupsRestoreAndPasteNothing) {
  Fill(4, 3);
  const Snapshot before = Cells(*mh_, 6, 4);
  for (const auto& [ranges, deletion] :
       {std::pair{RangeList{}, false}, std::pair{RangeList{{0, 0, 100, 2, 2}}, true},
        std::pair{RangeList{{-1, 0, 0, 1, 1}}, false}}) {
    RefPtr<CDataBackup> backup = CDataBackup::Create(*mh_, ranges, deletion);
    RangeList out;
    backup->Restore(out, nullptr);
    backup->Paste(out, {0, 3, 3}, nullptr, nullptr, nullptr);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Cells(*mh_, 6, 4), before);
  }
}

// The undo of deleting whole rows and of cells shifted up or left: the deletion is made after
// the backup, and the restore gives back every cell of every row, also across row bands.
TEST_F(DataBackupTest, RestoreAfterDeletionRebuildsTheRows) {
  struct Case {
    int32_t mode;
    CellRange range;
  };
  const Case cases[] = {
      {1, {0, 0, 1200, -1, 10}},   // whole rows inside the second band
      {1, {0, 0, 995, -1, 10}},    // whole rows across a band boundary
      {1, {0, 0, 2300, -1, 500}},  // past the last used row
      {1, {0, 1, 5, 1, 3}},        // cells shifted up
      {0, {0, 0, 1500, 2, 4}},     // cells shifted left
  };
  Fill(2400, 4);
  // Row properties go with their rows: kind 0 stays empty, kind 1 is set on some rows.
  mh_->DefineRowProperty(0, 0, 0, 8);
  mh_->DefineRowProperty(0, 0, 1, 4);
  for (int32_t row = 0; row < 2400; row += 13) {
    const int32_t v = row + 1;
    ASSERT_EQ(mh_->SetRowProperty(0, {0, 1, row}, &v), base::NoError);
  }
  const Snapshot before = Cells(*mh_, 2500, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.row);
    RefPtr<CDataBackup> backup = CDataBackup::Create(*mh_, {c.range}, true);
    mh_->Edits().DeleteRowsOrColumns(c.mode, c.range);
    EXPECT_NE(Cells(*mh_, 2500, 5), before);
    RangeList restored;
    backup->Restore(restored, nullptr);
    backup.reset();
    EXPECT_EQ(Cells(*mh_, 2500, 5), before);
    EXPECT_EQ(mh_->GetSheetSize(0).rows, 3000);
  }
}

// One deletion over two sheets: the undo gives back the deleted rows of both.
TEST_F(DataBackupTest, RestoreAfterDeletionOnSeveralSheetsRebuildsEach) {
  Fill(1200, 3);
  for (int32_t row = 0; row < 1100; ++row) mh_->SetInteger({1, 0, row}, 5000 + row, true);
  mh_->SetText({1, 1, 40}, u"on sheet 1", true, true);
  const Snapshot before = Cells(*mh_, 1300, 4);
  struct Case {
    const char* what;
    int32_t mode;
    RangeList ranges;
  };
  const Case cases[] = {
      {"whole rows", 1, {{0, 0, 10, -1, 5}, {1, 0, 30, -1, 20}}},
      {"cells shifted up", 1, {{1, 0, 1050, 2, 3}, {0, 1, 990, 1, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefPtr<CDataBackup> backup = CDataBackup::Create(*mh_, c.ranges, true);
    for (const CellRange& range : c.ranges) mh_->Edits().DeleteRowsOrColumns(c.mode, range);
    EXPECT_NE(Cells(*mh_, 1300, 4), before);
    RangeList restored;
    backup->Restore(restored, nullptr);
    EXPECT_EQ(restored.size(), 2u);
    backup.reset();
    EXPECT_EQ(Cells(*mh_, 1300, 4), before);
  }
}

// A sheet inserted or deleted before the deletion's sheet, outside the undo: the restore puts the
// kept bands back at the sheet's old index while the moved sheet still holds those the deletion
// left unchanged (here the band above the deleted rows). Each place must get blocks of its own,
// or a write at one shows at both and the strings it writes count one holder for two cells.
TEST_F(DataBackupTest, RestoreAtAnIndexItsSheetLeftSharesNoBlock) {
  struct Case {
    const char* what;
    bool insert;      // a sheet inserted at 0, else sheet 0 deleted
    int32_t movedTo;  // the index of the deletion's sheet afterwards
  };
  const Case cases[] = {{"sheet inserted before it", true, 2},
                        {"sheet deleted before it", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefPtr<CMemoryHandler> mh = base::MakeRef<CMemoryHandler>();
    mh->Init(&heap_, &heap_);
    mh->SetInteger({0, 0, 0}, 1, true);
    mh->SetText({1, 1, 40}, u"kept", true, true);
    mh->SetInteger({1, 1, 1300}, 2, true);
    const auto kept = static_cast<int32_t>(mh->Values().ReadRecord({1, 1, 40}).StringId());
    const CellRange rows{1, 0, 1200, -1, 2};
    RefPtr<CDataBackup> backup = CDataBackup::Create(*mh, {rows}, true);
    mh->Edits().DeleteRowsOrColumns(1, rows);
    if (c.insert) {
      mh->InsertSheets(0, 1);
    } else {
      mh->DeleteSheets(0, 1);
    }
    RangeList restored;
    backup->Restore(restored, nullptr);
    backup.reset();
    ASSERT_EQ(mh->GetText({1, 1, 40}), u"kept");
    ASSERT_EQ(mh->GetText({c.movedTo, 1, 40}), u"kept");

    mh->SetText({1, 1, 50}, u"written at the restored sheet", true, true);
    EXPECT_FALSE(mh->HasValue({c.movedTo, 1, 50}));
    mh->SetInteger({c.movedTo, 1, 60}, 7, true);
    EXPECT_FALSE(mh->HasValue({1, 1, 60}));
    // Two cells hold the text: it goes with the second one cleared, not before.
    mh->ClearValue({1, 1, 40}, true, nullptr);
    ASSERT_TRUE(mh->Strings().GetString(kept));
    EXPECT_EQ(mh->GetText({c.movedTo, 1, 40}), u"kept");
    mh->ClearValue({c.movedTo, 1, 40}, true, nullptr);
    EXPECT_FALSE(mh->Strings().GetString(kept));
  }
}

// The attribute sets of deleted records are released by the deletion and held again by the
// restored records: one reference per holder, none left over.
TEST_F(DataBackupTest, RestoredRecordsHoldTheirAttributeSetsOnce) {
  const CellReference item({}, {}, 3, true);
  mh_->SetInteger({0, 0, 5}, 1, true);
  mh_->AddAttribute({0, 0, 5}, item);
  mh_->AddAttribute({0, 0, 20}, item);  // moves up with the deletion, and back
  const int32_t id = mh_->GetAttributeSetId({0, 0, 5});
  const auto holders = [&] {
    RefPtr<CRangeSetData> set = mh_->Sets().RangeSets().GetRangeSet(id);
    return set ? set->GetRefCount() - 1 : 0;
  };
  ASSERT_EQ(holders(), 2);
  RefPtr<CDataBackup> backup = CDataBackup::Create(*mh_, {{0, 0, 5, -1, 1}}, true);
  const int32_t pins = holders() - 2;
  mh_->Edits().DeleteRowsOrColumns(1, {0, 0, 5, -1, 1});
  EXPECT_EQ(holders(), pins + 1);
  RangeList restored;
  backup->Restore(restored, nullptr);
  backup.reset();
  EXPECT_EQ(mh_->GetAttributeSetId({0, 0, 5}), id);
  EXPECT_EQ(mh_->GetAttributeSetId({0, 0, 20}), id);
  EXPECT_EQ(holders(), 2);
  mh_->RemoveAttribute({0, 0, 5}, item);
  mh_->RemoveAttribute({0, 0, 20}, item);
  EXPECT_FALSE(mh_->Sets().RangeSets().GetRangeSet(id));
}

// Two ranges pasted at E10 in the same handler: the out list is the two ranges moved by the
// offset to the smallest corner, and no other cell changes.
TEST_F(DataBackupTest, PasteMovesEveryRangeByTheOffsetToItsCorner) {
  mh_->SetText({0, 0, 0}, u"a1", true, true);
  mh_->SetInteger({0, 0, 1}, 2, true);
  mh_->SetText({0, 2, 4}, u"c5", true, true);
  mh_->SetFormula({0, 2, 5}, u"=[0;0,-1]");
  mh_->SetInteger({0, 5, 9}, 77, true);   // F10: outside both targets
  mh_->SetInteger({0, 4, 10}, 66, true);  // E11: a target, overwritten
  RefPtr<CDataBackup> backup = CDataBackup::Create(*mh_, {{0, 0, 0, 1, 2}, {0, 2, 4, 1, 2}}, false);
  RangeList out;
  backup->Paste(out, {0, 4, 9}, nullptr, nullptr, nullptr);
  EXPECT_EQ(out, (RangeList{{0, 4, 9, 1, 2}, {0, 6, 13, 1, 2}}));
  EXPECT_EQ(mh_->GetText({0, 4, 9}), u"a1");
  EXPECT_EQ(mh_->GetInteger({0, 4, 10}), 2);
  EXPECT_EQ(mh_->GetText({0, 6, 13}), u"c5");
  ASSERT_TRUE(mh_->GetFormula({0, 6, 14}));
  EXPECT_EQ(mh_->GetFormula({0, 6, 14})->GetText(), u"=[0;0,-1]");
  EXPECT_EQ(mh_->GetInteger({0, 5, 9}), 77);
  backup.reset();
  // The pasted cells hold their own references: clearing the sources leaves them intact.
  mh_->Edits().ClearRange({0, 0, 0, 3, 6}, true, nullptr);
  EXPECT_EQ(mh_->GetText({0, 4, 9}), u"a1");
  EXPECT_EQ(mh_->GetText({0, 6, 13}), u"c5");
  ASSERT_TRUE(mh_->GetFormula({0, 6, 14}));
  EXPECT_TRUE(mh_->GetFormula({0, 6, 14})->GetCells()->ContainsAddress({0, 6, 14}));
}

class CRecordingPaste final : public IPasteFormulaCallback {
 public:
  void PasteFormula(const CellAddress& target, int32_t formulaId) override {
    calls.emplace_back(target, formulaId);
  }
  std::vector<std::pair<CellAddress, int32_t>> calls;
};

// Into another handler no id of the source is carried: texts are interned there, formulas go
// through the callback, the targets keep their own per-cell attribute sets.
TEST_F(DataBackupTest, PasteIntoAnotherHandlerCarriesNoSourceIds) {
  other_->SetText({0, 0, 0}, u"only in the target", true, true);
  mh_->SetText({0, 0, 0}, u"first", true, true);
  mh_->SetText({0, 0, 1}, u"second", true, true);
  mh_->SetFormula({0, 0, 2}, u"=[0;0,-1]");
  mh_->AddAttribute({0, 0, 1}, CellReference{});
  other_->AddAttribute({1, 3, 4}, CellReference{});
  const int32_t targetSet = other_->GetAttributeSetId({1, 3, 4});
  const int32_t sourceFormula = mh_->Values().FormulaIdOf({0, 0, 2});
  RefPtr<CDataBackup> backup = CDataBackup::Create(*mh_, {{0, 0, 0, 1, 3}}, false);
  CRecordingPaste paste;
  RangeList out;
  backup->Paste(out, {1, 3, 3}, other_.get(), nullptr, &paste);
  EXPECT_EQ(out, (RangeList{{1, 3, 3, 1, 3}}));
  EXPECT_EQ(other_->GetText({1, 3, 3}), u"first");
  EXPECT_EQ(other_->GetText({1, 3, 4}), u"second");
  EXPECT_EQ(other_->Values().ReadRecord({1, 3, 3}).StringId(),
            other_->Strings().FindStringId(u"first"));
  EXPECT_EQ(other_->Values().FormulaIdOf({1, 3, 5}), 0);
  EXPECT_EQ(other_->GetAttributeSetId({1, 3, 4}), targetSet);
  EXPECT_EQ(other_->GetAttributeSetId({1, 3, 3}), 0);
  ASSERT_EQ(paste.calls.size(), 1u);
  EXPECT_EQ(paste.calls[0].first, (CellAddress{1, 3, 5}));
  EXPECT_EQ(paste.calls[0].second, sourceFormula);
  backup.reset();
  mh_->Edits().ClearRange({0, 0, 0, 1, 3}, true, nullptr);
  EXPECT_EQ(other_->GetText({1, 3, 4}), u"second");
  EXPECT_EQ(other_->GetText({0, 0, 0}), u"only in the target");
}

// A paste that would leave the sheet's indexes writes nothing of that range.
TEST_F(DataBackupTest, PasteNeverWritesPastTheLastIndex) {
  mh_->SetInteger({0, 0, 0}, 1, true);
  mh_->SetInteger({0, 0, 5}, 2, true);
  RefPtr<CDataBackup> backup = CDataBackup::Create(*mh_, {{0, 0, 0, 1, 6}}, false);
  RangeList out;
  backup->Paste(out, {0, 0, kMaxIndex - 2}, nullptr, nullptr, nullptr);
  EXPECT_TRUE(out.empty());
  backup->Paste(out, {-1, 0, 0}, nullptr, nullptr, nullptr);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace sheet::storage
