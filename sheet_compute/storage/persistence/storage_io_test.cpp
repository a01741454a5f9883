#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iomanip>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/xovm.h"
#include "storage/backing/memory_backing_storage.h"
#include "storage/backing/record_stream.h"
#include "storage/backing/storage_records.h"
#include "storage/common/counting_heap.h"
#include "storage/common/formula_data.h"
#include "storage/memory_handler.h"

namespace sheet::storage {
namespace {

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::string DescribeRanges(const RangeList& ranges) {
  std::ostringstream out;
  for (const CellRange& r : ranges)
    out << '{' << r.sheet << ',' << r.column << ',' << r.row << ',' << r.columnCount << ','
        << r.rowCount << '}';
  return out.str();
}

// Everything a reader of the memory handler can see, as text.
std::string Describe(CMemoryHandler& mh) {
  std::ostringstream out;
  out << std::setprecision(17) << "flags " << mh.TestDocumentFlag(0x1) << mh.TestDocumentFlag(0x4)
      << '\n';
  for (int32_t s = 0; s < mh.GetSheetCount(); ++s) {
    const SheetSize size = mh.GetSheetSize(s);
    out << "sheet " << s << ' ' << Narrow(mh.GetSheetName(s)) << '\n';
    for (int32_t row = 0; row < size.rows; ++row) {
      for (int32_t column = 0; column < size.columns; ++column) {
        const CellAddress a{s, column, row};
        const CellRecord r = mh.Values().ReadRecord(a);
        if (r.IsEmpty()) continue;
        out << column << ',' << row << " kind " << r.Kind() << " flags " << r.Flags();
        if (r.Kind() == KindText) out << " text " << Narrow(mh.GetText(a));
        if (r.Kind() == KindInteger) out << " int " << mh.GetInteger(a);
        if (r.Kind() >= KindNumber) out << " num " << mh.GetNumber(a);
        if (mh.IsError(a)) out << " error " << std::hex << mh.GetErrorCode(a) << std::dec;
        if (RefPtr<IFormula> f = mh.GetFormula(a)) {
          out << " formula " << Narrow(f->GetText());
          RefPtr<IAreaSet> cells = f->GetCells();
          if (cells) {  // a set of cells: its order is no part of the document
            RangeList ranges = cells->GetRanges();
            std::sort(ranges.begin(), ranges.end(), [](const CellRange& a, const CellRange& b) {
              return std::tie(a.sheet, a.column, a.row) < std::tie(b.sheet, b.column, b.row);
            });
            out << " cells " << DescribeRanges(ranges);
          }
        }
        if (RefPtr<IRangeSet> set = mh.GetAttributes(a)) out << " refs " << Narrow(set->GetText());
        out << '\n';
      }
      for (int32_t kind = 0; kind < 2; ++kind) {
        int64_t value = 0;
        if (mh.GetRowProperty(0, {s, kind, row}, &value) == base::NoError && value != 0)
          out << "rowprop " << kind << ',' << row << ' ' << value << '\n';
      }
    }
  }
  for (int32_t i = 0; i < mh.Sets().Attributes().GetAttributeCount(); ++i) {
    RefPtr<CAttributeData> a = mh.Sets().Attributes().GetAttributeRecord(i);
    if (!a) continue;
    RefPtr<CAttributeValue> value = a->GetValue();
    out << "attribute " << Narrow(a->GetName()) << ' '
        << (value->IsText() ? Narrow(value->GetText())
                            : std::string(reinterpret_cast<const char*>(value->GetData()),
                                          static_cast<size_t>(value->GetDataSize())));
    if (RefPtr<IAreaSet> area = a->GetAreaSet()) out << ' ' << DescribeRanges(area->GetRanges());
    out << '\n';
  }
  for (int32_t id = 1; id <= mh.GetSelectionCount(); ++id) {
    RefPtr<ISelectionData> selection = mh.GetSelection(id);
    if (!selection) continue;
    out << "selection " << id << " flags " << selection->GetFlags() << ' '
        << DescribeRanges(selection->GetRanges()) << '\n';
  }
  return out.str();
}

class StorageIoTest : public ::testing::Test {
 protected:
  StorageIoTest() {
    mh_->Init(&heap_, &heap_);
    mh_->Storage().SetStorage(storage_);
  }

  RefPtr<CMemoryHandler> FreshHandler() {
    RefPtr<CMemoryHandler> mh = base::MakeRef<CMemoryHandler>();
    mh->Init(&heap_, &heap_);
    mh->Storage().SetStorage(storage_);
    return mh;
  }
  RefPtr<CMemoryHandler> Loaded() {
    RefPtr<CMemoryHandler> mh = FreshHandler();
    EXPECT_EQ(mh->InitFromStorage(), base::NoError);
    return mh;
  }

  void FillDocument(CMemoryHandler& mh) {
    mh.InsertSheets(0, 2);
    mh.SetSheetName(0, u"Data");
    mh.SetSheetName(1, u"Q");
    mh.SetDocumentFlag(0x4, true);
    mh.SetText({0, 0, 0}, u"hello", true, true);
    mh.SetText({0, 1, 0}, u"hello", true, true);  // shares the string
    mh.SetInteger({0, 2, 0}, -1234567890123, true);
    mh.SetNumber({0, 3, 0}, 2.5, KindNumber, true);
    for (uint32_t kind = KindDate4; kind <= KindDate7; ++kind)
      mh.SetNumber({0, static_cast<int32_t>(kind), 1}, 45000.25 + kind, kind, true);
    mh.SetError({0, 0, 2}, base::ErrorDivZero);
    mh.SetFormula({0, 0, 3}, u"=A1&\"x\"");
    mh.SetFormula({0, 1, 3}, u"=A1&\"x\"");
    mh.SetFormula({1, 0, 1500}, u"=SUM([$0;$0:$3,$0])");
    mh.SetNumber({1, 0, 1500}, 7, KindNumber, false);
    mh.AddAttribute({0, 0, 0}, CellReference({0, 0, false}, {3, 3, false}, 0, false));
    mh.AddAttribute({0, 0, 0}, CellReference({1, 1, false}, {3, 3, false}, 0, false));
    mh.AddAttributeToRanges({{0, 0, 0, 2, 2}}, u"CellFormat", u"0.00");
    mh.AddAttributeToRanges({}, u"Title", u"Budget");
    mh.AddAttributeDataToRanges({{1, 0, 0, 1, 1}}, u"Blob", 3, "abc");
    const int32_t first = mh.CreateSelection();
    const int32_t second = mh.CreateSelection();
    const int32_t third = mh.CreateSelection();
    mh.GetSelection(first)->AddRange({0, 1, 1, 2, 2});
    mh.GetSelection(third)->AddRange({1, 0, 0, 1, 3});
    mh.GetSelection(third)->SetFlags(5);
    mh.Sets().Selections().ReleaseSelection(second);  // a hole at id 2
    mh.DefineRowProperty(0, 0, 0, 8);
    const int64_t height = 42;
    mh.SetRowProperty(0, {0, 0, 3}, &height);
  }

  // The host's save: a full write, the storage's commit, the memory handler's save.
  void Commit(CMemoryHandler& mh) {
    mh.WriteContent(0);
    ASSERT_TRUE(storage_->Commit());
    mh.Save(true);
  }
  // A content of records written straight to the storage, committed.
  void StoreRecords(const std::vector<const IStorageData*>& records) {
    RefPtr<IStorageControlStream> control = storage_->OpenControlStream(kFullWriteMode);
    ASSERT_TRUE(control->WriteHeader(0));
    for (const IStorageData* record : records) ASSERT_TRUE(control->Put(*record));
    control.reset();
    ASSERT_TRUE(storage_->Commit());
  }

  // The committed content's records, each passed to `edit`, which may change it or drop it
  // (false); the rest are framed again in order.
  void RewriteContent(const std::function<bool(IStorageData&)>& edit) {
    CMemoryBackingStorage::Bytes& control = storage_->MutableCommitted(EStorageStream::Control);
    constexpr size_t kHeader = 20;
    CRecordFrames frames(std::vector<char>(control.begin(), control.end()), kHeader);
    CMemoryBackingStorage::Bytes rewritten(control.begin(), control.begin() + kHeader);
    RefPtr<IStorageData> record;
    while (frames.Next(record) == IStorageRecordSource::ENext::Record) {
      if (!edit(*record)) continue;
      bool good = true;
      const std::string frame = FrameRecord(*record, good);
      ASSERT_TRUE(good);
      rewritten.insert(rewritten.end(), frame.begin(), frame.end());
    }
    control = std::move(rewritten);
  }
  // The committed content as earlier versions stored it: formula entries name no area set, and
  // the sets that held only formula cells are not stored.
  void StoreWithoutFormulaAreaSets() {
    std::vector<int32_t> formulaSets;
    RewriteContent([&](IStorageData& record) {
      if (record.GetType() == EStorageDataType::Formula) {
        auto& formula = static_cast<CFormulaRecord&>(record);
        formulaSets.push_back(formula.areaSetId);
        formula.areaSetId = 0;
      }
      if (record.GetType() != EStorageDataType::AreaSet) return true;
      const auto& set = static_cast<const CAreaSetRecord&>(record);
      return std::find(formulaSets.begin(), formulaSets.end(), set.id) == formulaSets.end();
    });
  }

  // Stores a document of six cell blocks (columns B to F of the first sheet and one on the
  // second) and a row-property block, and answers the committed streams; mh_ then gets a number
  // in A1, a block that the next full write of the document puts ahead of every stored one.
  CMemoryBackingStorage::Streams StoreBlocksThatMove() {
    mh_->InsertSheets(0, 2);
    for (int32_t column = 1; column <= 5; ++column)
      for (int32_t row = 0; row < 3; ++row)
        mh_->SetNumber({0, column, row}, column * 10 + row, KindNumber, true);
    mh_->SetText({0, 2, 5}, u"text", true, true);
    mh_->SetFormula({0, 3, 6}, u"=B1&\"x\"");
    mh_->SetNumber({1, 0, 1200}, 99, KindNumber, true);
    mh_->DefineRowProperty(0, 0, 0, 8);
    const int64_t height = 42;
    mh_->SetRowProperty(0, {0, 0, 3}, &height);
    Commit(*mh_);
    CMemoryBackingStorage::Streams stored = storage_->Stored();
    mh_->SetNumber({0, 0, 0}, 7, KindNumber, true);
    return stored;
  }
  // That document loaded from a fresh storage holding `stored`, with the number in A1.
  RefPtr<CMemoryHandler> LoadedWithABlockAhead(const CMemoryBackingStorage::Streams& stored) {
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    storage_->Stored() = stored;
    RefPtr<CMemoryHandler> loaded = Loaded();
    loaded->SetNumber({0, 0, 0}, 7, KindNumber, true);
    return loaded;
  }

  CountingHeap heap_;
  RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  RefPtr<CMemoryHandler> mh_ = base::MakeRef<CMemoryHandler>();
};

// The action types of the stored journal, in order, as a fresh memory handler lists them.
std::vector<int32_t> StoredJournal(RefPtr<CMemoryHandler> mh) {
  mh->Storage().ResetContent();
  std::vector<int32_t> types;
  for (int32_t i = 0; i < mh->GetActionDataCount(); ++i) {
    RefPtr<IActionData> record = mh->GetActionData(i);
    int32_t type = -1;
    if (record->GetSize() == 4) record->CopyTo(&type);
    types.push_back(type);
  }
  return types;
}

TEST_F(StorageIoTest, SaveThenLoadGivesTheSameDocument) {
  FillDocument(*mh_);
  const std::string before = Describe(*mh_);
  mh_->BeginStorageUpdate();
  Commit(*mh_);
  mh_->EndStorageUpdate();
  EXPECT_FALSE(mh_->IsModified());
  using Call = std::pair<int32_t, bool>;
  EXPECT_EQ(storage_->LockCalls(),
            (std::vector<Call>{{1, true}, {0, true}, {0, true}, {0, false}, {1, false}}));

  RefPtr<CMemoryHandler> loaded = Loaded();
  EXPECT_EQ(Describe(*loaded), before);
  EXPECT_FALSE(loaded->IsModified());
  // Shared values stay shared, and a loaded document keeps working.
  EXPECT_EQ(loaded->Values().ReadRecord({0, 0, 0}).StringId(),
            loaded->Values().ReadRecord({0, 1, 0}).StringId());
  EXPECT_EQ(loaded->Values().ReadFormulaId({0, 0, 3}), loaded->Values().ReadFormulaId({0, 1, 3}));
  loaded->SetText({0, 0, 0}, u"changed", true, true);
  EXPECT_EQ(loaded->GetText({0, 1, 0}), u"hello");
  EXPECT_EQ(loaded->CreateSelectionReuse(0), 4);

  // Saving the loaded document again gives the same document once more.
  Commit(*loaded);
  EXPECT_EQ(Describe(*Loaded()), Describe(*loaded));
}

// Structural edits leave row bands of any height, and bands without blocks between the stored
// ones: whatever edits came before, a committed full write loads back to the same cells, and so
// does the loaded document edited the same way and saved again.
struct StructuralEdit {
  bool insert;
  int32_t mode;  // 1: rows, cells shifted down or up; 0: columns, cells shifted right or left
  CellRange range;
};

// Why a load is refused; empty when it is not.
std::string LoadFailure(CMemoryHandler& mh) {
  try {
    mh.InitFromStorage();
  } catch (const base::XOVM& e) {
    const auto message = e.GetMessage();
    return Narrow(std::u16string(message.c_str(), message.Length()));
  }
  return {};
}

void ApplyEdits(CMemoryHandler& mh, const std::vector<StructuralEdit>& edits) {
  for (const StructuralEdit& e : edits)
    e.insert ? mh.Edits().InsertRowsOrColumns(e.mode, e.range)
             : mh.Edits().DeleteRowsOrColumns(e.mode, e.range);
}

// Cells in several row bands of two sheets, and row properties in a band without cells above
// one with cells.
void FillBands(CMemoryHandler& mh) {
  mh.InsertSheets(0, 2);
  mh.DefineRowProperty(0, 0, 0, 8);
  mh.SetNumber({0, 0, 1500}, 1500, KindNumber, true);
  mh.SetNumber({0, 0, 2203}, 2203, KindNumber, true);
  mh.SetText({0, 1, 5}, u"five", true, true);
  mh.SetText({0, 2, 999}, u"last of the first band", true, true);
  mh.SetInteger({0, 3, 1000}, 1000, true);
  mh.SetInteger({0, 0, 3100}, 3100, true);
  mh.SetInteger({0, 1, 5200}, 5200, true);
  mh.SetNumber({1, 1, 1200}, 0.5, KindNumber, true);
  for (const int32_t row : {12, 2600, 4500}) {
    const int64_t value = row;
    mh.SetRowProperty(0, {0, 0, row}, &value);
  }
}

TEST_F(StorageIoTest, StructuralEditsLoadBackTheSameCells) {
  struct Case {
    const char* name;
    std::vector<StructuralEdit> edits;
  };
  const Case cases[] = {
      {"5 rows inserted at row 10", {{true, 1, {0, 0, 10, -1, 5}}}},
      {"121 rows inserted at row 1265", {{true, 1, {0, 0, 1265, -1, 121}}}},
      {"2500 rows inserted at row 0", {{true, 1, {0, 0, 0, -1, 2500}}}},
      {"rows inserted in a band without cells", {{true, 1, {0, 0, 4200, -1, 5}}}},
      {"rows inserted in both sheets", {{true, 1, {0, 0, 1, -1, 1}}, {true, 1, {1, 0, 7, -1, 3}}}},
      {"rows deleted", {{false, 1, {0, 0, 10, -1, 7}}, {false, 1, {0, 0, 1100, -1, 300}}}},
      {"rows deleted across bands", {{false, 1, {0, 0, 998, -1, 4}}}},
      {"columns inserted and deleted",
       {{true, 0, {0, 1, 0, 3, -1}}, {false, 0, {0, 0, 0, 2, -1}}, {true, 1, {0, 0, 3, -1, 9}}}},
      {"cells shifted down and right",
       {{true, 1, {0, 0, 5, 2, 30}},
        {true, 0, {0, 1, 0, 2, 1600}},
        {true, 1, {0, 0, 700, 1, 600}}}},
      {"cells shifted up and left",
       {{false, 1, {0, 0, 3, 1, 20}},
        {false, 0, {0, 0, 1000, 1, 500}},
        {true, 1, {0, 0, 40, -1, 3}}}},
      {"rows inserted, deleted and inserted again",
       {{true, 1, {0, 0, 10, -1, 5}},
        {false, 1, {0, 0, 500, -1, 600}},
        {true, 1, {0, 0, 1999, -1, 1}},
        {true, 1, {0, 0, 12, -1, 1001}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<CMemoryHandler> mh = FreshHandler();
    FillBands(*mh);
    for (int32_t round = 0; round < 2; ++round) {
      ApplyEdits(*mh, c.edits);
      Commit(*mh);
      RefPtr<CMemoryHandler> loaded = FreshHandler();
      ASSERT_EQ(LoadFailure(*loaded), "") << "round " << round;
      ASSERT_EQ(Describe(*loaded), Describe(*mh)) << "round " << round;
      mh = loaded;  // the loaded document is edited the same way and saved again
    }
  }
}

// Random whole and partial insertions and deletions between writes of values, saved and loaded
// three times over.
TEST_F(StorageIoTest, RandomStructuralEditsLoadBackTheSameCells) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&](int32_t n) {
      return static_cast<int32_t>(random() % static_cast<uint32_t>(n));
    };
    RefPtr<CMemoryHandler> mh = FreshHandler();
    FillBands(*mh);
    for (int32_t round = 0; round < 3; ++round) {
      for (int32_t step = 0; step < 12; ++step) {
        const int32_t sheet = pick(4) == 0 ? 1 : 0;
        mh->SetInteger({sheet, pick(5), pick(3500)}, step, true);
        const int32_t row = pick(3) == 0 ? pick(20) : pick(3200);
        const int32_t count = pick(2) == 0 ? 1 + pick(12) : 1 + pick(1500);
        const int32_t column = pick(4);
        switch (pick(6)) {
          case 0:
            mh->Edits().InsertRowsOrColumns(1, {sheet, 0, row, -1, count});
            break;
          case 1:
            mh->Edits().DeleteRowsOrColumns(1, {sheet, 0, row, -1, count});
            break;
          case 2:
            pick(2) == 0 ? mh->Edits().InsertRowsOrColumns(0, {sheet, column, 0, 1 + pick(2), -1})
                         : mh->Edits().DeleteRowsOrColumns(0, {sheet, column, 0, 1, -1});
            break;
          case 3:
            mh->Edits().InsertRowsOrColumns(1, {sheet, column, row, 1 + pick(2), count});
            break;
          case 4:
            mh->Edits().DeleteRowsOrColumns(1, {sheet, column, row, 1 + pick(2), count});
            break;
          default:
            pick(2) == 0 ? mh->Edits().InsertRowsOrColumns(0, {sheet, column, row, 1, count})
                         : mh->Edits().DeleteRowsOrColumns(0, {sheet, column, row, 1, count});
            break;
        }
      }
      Commit(*mh);
      RefPtr<CMemoryHandler> loaded = FreshHandler();
      ASSERT_EQ(LoadFailure(*loaded), "") << "round " << round;
      ASSERT_EQ(Describe(*loaded), Describe(*mh)) << "round " << round;
      mh = loaded;
    }
  }
}

// A full write begun before a load is stale once the load has placed its blocks, unread, at the
// stored positions: its commit is refused, the loaded document shows what it loaded, and a full
// write of it afterwards stores just that. The same when another memory handler loads.
TEST_F(StorageIoTest, AFullWriteBeforeALoadIsNeverCommittedUnderIt) {
  struct Case {
    const char* name;
    std::vector<StructuralEdit> edits;
    bool loadElsewhere;
  };
  const Case cases[] = {
      {"a value changed", {}, false},
      {"the layout changed", {{true, 1, {0, 0, 10, -1, 5}}, {false, 0, {0, 0, 0, 1, -1}}}, false},
      {"another handler loads", {{true, 1, {0, 0, 0, -1, 1200}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    RefPtr<CMemoryHandler> mh = FreshHandler();
    FillBands(*mh);
    Commit(*mh);
    mh = Loaded();
    const std::string stored = Describe(*Loaded());

    mh->SetNumber({0, 1, 5}, 555, KindNumber, true);  // over the text "five"
    ApplyEdits(*mh, c.edits);
    mh->WriteContent(0);
    RefPtr<CMemoryHandler> reader = c.loadElsewhere ? FreshHandler() : mh;
    ASSERT_EQ(LoadFailure(*reader), "");
    EXPECT_FALSE(storage_->Commit());
    EXPECT_EQ(storage_->LastCommitStatus(), ECommitStatus::Stale);
    EXPECT_FALSE(storage_->Commit());  // and so it stays
    EXPECT_EQ(Describe(*reader), stored);
    mh->Save(false);

    // A full write begun afresh commits.
    Commit(*mh);
    EXPECT_EQ(storage_->LastCommitStatus(), ECommitStatus::Committed);
    EXPECT_EQ(Describe(*Loaded()), Describe(*mh));
    EXPECT_EQ(Describe(*Loaded()) == stored, !c.loadElsewhere);
  }
}

// A load keeps what was stored: ids, counts and the holes of the tables, which new objects fill
// first, in ascending order.
TEST_F(StorageIoTest, ALoadKeepsStoredIdsCountsAndHoles) {
  mh_->InsertSheets(0, 1);
  const char16_t* texts[] = {u"one", u"two", u"three", u"four", u"five", u"six"};
  for (int32_t i = 0; i < 6; ++i) mh_->SetText({0, 0, i}, texts[i], true, true);
  mh_->SetText({0, 1, 0}, u"one", true, true);  // string 1 has two holders
  mh_->SetFormula({0, 2, 0}, u"=A1");
  mh_->SetFormula({0, 2, 1}, u"=A1");
  ASSERT_EQ(mh_->Values().ReadRecord({0, 0, 4}).StringId(), 5u);
  mh_->ClearValue({0, 0, 1}, true, nullptr);  // string 2 goes
  mh_->ClearValue({0, 0, 4}, true, nullptr);  // string 5 goes
  Commit(*mh_);

  RefPtr<CMemoryHandler> loaded = Loaded();
  const auto& strings = loaded->Strings().Table();
  ASSERT_EQ(strings.size(), mh_->Strings().Table().size());
  for (size_t i = 0; i < strings.size(); ++i) {
    ASSERT_EQ(strings[i] == nullptr, mh_->Strings().Table()[i] == nullptr) << i;
    if (strings[i] != nullptr) {
      EXPECT_EQ(strings[i]->GetRefCount(), mh_->Strings().Table()[i]->GetRefCount()) << i;
    }
  }
  EXPECT_EQ(strings[0]->GetRefCount(), 2);
  EXPECT_EQ(loaded->Values().ReadFormulaId({0, 2, 1}), mh_->Values().ReadFormulaId({0, 2, 1}));
  EXPECT_EQ(loaded->Formulas().EntryAt(1)->GetRefCount(), 2);
  // The buckets of the strings that went are not stored.
  EXPECT_TRUE(mh_->Strings().Index().contains(CStringHeap::TextHash(u"two")));
  EXPECT_FALSE(loaded->Strings().Index().contains(CStringHeap::TextHash(u"two")));
  EXPECT_TRUE(loaded->Strings().Index().contains(CStringHeap::TextHash(u"three")));
  EXPECT_EQ(loaded->Strings().AddString(u"new a"), 2);
  EXPECT_EQ(loaded->Strings().AddString(u"new b"), 5);
  EXPECT_EQ(loaded->Strings().AddString(u"one"), 1);  // the hash index came back
}

TEST_F(StorageIoTest, AJournalRecordInTheContentIsRefusedAndListedFromTheJournal) {
  CActionRecord action;
  action.bytes = {1, 2};
  StoreRecords({&action});
  try {
    mh_->InitFromStorage();
    FAIL() << "loaded";
  } catch (const base::XOVM& e) {
    EXPECT_STREQ(e.what(), "Action storage found in Load buffer");
  }
  EXPECT_EQ(mh_->GetSheetCount(), 0);

  storage_->MutableCommitted(EStorageStream::Control).clear();
  mh_->KeepActionData(mh_->AddActionData(6));
  ASSERT_TRUE(mh_->Storage().WriterPass());
  RefPtr<CMemoryHandler> loaded = Loaded();
  loaded->ResetContent();
  EXPECT_EQ(loaded->GetActionDataCount(), 1);
}

TEST_F(StorageIoTest, AWriterPassWithNothingPendingOpensNoStream) {
  mh_->InsertSheets(0, 1);
  const int64_t opened = storage_->StreamOpenCount();
  EXPECT_FALSE(mh_->Storage().WriterPass());
  EXPECT_EQ(storage_->StreamOpenCount(), opened);
  mh_->SetText({0, 0, 0}, u"queued block", true, true);
  EXPECT_TRUE(mh_->Storage().WriterPass());
  EXPECT_GT(storage_->StreamOpenCount(), opened);
}

// Without a storage a pass has nowhere to write: it reports nothing written and what changed
// waits for a storage.
TEST_F(StorageIoTest, AWriterPassWithoutAStorageWaitsForOne) {
  RefPtr<CMemoryHandler> alone = base::MakeRef<CMemoryHandler>();
  alone->Init(&heap_, &heap_);
  alone->InsertSheets(0, 1);
  alone->SetText({0, 0, 0}, u"changed block", true, true);
  EXPECT_FALSE(alone->Storage().WriterPass());
  alone->Storage().SetStorage(storage_);
  const int64_t opened = storage_->StreamOpenCount();
  EXPECT_TRUE(alone->Storage().WriterPass());
  EXPECT_GT(storage_->StreamOpenCount(), opened);
}

TEST_F(StorageIoTest, JournalRecordsGoThroughTheWriterAndComeBack) {
  mh_->InsertSheets(0, 1);
  mh_->SetText({0, 0, 0}, u"queued block", true, true);
  EXPECT_EQ(mh_->Strings().Slots().GetDirtyCount(), 1);
  for (int32_t type : {7, 9}) {
    RefPtr<IActionData> record = mh_->AddActionData(type);
    record->Append(5, "bytes");
    mh_->KeepActionData(record);
  }
  EXPECT_TRUE(mh_->Storage().WriterPass());
  EXPECT_EQ(mh_->GetActionDataCount(), 0);
  EXPECT_EQ(mh_->Strings().Slots().GetDirtyCount(), 0);
  // The pass wrote the block where a later full write can read it back.
  EXPECT_GE(mh_->Strings().Slots().Blocks()[0]->StoredOffset(), 0);
  mh_->KeepActionData(mh_->AddActionData(11));
  EXPECT_TRUE(mh_->Storage().WriterPass());  // appends: the first pass's records stay

  RefPtr<CMemoryHandler> loaded = FreshHandler();
  loaded->ResetContent();
  ASSERT_EQ(loaded->GetActionDataCount(), 3);
  unsigned char bytes[9] = {};
  ASSERT_EQ(loaded->GetActionData(1)->GetSize(), 9);
  loaded->GetActionData(1)->CopyTo(bytes);
  EXPECT_EQ(std::memcmp(bytes, "\x09\0\0\0bytes", 9), 0);
}

TEST_F(StorageIoTest, WriterThreadWritesWhatWasQueuedAndStops) {
  mh_->KeepActionData(mh_->AddActionData(3));
  ASSERT_NE(mh_->StartWriterThread(), nullptr);
  mh_->Storage().StopWriterThread();
  EXPECT_EQ(mh_->GetActionDataCount(), 0);
  EXPECT_EQ(StoredJournal(FreshHandler()), std::vector<int32_t>{3});
  mh_->Storage().StartWriterThread(std::chrono::hours(1));  // stopped by the destructor
}

// Each formula entry is stored with the area set of the cells that hold it, a set of the
// area-set table that the entry keeps a reference to.
TEST_F(StorageIoTest, FormulaEntriesNameTheAreaSetOfTheirCells) {
  FillDocument(*mh_);
  mh_->SetFormula({0, 5, 9}, u"=A1&\"x\"");
  Commit(*mh_);
  std::map<int32_t, RangeList> sets;
  std::map<int32_t, int32_t> setCounts;
  std::vector<CFormulaRecord> formulas;
  RewriteContent([&](IStorageData& record) {
    if (record.GetType() == EStorageDataType::Formula)
      formulas.push_back(static_cast<CFormulaRecord&>(record));
    if (record.GetType() == EStorageDataType::AreaSet) {
      const auto& set = static_cast<const CAreaSetRecord&>(record);
      sets[set.id] = set.ranges;
      setCounts[set.id] = set.refCount;
    }
    return true;
  });
  ASSERT_EQ(formulas.size(), 2u);
  for (const CFormulaRecord& formula : formulas) {
    SCOPED_TRACE(formula.id);
    ASSERT_NE(formula.areaSetId, 0);
    ASSERT_EQ(sets.count(formula.areaSetId), 1u);
    EXPECT_EQ(setCounts[formula.areaSetId], 1);  // the entry's own reference
    RefPtr<IAreaSet> cells = mh_->Formulas().GetFormulaEntry(formula.id)->GetCells();
    EXPECT_EQ(DescribeRanges(sets[formula.areaSetId]), DescribeRanges(cells->GetRanges()));
  }
  RefPtr<CMemoryHandler> loaded = Loaded();
  EXPECT_EQ(Describe(*loaded), Describe(*mh_));

  // A saved entry whose cells go keeps no set alive; an unchanged one keeps its set.
  const int32_t removed = mh_->Values().ReadFormulaId({1, 0, 1500});
  const int32_t kept = mh_->Values().ReadFormulaId({0, 0, 3});
  const int32_t keptSet = mh_->Formulas().EntryAt(kept)->StoredCellsId();
  const int32_t removedSet = mh_->Formulas().EntryAt(removed)->StoredCellsId();
  mh_->ClearValue({1, 0, 1500}, true, nullptr);
  EXPECT_EQ(mh_->Formulas().EntryAt(removed), nullptr);
  EXPECT_EQ(mh_->AreaSets().SetAt(removedSet), nullptr);
  Commit(*mh_);
  EXPECT_EQ(mh_->Formulas().EntryAt(kept)->StoredCellsId(), keptSet);
  EXPECT_EQ(Describe(*Loaded()), Describe(*mh_));
}

// Content stored before formula entries named their cells' area set loads as it did: the cells
// are found from the cell records.
TEST_F(StorageIoTest, ContentWithoutFormulaAreaSetsStillLoads) {
  FillDocument(*mh_);
  Commit(*mh_);
  StoreWithoutFormulaAreaSets();
  RefPtr<CMemoryHandler> loaded = Loaded();
  EXPECT_EQ(Describe(*loaded), Describe(*mh_));
  Commit(*loaded);  // and is stored in the new form
  EXPECT_EQ(Describe(*Loaded()), Describe(*mh_));
}

// A formula's stored area set that cannot hold its cells fails the load; one that names other
// cells than those holding the formula (blocks are not read at the load) leaves a document that
// reads, changes and saves without harm.
TEST_F(StorageIoTest, DamagedFormulaAreaSetsFailTheLoadOrStayHarmless) {
  FillDocument(*mh_);
  Commit(*mh_);
  const CMemoryBackingStorage::Bytes original = storage_->Committed(EStorageStream::Control);
  const int32_t setId = mh_->Formulas().EntryAt(mh_->Values().ReadFormulaId({0, 0, 3}))
                            ->StoredCellsId();
  const std::vector<std::tuple<const char*, std::function<void(RangeList&)>, bool>> damages = {
      {"an open range", [](RangeList& r) { r = {{0, 0, 3, -1, 1}}; }, true},
      {"a sheet not stored", [](RangeList& r) { r.push_back({7, 0, 0, 1, 1}); }, true},
      {"no cells", [](RangeList& r) { r.clear(); }, true},
      {"a cell without the formula", [](RangeList& r) { r.push_back({0, 4, 4, 1, 1}); }, false},
      {"a formula cell left out", [](RangeList& r) { r = {{0, 0, 3, 1, 1}}; }, false},
      {"a cell twice", [](RangeList& r) { r.push_back({0, 1, 3, 1, 1}); }, false},
  };
  for (const auto& [name, damage, refused] : damages) {
    SCOPED_TRACE(name);
    storage_->MutableCommitted(EStorageStream::Control) = original;
    RewriteContent([&](IStorageData& record) {
      if (record.GetType() == EStorageDataType::AreaSet &&
          static_cast<CAreaSetRecord&>(record).id == setId)
        damage(static_cast<CAreaSetRecord&>(record).ranges);
      return true;
    });
    RefPtr<CMemoryHandler> mh = FreshHandler();
    if (refused) {
      EXPECT_THROW(mh->InitFromStorage(), base::XOVM);
      continue;
    }
    ASSERT_EQ(mh->InitFromStorage(), base::NoError);
    Describe(*mh);
    for (int32_t column = 0; column < 6; ++column) {
      for (int32_t row = 0; row < 6; ++row) {
        mh->SetFormula({0, column, row}, u"=1");
        mh->ClearValue({0, column, row}, true, nullptr);
      }
    }
    mh->ClearValue({1, 0, 1500}, true, nullptr);
    mh->WriteContent(0);
    storage_->MutableCommitted(EStorageStream::Control) = original;
  }
  storage_->MutableCommitted(EStorageStream::Control) = original;
  RewriteContent([&](IStorageData& record) {
    if (record.GetType() == EStorageDataType::Formula)
      static_cast<CFormulaRecord&>(record).areaSetId = 999;
    return true;
  });
  EXPECT_THROW(FreshHandler()->InitFromStorage(), base::XOVM);
}

// A load reads the records and the string blocks; each cell block is read when a cell of it is
// first used, once.
TEST_F(StorageIoTest, AFreshLoadReadsEachBlockOnFirstUseOnly) {
  constexpr int32_t kBlocks = 40;
  mh_->InsertSheets(0, 1);
  for (int32_t column = 0; column < kBlocks; ++column) {
    mh_->SetText({0, column, 0}, u"t" + std::u16string(1, u'a' + column % 26), true, true);
    mh_->SetFormula({0, column, 1}, column % 2 == 0 ? u"=A1" : u"=B1");
  }
  Commit(*mh_);
  const int64_t before = storage_->ReadCount();
  RefPtr<CMemoryHandler> loaded = Loaded();
  EXPECT_EQ(storage_->ReadCount() - before, 1);  // the one string block
  for (int32_t pass = 0; pass < 2; ++pass) {
    for (int32_t column = 0; column < kBlocks; ++column) {
      EXPECT_EQ(loaded->GetText({0, column, 0}), mh_->GetText({0, column, 0}));
      EXPECT_EQ(storage_->ReadCount() - before, 2 + column + (pass == 1 ? kBlocks - 1 - column : 0));
    }
  }
  // The formula cells were known without a read.
  const int32_t id = loaded->Values().ReadFormulaId({0, 0, 1});
  EXPECT_EQ(DescribeRanges(loaded->Formulas().EntryAt(id)->Cells().Snapshot()),
            DescribeRanges(mh_->Formulas().EntryAt(id)->Cells().Snapshot()));
  EXPECT_EQ(Describe(*loaded), Describe(*mh_));
}

// A host that saves a loaded document to another storage gets every block, read or not.
TEST_F(StorageIoTest, ALoadedDocumentSavesToAnotherStorage) {
  FillDocument(*mh_);
  Commit(*mh_);
  RefPtr<CMemoryHandler> loaded = Loaded();
  const std::string expected = Describe(*mh_);
  RefPtr<CMemoryBackingStorage> first = storage_;
  storage_ = base::MakeRef<CMemoryBackingStorage>();
  loaded->Storage().SetStorage(storage_);
  const int64_t reads = first->ReadCount();
  Commit(*loaded);
  EXPECT_EQ(first->ReadCount(), reads);  // read before the switch, not after
  EXPECT_EQ(Describe(*Loaded()), expected);
}

// A host that lets go of the storage after a load keeps every cell, read or not.
TEST_F(StorageIoTest, ALoadedDocumentKeepsItsCellsWithoutItsStorage) {
  FillDocument(*mh_);
  Commit(*mh_);
  RefPtr<CMemoryHandler> loaded = Loaded();
  loaded->Storage().ReleaseStorage();
  EXPECT_EQ(Describe(*loaded), Describe(*mh_));
}

// A stored block whose records name what does not exist is found on its first use: readers and
// writers fail, and nothing of the block was taken in.
TEST_F(StorageIoTest, ADamagedBlockFailsCleanlyOnFirstUse) {
  FillDocument(*mh_);
  Commit(*mh_);
  const int32_t offset = mh_->CellStore().GetBlockForCell({0, 0, 0})->StoredOffset();
  const uint32_t stringId = mh_->Values().ReadRecord({0, 0, 0}).StringId();
  const CMemoryBackingStorage::Bytes original = storage_->Committed(EStorageStream::Cells);
  const std::vector<std::pair<const char*, std::function<void(CellRecord&)>>> damages = {
      {"an unknown kind", [](CellRecord& r) { r.control = (r.control & ~uint64_t{0xF}) | 9; }},
      {"an unknown string", [](CellRecord& r) { r.payload = 999; }},
      {"an unknown formula", [](CellRecord& r) { r.SetFormulaId(77); }},
      {"an unknown range set", [](CellRecord& r) { r.SetAttributeSetId(55); }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    CMemoryBackingStorage::Bytes& cells = storage_->MutableCommitted(EStorageStream::Cells);
    cells = original;
    unsigned char* first = cells.data() + offset + 4;  // after the entry's length
    CellRecord record = LoadRecord(first);
    damage(record);
    std::memcpy(first, &record, sizeof record);
    RefPtr<CMemoryHandler> loaded = Loaded();
    const int32_t count = loaded->Strings().Table()[stringId - 1]->GetRefCount();
    // Its cells are not known: every read fails, none reads as empty.
    EXPECT_THROW(loaded->GetText({0, 0, 0}), base::XOVM);
    EXPECT_THROW(loaded->Values().ReadRecord({0, 0, 3}), base::XOVM);
    EXPECT_THROW(loaded->GetText({0, 0, 0}), base::XOVM);
    EXPECT_THROW(loaded->SetText({0, 0, 0}, u"x", true, true), base::XOVM);
    EXPECT_THROW(loaded->CellStore().GetBlockForCell({0, 0, 0}), base::XOVM);
    EXPECT_EQ(loaded->Strings().Table()[stringId - 1]->GetRefCount(), count);
    EXPECT_EQ(loaded->GetNumber({1, 0, 1500}), 7);  // other blocks read as stored
  }
}

// Blocks keep their stored positions and are read when their memory is first needed; a read that
// comes back short fails the load, a stored size that differs fails the cell's readers.
TEST_F(StorageIoTest, StoredBlocksAreReadOnFirstUse) {
  FillDocument(*mh_);
  Commit(*mh_);
  RefPtr<CMemoryHandler> loaded = Loaded();
  RefPtr<CCellBlock> block = loaded->CellStore().GetBlockForCell({0, 0, 0});
  ASSERT_TRUE(block);
  ASSERT_GE(block->StoredOffset(), 0);
  block->Memory().Release();
  const int64_t reads = storage_->ReadCount();
  EXPECT_EQ(loaded->GetText({0, 0, 0}), u"hello");
  EXPECT_EQ(storage_->ReadCount(), reads + 1);
  EXPECT_TRUE(block->Memory().IsPresent());

  // Written again while its memory is absent: its stored bytes are read back.
  block->Memory().Release();
  Commit(*loaded);
  EXPECT_EQ(Describe(*Loaded()), Describe(*loaded));

  block = loaded->CellStore().GetBlockForCell({0, 0, 0});
  block->Memory().Release();
  block->SetStoredOffset(block->StoredOffset() + 4, 0);  // another size there
  EXPECT_THROW(loaded->GetText({0, 0, 0}), base::XOVM);
  EXPECT_THROW(loaded->SetText({0, 0, 0}, u"x", true, true), base::XOVM);

  storage_->ShortenReads(1);
  RefPtr<CMemoryHandler> shortened = FreshHandler();
  EXPECT_THROW(shortened->InitFromStorage(), base::XOVM);
  EXPECT_EQ(shortened->GetSheetCount(), 0);
}

// A read that comes back short fails the operation in progress only: the next read or write of
// the block reads it again. A stored size that differs is damage that stays: the block is marked,
// and a full write keeps its stored bytes as they are rather than leaving it out.
TEST_F(StorageIoTest, AShortReadFailsOnlyTheOperationInProgress) {
  FillDocument(*mh_);
  Commit(*mh_);
  RefPtr<CMemoryHandler> loaded = Loaded();
  RefPtr<CCellBlock> block = loaded->CellStore().GetBlockForCell({0, 0, 0});
  ASSERT_TRUE(block);
  const int32_t stored = block->StoredOffset();
  block->Memory().Release();
  storage_->ShortenReads(1);
  EXPECT_THROW(loaded->GetText({0, 0, 0}), base::XOVM);
  EXPECT_THROW(loaded->WriteContent(0), base::XOVM);
  storage_->Discard();
  loaded->Save(false);
  EXPECT_FALSE(block->IsDamaged());
  storage_->ShortenReads(0);
  EXPECT_EQ(loaded->GetText({0, 0, 0}), u"hello");

  block->Memory().Release();
  block->SetStoredOffset(stored + 4, 0);  // another size there
  EXPECT_THROW(loaded->GetText({0, 0, 0}), base::XOVM);
  EXPECT_TRUE(block->IsDamaged());
  Commit(*loaded);  // kept as stored there, damaged
  EXPECT_GE(block->StoredOffset(), 0);
  EXPECT_THROW(Loaded()->GetText({0, 0, 0}), base::XOVM);
}

TEST_F(StorageIoTest, SaveCommitsOrDropsTheWrittenOffsets) {
  mh_->InsertSheets(0, 1);
  mh_->SetNumber({0, 0, 0}, 1, KindNumber, true);
  RefPtr<CCellBlock> block = mh_->CellStore().GetBlockForCell({0, 0, 0});
  mh_->WriteContent(0);
  EXPECT_EQ(block->WrittenOffset(), 0);
  EXPECT_EQ(block->StoredOffset(), -1);
  storage_->Discard();
  mh_->Save(false);
  EXPECT_EQ(block->WrittenOffset(), -1);
  EXPECT_EQ(block->StoredOffset(), -1);
  for (const RefPtr<CStringBlock>& strings : mh_->Strings().Slots().Blocks())
    EXPECT_EQ(strings->WrittenOffset(), -1);

  Commit(*mh_);
  EXPECT_EQ(block->StoredOffset(), 0);
  EXPECT_EQ(block->StorageStream(), 0);
  EXPECT_EQ(block->WrittenOffset(), -1);

  // A block never stored and without memory is not written and gives no record.
  auto empty = base::MakeRef<CCellBlock>();
  mh_->CellStore().SetBlock({0, 3, 0}, empty);
  mh_->WriteContent(0);
  EXPECT_EQ(empty->WrittenOffset(), -1);
  EXPECT_FALSE(empty->Memory().IsPresent());
}

// The stored blocks of a memory handler, cell and row-property blocks alike, found without
// reading any of them.
std::vector<IStoreBlock*> StoredBlocksOf(CMemoryHandler& mh) {
  std::vector<IStoreBlock*> blocks;
  for (int32_t s = 0; s < mh.CellStore().GetSheetCount(); ++s) {
    const SheetRecord* sheet = mh.CellStore().GetSheetData(s);
    if (sheet == nullptr) continue;
    for (const auto& band : sheet->rowBands) {
      for (const auto& block : band->cellBlocks)
        if (block && block->StoredOffset() >= 0) blocks.push_back(block.get());
      for (const auto& block : band->propertyBlocks)
        if (block && block->StoredOffset() >= 0) blocks.push_back(block.get());
    }
  }
  return blocks;
}

// A full write copies the blocks a load left unread without taking them in. Until the commit of
// the written offsets, a read finds each one at its old position while the host keeps its
// storage, and at its new one once the host committed the write (a block written ahead moves
// every stored one, so that the old position then holds another block's records). Whatever the
// host does in between, no unread block was taken in, every cell reads as stored, and the next
// save keeps it.
TEST_F(StorageIoTest, FullWritesLeaveUnreadBlocksUnread) {
  enum Step { kWrite, kFailedWrite, kHostCommit, kHostDiscard, kEngineCommit, kEngineDrop };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"written, not committed", {kWrite}},
      {"between the storage's commit and the engine's", {kWrite, kHostCommit}},
      {"committed", {kWrite, kHostCommit, kEngineCommit}},
      {"discarded", {kWrite, kHostDiscard, kEngineDrop}},
      {"written twice, the storage committing each", {kWrite, kHostCommit, kWrite, kHostCommit}},
      {"written twice, each committed",
       {kWrite, kHostCommit, kEngineCommit, kWrite, kHostCommit, kEngineCommit}},
      {"discarded, then written again", {kWrite, kHostDiscard, kWrite, kHostCommit}},
      {"committed by the storage, then a write that fails", {kWrite, kHostCommit, kFailedWrite}},
  };
  const CMemoryBackingStorage::Streams stored = StoreBlocksThatMove();
  const std::string expected = Describe(*mh_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<CMemoryHandler> loaded = LoadedWithABlockAhead(stored);
    const std::vector<IStoreBlock*> unread = StoredBlocksOf(*loaded);
    ASSERT_EQ(unread.size(), 7u);  // six cell blocks and a row-property block
    for (const Step step : c.steps) {
      switch (step) {
        case kWrite:
          loaded->WriteContent(0);
          break;
        case kFailedWrite:
          storage_->FailWritesAfter(5);
          EXPECT_THROW(loaded->WriteContent(0), base::XOVM);
          storage_->FailWritesAfter(std::nullopt);
          storage_->Discard();
          break;
        case kHostCommit:
          ASSERT_TRUE(storage_->Commit());
          break;
        case kHostDiscard:
          storage_->Discard();
          break;
        case kEngineCommit:
          loaded->Save(true);
          break;
        case kEngineDrop:
          loaded->Save(false);
          break;
      }
    }
    for (IStoreBlock* block : unread) EXPECT_FALSE(block->Memory().IsPresent());
    EXPECT_EQ(Describe(*loaded), expected);
    Commit(*loaded);
    EXPECT_EQ(Describe(*Loaded()), expected);
  }
}

// First reads from several threads while the engine commits the written offsets of a full
// write the host committed: each finds its block's records, whether it reads before or after
// the commit, and the blocks nobody read stay out of memory.
TEST_F(StorageIoTest, FirstReadsDuringTheEnginesCommitFindTheStoredCells) {
  const CMemoryBackingStorage::Streams stored = StoreBlocksThatMove();
  constexpr int32_t kReaders = 3;  // columns B to D; E, F and the second sheet stay unread
  for (int32_t round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RefPtr<CMemoryHandler> loaded = LoadedWithABlockAhead(stored);
    const std::vector<IStoreBlock*> blocks = StoredBlocksOf(*loaded);
    loaded->WriteContent(0);
    ASSERT_TRUE(storage_->Commit());
    std::atomic<int32_t> waiting{kReaders + 1};
    std::vector<double> read(kReaders, 0);
    std::vector<std::thread> readers;
    for (int32_t t = 0; t < kReaders; ++t) {
      readers.emplace_back([&, t] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        read[static_cast<size_t>(t)] = loaded->GetNumber({0, 1 + t, 2});
      });
    }
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
    loaded->Save(true);
    for (std::thread& reader : readers) reader.join();
    for (int32_t t = 0; t < kReaders; ++t)
      EXPECT_EQ(read[static_cast<size_t>(t)], (1 + t) * 10 + 2);
    int32_t present = 0;
    for (IStoreBlock* block : blocks) present += block->Memory().IsPresent() ? 1 : 0;
    EXPECT_EQ(present, kReaders);
    EXPECT_EQ(Describe(*loaded), Describe(*mh_));
  }
}

// A full write first writes the journal records still queued: a record is then either still
// queued (its pass failed) or in the stored journal, never lost, twice or behind a later one,
// whether the full write fails, or succeeds and is never committed.
TEST_F(StorageIoTest, AFailedFullWriteDropsItsPositionsAndKeepsTheJournal) {
  FillDocument(*mh_);
  Commit(*mh_);
  const std::string committed = Describe(*mh_);
  mh_->SetText({0, 5, 5}, u"not saved", true, true);
  mh_->KeepActionData(mh_->AddActionData(4));
  RefPtr<CCellBlock> block = mh_->CellStore().GetBlockForCell({0, 0, 0});
  const int32_t stored = block->StoredOffset();
  for (int64_t goodWrites : {0, 1, 5, 20}) {
    storage_->FailWritesAfter(goodWrites);
    EXPECT_THROW(mh_->WriteContent(0), base::XOVM) << goodWrites;
    storage_->Discard();
    EXPECT_EQ(block->WrittenOffset(), -1);
    EXPECT_EQ(block->StoredOffset(), stored);
    storage_->FailWritesAfter(std::nullopt);
    const std::vector<int32_t> journal = StoredJournal(FreshHandler());
    EXPECT_EQ(mh_->GetActionDataCount() + journal.size(), 1u) << goodWrites;
    EXPECT_EQ(journal, goodWrites < 3 ? std::vector<int32_t>{} : std::vector<int32_t>{4})
        << goodWrites;  // the pass writes the record, the block and the block's record
  }
  mh_->WriteContent(0);
  EXPECT_EQ(mh_->GetActionDataCount(), 0);
  storage_->Crash();  // between write and commit
  mh_->Save(false);
  EXPECT_EQ(mh_->GetActionDataCount(), 0);
  EXPECT_EQ(StoredJournal(FreshHandler()), std::vector<int32_t>{4});
  EXPECT_EQ(Describe(*Loaded()), committed);
}

// Every truncation and a bit flip in every byte of one stream: the load either succeeds or is
// refused with XOVM, never crashes or reads out of bounds (run under the sanitizers too). Damage
// shows as a refused load, or, in the cell and row-property blocks read on first use, as reads
// of a block that fail (XOVM) or row-property blocks left out of the loaded document. One case
// per stream, so that the streams run side by side.
class StorageDamageTest : public StorageIoTest,
                          public ::testing::WithParamInterface<EStorageStream> {};

TEST_P(StorageDamageTest, DamagedStoresAreRefusedCleanly) {
  const EStorageStream stream = GetParam();
  FillDocument(*mh_);
  Commit(*mh_);
  for (int32_t type : {1, 2}) {
    RefPtr<IActionData> record = mh_->AddActionData(type);
    record->Append(3, "abc");
    mh_->KeepActionData(record);
  }
  mh_->SetText({0, 7, 7}, u"after the save", true, true);
  ASSERT_TRUE(mh_->Storage().WriterPass());
  int refused = 0, loaded = 0, changed = 0;
  std::string intact;
  const auto tryLoad = [&] {
    RefPtr<CMemoryHandler> mh = FreshHandler();
    bool contentLoaded = false;
    try {
      mh->InitFromStorage();
      contentLoaded = true;
      mh->Storage().ResetContent();
    } catch (const base::XOVM&) {
      ++refused;
      if (!contentLoaded) {
        EXPECT_EQ(mh->GetSheetCount(), 0);
      }
      EXPECT_EQ(mh->GetActionDataCount(), 0);
      return;
    }
    ++loaded;
    try {
      if (Describe(*mh) != intact) ++changed;
    } catch (const base::XOVM&) {
      ++changed;  // a block that cannot be read fails its readers
    }
  };
  const CMemoryBackingStorage::Bytes original = storage_->Committed(stream);
  ASSERT_FALSE(original.empty());
  {
    RefPtr<CMemoryHandler> mh = FreshHandler();
    mh->InitFromStorage();
    mh->Storage().ResetContent();
    intact = Describe(*mh);
  }
  // Strings hold 16000-byte blocks: sample them, walk every byte of the others.
  const size_t step = original.size() > 4096 ? 97 : 1;
  for (size_t cut = 0; cut < original.size(); cut += step == 1 ? 3 : step) {
    storage_->MutableCommitted(stream).assign(original.begin(), original.begin() + cut);
    tryLoad();
  }
  for (size_t at = 0; at < original.size(); at += step) {
    storage_->MutableCommitted(stream) = original;
    storage_->MutableCommitted(stream)[at] ^= static_cast<unsigned char>(1u << (at % 8));
    tryLoad();
  }
  storage_->MutableCommitted(stream) = original;
  const bool readOnFirstUse = stream == EStorageStream::Cells || stream == EStorageStream::RowProperties;
  EXPECT_GT(readOnFirstUse ? refused + changed : refused, 0);
  EXPECT_GT(loaded, 0);
}

std::string StreamName(const ::testing::TestParamInfo<EStorageStream>& info) {
  static constexpr const char* kNames[kStorageStreamCount] = {"Control", "Journal", "Cells",
                                                              "RowProperties", "Strings"};
  return kNames[static_cast<int32_t>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryStream, StorageDamageTest,
                         ::testing::Values(EStorageStream::Control, EStorageStream::Journal,
                                           EStorageStream::Cells, EStorageStream::RowProperties,
                                           EStorageStream::Strings),
                         StreamName);

TEST_F(StorageIoTest, LoadedJournalRecordsAreListedButNeverWrittenAgain) {
  for (int32_t type : {7, 9}) mh_->KeepActionData(mh_->AddActionData(type));
  ASSERT_TRUE(mh_->Storage().WriterPass());

  RefPtr<CMemoryHandler> loaded = FreshHandler();
  loaded->KeepActionData(loaded->AddActionData(3));
  EXPECT_EQ(loaded->Storage().ResetContent(), base::NoError);
  EXPECT_EQ(loaded->Storage().ResetContent(), base::NoError);  // replaces, does not add
  EXPECT_EQ(loaded->GetActionDataCount(), 3);
  EXPECT_FALSE(FreshHandler()->Storage().WriterPass());  // nothing queued
  ASSERT_TRUE(loaded->Storage().WriterPass());
  EXPECT_EQ(StoredJournal(FreshHandler()), (std::vector<int32_t>{7, 9, 3}));
}

// The stored journal read for a replay: the records ResetContent would list, in order, while the
// list stays as it is; a record kept by an action joins the queue only with a storage.
TEST_F(StorageIoTest, StoredJournalIsReadWithoutListingIt) {
  for (int32_t type : {7, 9}) mh_->KeepActionData(mh_->AddActionData(type));
  ASSERT_TRUE(mh_->Storage().WriterPass());

  RefPtr<CMemoryHandler> loaded = FreshHandler();
  loaded->KeepActionData(loaded->AddActionData(3));
  const std::vector<RefPtr<IActionData>> stored = loaded->Storage().ReadStoredJournal();
  ASSERT_EQ(stored.size(), 2u);
  int32_t type = 0;
  stored[1]->CopyTo(&type);
  EXPECT_EQ(type, 9);
  EXPECT_EQ(loaded->GetActionDataCount(), 1);
  loaded->ResetContent();
  ASSERT_EQ(loaded->GetActionDataCount(), 3);
  loaded->Journal().DropLoadedActionData();
  ASSERT_EQ(loaded->GetActionDataCount(), 1);
  loaded->GetActionData(0)->CopyTo(&type);
  EXPECT_EQ(type, 3);

  storage_->MutableCommitted(EStorageStream::Journal).resize(9);
  EXPECT_THROW(loaded->Storage().ReadStoredJournal(), base::XOVM);
  EXPECT_EQ(loaded->GetActionDataCount(), 1);

  RefPtr<CMemoryHandler> alone = base::MakeRef<CMemoryHandler>();
  alone->Init(&heap_, &heap_);
  alone->KeepActionData(alone->AddActionData(1));
  EXPECT_EQ(alone->GetActionDataCount(), 0);
}

// A pass that fails at any of its writes leaves no record of itself; the next pass writes the
// whole queue once.
TEST_F(StorageIoTest, FailedWriterPassesWriteNothingTwice) {
  for (int64_t goodWrites = 0; goodWrites < 4; ++goodWrites) {  // a pass writes four times
    RefPtr<CMemoryBackingStorage> storage = base::MakeRef<CMemoryBackingStorage>();
    RefPtr<CMemoryHandler> mh = base::MakeRef<CMemoryHandler>();
    mh->Init(&heap_, &heap_);
    mh->Storage().SetStorage(storage);
    mh->InsertSheets(0, 1);
    mh->SetText({0, 0, 0}, u"in a string block", true, true);
    for (int32_t type : {1, 2}) mh->KeepActionData(mh->AddActionData(type));
    storage->FailWritesAfter(goodWrites);
    EXPECT_FALSE(mh->Storage().WriterPass()) << goodWrites;
    EXPECT_EQ(mh->GetActionDataCount(), 2);
    EXPECT_EQ(mh->Strings().Slots().GetDirtyCount(), 1);
    EXPECT_EQ(mh->Strings().Slots().Blocks()[0]->StoredOffset(), -1);
    storage->FailWritesAfter(std::nullopt);
    ASSERT_TRUE(mh->Storage().WriterPass());
    RefPtr<CMemoryHandler> fresh = base::MakeRef<CMemoryHandler>();
    fresh->Init(&heap_, &heap_);
    fresh->Storage().SetStorage(storage);
    EXPECT_EQ(StoredJournal(fresh), (std::vector<int32_t>{1, 2})) << goodWrites;
  }
}

// A full write holds every change: its commit leaves an empty journal, and the writer's records
// of changes made before it are never written after it. Saving again and again keeps the store
// the size of one document.
TEST_F(StorageIoTest, AFullWriteSupersedesTheJournal) {
  FillDocument(*mh_);
  std::vector<size_t> sizes;
  for (int32_t round = 1; round <= 4; ++round) {
    mh_->SetText({0, 6, 6}, u"round " + std::u16string(1, u'0' + round), true, true);
    mh_->KeepActionData(mh_->AddActionData(round));
    ASSERT_TRUE(mh_->Storage().WriterPass());
    mh_->KeepActionData(mh_->AddActionData(10 + round));  // still queued at the full write
    Commit(*mh_);
    EXPECT_EQ(StoredJournal(FreshHandler()), std::vector<int32_t>{});
    EXPECT_FALSE(mh_->Storage().WriterPass());
    sizes.push_back(storage_->Committed(EStorageStream::Strings).size());
  }
  EXPECT_EQ(sizes.back(), sizes.front());
  EXPECT_EQ(Describe(*Loaded()), Describe(*mh_));
}

// The host saves while the writer thread runs: both use the storage one at a time.
TEST_F(StorageIoTest, HostSavesWhileTheWriterRuns) {
  mh_->InsertSheets(0, 1);
  mh_->Storage().StartWriterThread(std::chrono::milliseconds(1));
  for (int32_t type = 1; type <= 40; ++type) {
    mh_->SetText({0, 0, type}, u"value " + std::u16string(1, u'a' + type % 26), true, true);
    mh_->KeepActionData(mh_->AddActionData(type));
    if (type % 4 == 0) {
      mh_->WriteContent(0);
      if (type % 8 == 0) {
        ASSERT_TRUE(storage_->Commit());
        mh_->Save(true);
      } else {
        storage_->Discard();
        mh_->Save(false);
      }
    }
  }
  mh_->Storage().StopWriterThread();
  Commit(*mh_);
  EXPECT_EQ(StoredJournal(FreshHandler()), std::vector<int32_t>{});
  EXPECT_EQ(Describe(*Loaded()), Describe(*mh_));
}

// Random documents over several sheets and bands: every value kind, shared and long texts,
// formulas, references, named attributes, selections with holes and row properties, changed
// again after a load, come back the same.
TEST_F(StorageIoTest, RandomDocumentsComeBackTheSame) {
  const std::u16string texts[] = {u"a", u"shared", u"\u00e9t\u00e9", std::u16string(9000, u'L')};
  const std::u16string formulas[] = {u"=A1+1", u"=SUM([$0;$0:$3,$0])", u"=\"x\"&B2"};
  const std::u16string names[] = {u"CellFormat", u"Note", u"Style"};
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 random(seed);
    const auto pick = [&](int32_t n) {
      return static_cast<int32_t>(random() % static_cast<uint32_t>(n));
    };
    RefPtr<CMemoryHandler> mh = FreshHandler();
    mh->InsertSheets(0, 3);
    mh->DefineRowProperty(0, 1, 0, 8);
    for (int32_t round = 0; round < 2; ++round) {
      for (int32_t step = 0; step < 300; ++step) {
        const CellAddress at{pick(3), pick(13), pick(4) == 0 ? 1000 + pick(1200) : pick(40)};
        switch (pick(11)) {
          case 0:
            mh->SetText(at, texts[pick(4)], true, true);
            break;
          case 1:
            mh->SetInteger(at, static_cast<int64_t>(random()) << pick(32), true);
            break;
          case 2:
            mh->SetNumber(at, pick(100000) / 7.0, static_cast<uint32_t>(KindNumber + pick(5)),
                          true);
            break;
          case 3:
            mh->SetError(at, base::ErrorDivZero);
            break;
          case 4:
            mh->SetFormula(at, formulas[pick(3)]);
            break;
          case 5:
            mh->ClearValue(at, true, nullptr);
            break;
          case 6: {
            const int32_t column = pick(5), row = pick(5);
            mh->AddAttribute(at, CellReference({column, column + pick(3), pick(2) == 0},
                                               {row, row + pick(4), false}, pick(3), false));
            break;
          }
          case 7:
            mh->AddAttributeToRanges({{at.sheet, at.column, at.row, 1 + pick(3), 1 + pick(3)}},
                                     names[pick(3)], texts[pick(3)]);
            break;
          case 8: {
            const int32_t id = mh->CreateSelection();
            mh->GetSelection(id)->AddRange({at.sheet, at.column, at.row, 1, 1 + pick(5)});
            mh->GetSelection(id)->SetFlags(pick(8));
            if (pick(3) == 0) mh->Sets().Selections().ReleaseSelection(id);
            break;
          }
          case 9: {
            const int64_t value = pick(1000);
            mh->SetRowProperty(0, {1, 0, at.row}, &value);
            break;
          }
          default:
            mh->RemoveAttributeFromRanges({{at.sheet, 0, 0, 13, 2200}}, names[pick(3)]);
            break;
        }
      }
      Commit(*mh);
      RefPtr<CMemoryHandler> loaded = Loaded();
      ASSERT_TRUE(Describe(*loaded) == Describe(*mh)) << "seed " << seed << " round " << round;
      mh = loaded;  // the next round changes the loaded document
    }
  }
}

}  // namespace
}  // namespace sheet::storage
