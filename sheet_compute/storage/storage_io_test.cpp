/*
 * Round-trip and failure tests for keeping a CMemoryHandler's document in an in-memory storage. A
 * test fills a handler, calls WriteContent for the whole document or WriterPass for queued
 * changes, then Save, which commits or drops what is pending. A second handler on the same storage
 * loads the committed bytes, and Describe turns both documents into text to compare. Content and
 * journal are read apart: InitFromStorage brings back the document, ResetContent lists the journal
 * records. The failure tests break writes, commits, reads or the committed bytes between these
 * steps and check what is left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <tuple>

#include "base/xovm.h"
#include "storage/counting_heap.h"
#include "storage/memory_backing_storage.h"
#include "storage/memory_handler.h"
#include "storage/record_stream.h"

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
  // Seventeen significant digits tell any two different doubles apart, so a number that changed in
  // its last bit still changes the text.
  out << std::setprecision(17) << "flags " << mh.TestDocumentFlag(0x1) << mh.TestDocumentFlag(0x4)
      << '\n';
  for (int32_t s = 0; s < mh.GetSheetCount(); ++s) {
    const SheetSize size = mh.GetSheetSize(s);
    out << "sheet " << s << ' ' << Narrow(mh.GetSheetName(s)) << '\n';
    for (int32_t row = 0; row < size.rows; ++row) {
      for (int32_t column = 0; column < size.columns; ++column) {
        const CellAddress a{s, column, row};
        const CellRecord r = mh.Values().ReadRecord(a);
        // An empty record leaves no line at all, so its references are not printed either. The row
        // properties below are printed even for a row of empty cells.
        if (r.IsEmpty()) continue;
        out << column << ',' << row << " kind " << r.Kind() << " flags " << r.Flags();
        if (r.Kind() == KindText) out << " text " << Narrow(mh.GetText(a));
        if (r.Kind() == KindInteger) out << " int " << mh.GetInteger(a);
        if (r.Kind() >= KindNumber) out << " num " << mh.GetNumber(a);
        // std::hex stays set on the stream, so without the std::dec every later row, column and
        // integer would be printed in hexadecimal.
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
        // A failed read and a stored zero both print nothing, so a row without the property
        // compares equal to one that holds 0.
        if (mh.GetRowProperty(0, {s, kind, row}, &value) == base::NoError && value != 0)
          out << "rowprop " << kind << ',' << row << ' ' << value << '\n';
      }
    }
  }
  for (int32_t i = 0; i < mh.Sets().GetAttributeCount(); ++i) {
    RefPtr<CAttributeData> a = mh.Sets().GetAttributeRecord(i);
    if (!a) continue;
    RefPtr<CAttributeValue> value = a->GetValue();
    // A value that is not text is raw bytes without a closing zero, so the string is built with
    // its explicit size.
    out << "attribute " << Narrow(a->GetName()) << ' '
        << (value->IsText() ? Narrow(value->GetText())
                            : std::string(reinterpret_cast<const char*>(value->GetData()),
                                          static_cast<size_t>(value->GetDataSize())));
    if (RefPtr<IAreaSet> area = a->GetAreaSet()) out << ' ' << DescribeRanges(area->GetRanges());
    out << '\n';
  }
  // Selection ids start at 1 and a released id gives null. The id itself is printed, so a hole
  // must come back at the same place for two texts to agree.
  for (int32_t id = 1; id <= mh.GetSelectionCount(); ++id) {
    RefPtr<ISelectionData> selection = mh.GetSelection(id);
    if (!selection) continue;
    out << "selection " << id << " flags " << selection->GetFlags() << ' '
        << DescribeRanges(selection->GetRanges()) << '\n';
  }
  return out.str();
}

// Every handler of the fixture gets the same heap and storage, so what mh_ commits is what a
// FreshHandler finds.
class StorageIoTest : public ::testing::Test {
 protected:
  StorageIoTest() {
    mh_->Init(&heap_, &heap_);
    mh_->Storage().SetStorage(storage_);
  }

  // The handler starts without sheets even when the storage holds a document; the caller chooses
  // whether to load the content, the journal or both.
  RefPtr<CMemoryHandler> FreshHandler() {
    RefPtr<CMemoryHandler> mh = base::MakeRef<CMemoryHandler>();
    mh->Init(&heap_, &heap_);
    mh->Storage().SetStorage(storage_);
    return mh;
  }

  // Puts at least one of each stored thing into an empty handler: value kinds, errors, shared
  // texts and formulas, attributes, selections and row properties. Callers rely on the handler
  // being empty, since the sheet indexes and selection ids below are fixed.
  void FillDocument(CMemoryHandler& mh) {
    mh.InsertSheets(0, 2);
    mh.SetSheetName(0, u"Data");
    mh.SetSheetName(1, u"Q");
    mh.SetDocumentFlag(0x4, true);
    mh.SetText({0, 0, 0}, u"hello", true, true);
    mh.SetText({0, 1, 0}, u"hello", true, true);  // shares the string
    mh.SetInteger({0, 2, 0}, -1234567890123, true);
    mh.SetNumber({0, 3, 0}, 2.5, KindNumber, true);
    // The kind serves as the column and is added to the value, so each date cell holds its own
    // number and a mix-up of kinds or cells shows in the text.
    for (uint32_t kind = KindDate4; kind <= KindDate7; ++kind)
      mh.SetNumber({0, static_cast<int32_t>(kind), 1}, 45000.25 + kind, kind, true);
    mh.SetError({0, 0, 2}, base::ErrorDivZero);
    // The same formula text goes into two cells, so that the save test can check that both still
    // have one formula id after a load.
    mh.SetFormula({0, 0, 3}, u"=A1&\"x\"");
    mh.SetFormula({0, 1, 3}, u"=A1&\"x\"");
    mh.SetFormula({1, 0, 1500}, u"=SUM([$0;$0:$3,$0])");
    mh.SetNumber({1, 0, 1500}, 7, KindNumber, false);
    mh.AddAttribute({0, 0, 0}, CellReference({0, 0, false}, {3, 3, false}, 0, false));
    mh.AddAttribute({0, 0, 0}, CellReference({1, 1, false}, {3, 3, false}, 0, false));
    mh.AddAttributeToRanges({{0, 0, 0, 2, 2}}, u"CellFormat", u"0.00");
    // No ranges: an attribute must come back even when no cell carries it.
    mh.AddAttributeToRanges({}, u"Title", u"Budget");
    // The size 3 leaves out the closing zero of the literal, so the stored value is exactly the
    // three letters.
    mh.AddAttributeDataToRanges({{1, 0, 0, 1, 1}}, u"Blob", 3, "abc");
    // In an empty handler these get the ids 1, 2 and 3. The hole made below and the id 4 expected
    // after a load both rest on that.
    const int32_t first = mh.CreateSelection();
    const int32_t second = mh.CreateSelection();
    const int32_t third = mh.CreateSelection();
    mh.GetSelection(first)->AddRange({0, 1, 1, 2, 2});
    mh.GetSelection(third)->AddRange({1, 0, 0, 1, 3});
    mh.GetSelection(third)->SetFlags(5);
    mh.Sets().ReleaseSelection(second);  // a hole at id 2
    // The 8 is the size of the int64_t whose address is passed to SetRowProperty here and to
    // GetRowProperty in Describe.
    mh.DefineRowProperty(0, 0, 0, 8);
    const int64_t height = 42;
    mh.SetRowProperty(0, {0, 0, 3}, &height);
  }

  // WriteContent only leaves pending bytes; Save(true) makes them the committed document. A failed
  // ASSERT returns from this helper alone, so the calling test runs on after it.
  void SaveCommitted() {
    mh_->Storage().WriteContent();
    ASSERT_TRUE(mh_->Storage().Save(true));
  }

  // The order of the members matters: mh_ is built last and destroyed first, while the heap it
  // points to is still there.
  CountingHeap heap_;
  RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  RefPtr<CMemoryHandler> mh_ = base::MakeRef<CMemoryHandler>();
};

TEST_F(StorageIoTest, SaveThenLoadGivesTheSameDocument) {
  FillDocument(*mh_);
  // Taken before the save, so a save that altered the document in memory would show up as a
  // difference.
  const std::string before = Describe(*mh_);
  SaveCommitted();
  EXPECT_FALSE(mh_->IsModified());

  RefPtr<CMemoryHandler> loaded = FreshHandler();
  EXPECT_EQ(loaded->Storage().InitFromStorage(), base::NoError);
  EXPECT_EQ(Describe(*loaded), before);
  EXPECT_FALSE(loaded->IsModified());
  EXPECT_EQ(storage_->LockDepth(0), 0);
  // Shared values stay shared, and a loaded document keeps working.
  EXPECT_EQ(loaded->Values().ReadRecord({0, 0, 0}).StringId(),
            loaded->Values().ReadRecord({0, 1, 0}).StringId());
  EXPECT_EQ(loaded->Values().ReadFormulaId({0, 0, 3}), loaded->Values().ReadFormulaId({0, 1, 3}));
  // Cells 0,0 and 1,0 share one string, so the write must give the first cell another string and
  // leave the shared one as it is.
  loaded->SetText({0, 0, 0}, u"changed", true, true);
  EXPECT_EQ(loaded->GetText({0, 1, 0}), u"hello");
  // Ids 1 and 3 are in use and 2 is a hole. The result 4 shows that the hole came through the load
  // and that this call does not fill it.
  EXPECT_EQ(loaded->CreateSelectionReuse(0), 4);

  // Saving the loaded document again gives the same document once more.
  loaded->Storage().WriteContent();
  ASSERT_TRUE(loaded->Storage().Save(true));
  RefPtr<CMemoryHandler> again = FreshHandler();
  again->Storage().InitFromStorage();
  EXPECT_EQ(Describe(*again), Describe(*loaded));
}

TEST_F(StorageIoTest, JournalRecordsGoThroughTheWriterAndComeBack) {
  mh_->InsertSheets(0, 1);
  EXPECT_FALSE(mh_->Storage().WriterPass());  // nothing pending: no stream touched
  EXPECT_FALSE(storage_->HasPending());
  mh_->SetText({0, 0, 0}, u"queued block", true, true);
  // The new text makes one string slot dirty. The pass writes it together with the journal records
  // and clears the mark only once that has worked.
  EXPECT_EQ(mh_->Strings().Slots().GetDirtyCount(), 1);
  for (int32_t type : {7, 9}) {
    RefPtr<IActionData> record = mh_->AddActionData(type);
    record->Append(5, "bytes");
    mh_->Journal().QueueActionData(record);
  }
  EXPECT_TRUE(mh_->Storage().WriterPass());
  EXPECT_EQ(mh_->GetActionDataCount(), 0);
  EXPECT_EQ(mh_->Strings().Slots().GetDirtyCount(), 0);
  RefPtr<IActionData> third = mh_->AddActionData(11);
  mh_->Journal().QueueActionData(third);
  // Nothing has been committed yet, so this second pass must add to the pending journal of the
  // first one; the load below then finds 7, 9 and 11.
  EXPECT_TRUE(mh_->Storage().WriterPass());  // appends: the first pass's records stay
  ASSERT_TRUE(mh_->Storage().Save(true));

  RefPtr<CMemoryHandler> loaded = FreshHandler();
  loaded->Storage().InitFromStorage();
  EXPECT_EQ(loaded->Storage().ResetContent(), base::NoError);
  ASSERT_EQ(loaded->GetActionDataCount(), 3);
  unsigned char bytes[9] = {};
  // Index 1 is the record of type 9: four bytes for the type, low byte first, then the five
  // appended ones, 4 + 5 = 9.
  ASSERT_EQ(loaded->GetActionData(1)->GetSize(), 9);
  loaded->GetActionData(1)->CopyTo(bytes);
  EXPECT_EQ(std::memcmp(bytes, "\x09\0\0\0bytes", 9), 0);
}

TEST_F(StorageIoTest, WriterThreadWritesWhatWasQueuedAndStops) {
  mh_->Journal().QueueActionData(mh_->AddActionData(3));
  // With an hour between passes none can come from the timer during the test, so by the time
  // StopWriterThread returns the queue must have been written without it.
  mh_->Storage().StartWriterThread(std::chrono::hours(1));
  mh_->Storage().StopWriterThread();
  EXPECT_EQ(mh_->GetActionDataCount(), 0);
  // The thread writes but does not commit: the record is pending until someone calls Save.
  EXPECT_TRUE(storage_->HasPending());
  mh_->Storage().StartWriterThread(std::chrono::hours(1));  // stopped by the destructor
}

TEST_F(StorageIoTest, JournalRecordInTheContentIsRefused) {
  // Builds the control stream by hand, a header followed by an action record, which belongs in the
  // journal stream. The load must refuse it by its type.
  CRecordSink sink(*storage_, EStorageStream::Control);
  sink.PutHeader({kControlMagic, 1, 0, 1, 1000, CStringBlock::kSize});
  CActionRecord action;
  action.bytes = {1, 2};
  sink.Put(action);
  ASSERT_TRUE(storage_->Commit());
  // Written as try and catch because the message is checked too; a load that does not throw ends
  // in FAIL.
  try {
    mh_->Storage().InitFromStorage();
    FAIL() << "loaded";
  } catch (const base::XOVM& e) {
    EXPECT_STREQ(e.what(), "Action storage found in Load buffer");
  }
}

TEST_F(StorageIoTest, FailedOrInterruptedSaveLeavesTheCommittedDocument) {
  FillDocument(*mh_);
  const std::string committed = Describe(*mh_);
  SaveCommitted();
  // These edits change the description, so any part of an unsaved state that reached the committed
  // document would be seen at the end.
  mh_->SetText({0, 5, 5}, u"not saved", true, true);
  mh_->InsertSheets(2, 1);
  ASSERT_NE(Describe(*mh_), committed);

  // The count is how many writes succeed before the rest fail, from the very first one to well
  // into the document. The full write needs more than 20 writes, or the last round would not
  // throw.
  for (int64_t goodWrites : {0, 1, 5, 20}) {
    storage_->FailWritesAfter(goodWrites);
    EXPECT_THROW(mh_->Storage().WriteContent(), base::XOVM) << goodWrites;
    EXPECT_FALSE(storage_->HasPending());
  }
  storage_->FailWritesAfter(std::nullopt);

  mh_->Storage().WriteContent();
  // The crash drops the pending bytes without the handler being told, so the next WriteContent
  // must write the whole document and not build on what it wrote before.
  storage_->Crash();  // between write and commit
  storage_->FailCommit(true);
  mh_->Storage().WriteContent();
  EXPECT_FALSE(mh_->Storage().Save(true));
  // A refused commit must leave the document marked as modified, or the host would take the edits
  // for saved.
  EXPECT_TRUE(mh_->IsModified());
  storage_->FailCommit(false);

  RefPtr<CMemoryHandler> loaded = FreshHandler();
  loaded->Storage().InitFromStorage();
  EXPECT_EQ(Describe(*loaded), committed);
}

TEST_F(StorageIoTest, ShortReadsRefuseTheLoadAndLeaveNothing) {
  FillDocument(*mh_);
  SaveCommitted();
  storage_->ShortenReads(1);
  RefPtr<CMemoryHandler> loaded = FreshHandler();
  EXPECT_THROW(loaded->Storage().InitFromStorage(), base::XOVM);
  // The load throws partway, so whatever it had read by then must be gone and the lock it took
  // released.
  EXPECT_EQ(loaded->GetSheetCount(), 0);
  EXPECT_EQ(storage_->LockDepth(0), 0);
}

// Every truncation and a bit flip in every byte of each stream (the bit moves along with the byte):
// the load either succeeds or is refused with XOVM, never crashes or reads out of bounds (run under
// the sanitizers too).
TEST_F(StorageIoTest, DamagedStoresAreRefusedCleanly) {
  FillDocument(*mh_);
  for (int32_t type : {1, 2}) {
    RefPtr<IActionData> record = mh_->AddActionData(type);
    record->Append(3, "abc");
    mh_->Journal().QueueActionData(record);
  }
  ASSERT_TRUE(mh_->Storage().WriterPass());
  SaveCommitted();
  int refused = 0, loaded = 0;
  // Tries both halves of a load. If InitFromStorage throws, no sheet may be left; if only
  // ResetContent throws, the content stays and just the action list must be empty. Any exception
  // other than XOVM leaves the lambda and fails the test.
  const auto tryLoad = [&] {
    RefPtr<CMemoryHandler> mh = FreshHandler();
    bool contentLoaded = false;
    try {
      mh->Storage().InitFromStorage();
      contentLoaded = true;
      mh->Storage().ResetContent();
      ++loaded;
    } catch (const base::XOVM&) {
      ++refused;
      if (!contentLoaded) {
        EXPECT_EQ(mh->GetSheetCount(), 0);
      }
      EXPECT_EQ(mh->GetActionDataCount(), 0);
    }
  };
  for (EStorageStream stream :
       {EStorageStream::Control, EStorageStream::Journal, EStorageStream::Cells,
        EStorageStream::RowProperties, EStorageStream::Strings}) {
    const CMemoryBackingStorage::Bytes original = storage_->Committed(stream);
    ASSERT_FALSE(original.empty());
    // Strings hold 16000-byte blocks: sample them, walk every byte of the others.
    const size_t step = original.size() > 4096 ? 97 : 1;
    // Cuts fall on every third byte, which still meets each position within a four-byte field.
    for (size_t cut = 0; cut < original.size(); cut += step == 1 ? 3 : step) {
      storage_->MutableCommitted(stream).assign(original.begin(), original.begin() + cut);
      tryLoad();
    }
    for (size_t at = 0; at < original.size(); at += step) {
      // Each round starts from the whole stream again, so exactly one bit is wrong at a time.
      storage_->MutableCommitted(stream) = original;
      // Byte 10 has bit 2 flipped. The sampling step keeps the bit moving as well: 97 is 1 modulo
      // 8, so bytes 0, 97 and 194 get bits 0, 1 and 2.
      storage_->MutableCommitted(stream)[at] ^= static_cast<unsigned char>(1u << (at % 8));
      tryLoad();
    }
    // The next stream is damaged while all the others are whole again.
    storage_->MutableCommitted(stream) = original;
  }
  // Both counts must be above zero, or the test would also pass for a loader that refuses
  // everything or one that accepts everything.
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
}

// The action types of the committed journal, in order, as a fresh memory handler lists them.
std::vector<int32_t> CommittedJournal(RefPtr<CMemoryHandler> mh) {
  // ResetContent puts the stored records in front of those the handler already has queued, so a
  // handler with its own queue reports both.
  mh->Storage().ResetContent();
  std::vector<int32_t> types;
  for (int32_t i = 0; i < mh->GetActionDataCount(); ++i) {
    RefPtr<IActionData> record = mh->GetActionData(i);
    int32_t type = -1;
    // A record without appended bytes is just its four-byte type. Any other size is reported as
    // -1, so it cannot pass for an expected type.
    if (record->GetSize() == 4) record->CopyTo(&type);
    types.push_back(type);
  }
  return types;
}

TEST_F(StorageIoTest, LoadedJournalRecordsAreListedButNeverWrittenAgain) {
  for (int32_t type : {7, 9}) mh_->Journal().QueueActionData(mh_->AddActionData(type));
  ASSERT_TRUE(mh_->Storage().WriterPass());
  ASSERT_TRUE(mh_->Storage().Save(true));

  RefPtr<CMemoryHandler> loaded = FreshHandler();
  loaded->Journal().QueueActionData(loaded->AddActionData(3));
  EXPECT_EQ(loaded->Storage().ResetContent(), base::NoError);
  EXPECT_EQ(loaded->Storage().ResetContent(), base::NoError);  // replaces, does not add
  // Type 3 was queued before the stored records were listed and still comes last, because its
  // place in the journal is after them.
  EXPECT_EQ(CommittedJournal(loaded), (std::vector<int32_t>{7, 9, 3}));
  EXPECT_FALSE(
      FreshHandler()->Storage().WriterPass());  // loaded records alone are nothing to write
  ASSERT_TRUE(loaded->Storage().WriterPass());
  ASSERT_TRUE(loaded->Storage().Save(true));
  // Had the listed records been written again, the journal would hold 7 and 9 twice.
  EXPECT_EQ(CommittedJournal(FreshHandler()), (std::vector<int32_t>{7, 9, 3}));
}

// The stored journal read for a replay: the records ResetContent would list, in order, while the
// list stays as it is; dropping the listed records keeps those still to be written; a record
// kept by an action joins the queue only when there is a storage.
TEST_F(StorageIoTest, StoredJournalIsReadWithoutListingIt) {
  for (int32_t type : {7, 9}) mh_->KeepActionData(mh_->AddActionData(type));
  ASSERT_TRUE(mh_->Storage().WriterPass());
  ASSERT_TRUE(mh_->Storage().Save(true));

  RefPtr<CMemoryHandler> loaded = FreshHandler();
  // Queued but not written, this record shows below what touches the list: reading leaves it at 1,
  // ResetContent makes it 3, and dropping brings it back to 1.
  loaded->Journal().QueueActionData(loaded->AddActionData(3));
  const std::vector<RefPtr<IActionData>> stored = loaded->Storage().ReadStoredJournal();
  ASSERT_EQ(stored.size(), 2u);
  int32_t type = 0;
  stored[1]->CopyTo(&type);
  EXPECT_EQ(type, 9);
  EXPECT_EQ(loaded->GetActionDataCount(), 1);
  ASSERT_EQ(loaded->Storage().ResetContent(), base::NoError);
  ASSERT_EQ(loaded->GetActionDataCount(), 3);
  loaded->Journal().DropLoadedActionData();
  ASSERT_EQ(loaded->GetActionDataCount(), 1);
  loaded->GetActionData(0)->CopyTo(&type);
  EXPECT_EQ(type, 3);

  // The journal header takes 8 bytes, so 9 leaves a single byte of the first record. The read must
  // throw, keep the list as it was and release its lock.
  storage_->MutableCommitted(EStorageStream::Journal).resize(9);
  EXPECT_THROW(loaded->Storage().ReadStoredJournal(), base::XOVM);
  EXPECT_EQ(loaded->GetActionDataCount(), 1);
  EXPECT_EQ(storage_->LockDepth(0), 0);

  // Without a storage no pass could ever write the record, so KeepActionData does not queue it and
  // the list stays empty.
  RefPtr<CMemoryHandler> alone = base::MakeRef<CMemoryHandler>();
  alone->Init(&heap_, &heap_);
  alone->KeepActionData(alone->AddActionData(1));
  EXPECT_EQ(alone->GetActionDataCount(), 0);
}

// A pass that fails at any of its writes leaves no record of itself; the next pass writes the
// whole queue once.
TEST_F(StorageIoTest, FailedWriterPassesWriteNothingTwice) {
  for (int64_t goodWrites = 0; goodWrites < 3; ++goodWrites) {  // a pass writes three times
    // Each round gets its own storage and handler, so the journal checked at the end holds nothing
    // from the round before.
    RefPtr<CMemoryBackingStorage> storage = base::MakeRef<CMemoryBackingStorage>();
    RefPtr<CMemoryHandler> mh = base::MakeRef<CMemoryHandler>();
    mh->Init(&heap_, &heap_);
    mh->Storage().SetStorage(storage);
    mh->InsertSheets(0, 1);
    mh->SetText({0, 0, 0}, u"in a string block", true, true);
    for (int32_t type : {1, 2}) mh->Journal().QueueActionData(mh->AddActionData(type));
    storage->FailWritesAfter(goodWrites);
    // A failed pass reports false, where WriteContent throws. The records stay queued and the
    // string slot stays dirty, so the next pass still has all of it to write.
    EXPECT_FALSE(mh->Storage().WriterPass()) << goodWrites;
    EXPECT_EQ(mh->GetActionDataCount(), 2);
    EXPECT_EQ(mh->Strings().Slots().GetDirtyCount(), 1);
    storage->FailWritesAfter(std::nullopt);
    ASSERT_TRUE(mh->Storage().WriterPass());
    ASSERT_TRUE(mh->Storage().Save(true));
    RefPtr<CMemoryHandler> fresh = base::MakeRef<CMemoryHandler>();
    fresh->Init(&heap_, &heap_);
    fresh->Storage().SetStorage(storage);
    EXPECT_EQ(CommittedJournal(fresh), (std::vector<int32_t>{1, 2})) << goodWrites;
  }
}

// Dropping the pending state (on purpose, after a failed full write or a refused commit) queues
// again what writer passes had put in it: the next commit still gets every record, once.
TEST_F(StorageIoTest, DroppedPendingWritesAreQueuedAgain) {
  mh_->InsertSheets(0, 1);
  // Three ways to lose the pending state. Each one runs after a writer pass has moved records out
  // of the queue, when the pending bytes are the only place that holds them.
  const std::function<void()> drops[] = {
      [&] { EXPECT_TRUE(mh_->Storage().Save(false)); },
      [&] {
        // The first write of the full save succeeds and the second fails, so the pending state is
        // dropped with the earlier pass's records in it.
        storage_->FailWritesAfter(1);
        EXPECT_THROW(mh_->Storage().WriteContent(), base::XOVM);
        storage_->FailWritesAfter(std::nullopt);
      },
      [&] {
        storage_->FailCommit(true);
        EXPECT_FALSE(mh_->Storage().Save(true));
        storage_->FailCommit(false);
      },
  };
  std::vector<int32_t> journal;
  int32_t type = 0;
  for (const auto& drop : drops) {
    // Each round adds three types, so type is 0, 3 and 6 here and the texts end in a, d and g,
    // each in a row of its own.
    mh_->SetText({0, 0, type}, u"text " + std::u16string(1, u'a' + type), true, true);
    mh_->Journal().QueueActionData(mh_->AddActionData(++type));
    mh_->Journal().QueueActionData(mh_->AddActionData(++type));
    journal.insert(journal.end(), {type - 1, type});
    ASSERT_TRUE(mh_->Storage().WriterPass());
    mh_->Journal().QueueActionData(
        mh_->AddActionData(++type));  // queued after the pass: stays behind
    journal.push_back(type);
    drop();
    // Two records come back from the dropped pass and one was never written. The two must go in
    // front of it, since the journal is compared in order.
    EXPECT_EQ(mh_->GetActionDataCount(), 3);
    EXPECT_EQ(mh_->Strings().Slots().GetDirtyCount(), 1);
    ASSERT_TRUE(mh_->Storage().WriterPass());
    ASSERT_TRUE(mh_->Storage().Save(true));
    EXPECT_EQ(CommittedJournal(FreshHandler()), journal);
  }
}

// The host saves while the writer thread runs: both use the storage one at a time, and the last
// full write leaves an empty journal (it holds every change).
TEST_F(StorageIoTest, HostSavesWhileTheWriterRuns) {
  mh_->InsertSheets(0, 1);
  // One millisecond makes it likely that passes fall before, between and during the saves below.
  mh_->Storage().StartWriterThread(std::chrono::milliseconds(1));
  std::vector<int32_t> journal;
  for (int32_t type = 1; type <= 40; ++type) {
    mh_->SetText({0, 0, type}, u"value " + std::u16string(1, u'a' + type % 26), true, true);
    mh_->Journal().QueueActionData(mh_->AddActionData(type));
    journal.push_back(type);
    if (type % 4 == 0) {
      mh_->Storage().WriteContent();
      // Saves after 8, 16, 24, 32 and 40 commit; those after 4, 12, 20, 28 and 36 drop the pending
      // state, which also returns true and must lose no change.
      ASSERT_TRUE(mh_->Storage().Save(type % 8 == 0)) << type;
    }
  }
  // The thread is stopped first, so no pass can add to the journal after the last full write. The
  // result of the extra pass is not checked, as there may be nothing left to write.
  mh_->Storage().StopWriterThread();
  mh_->Storage().WriterPass();
  mh_->Storage().WriteContent();
  ASSERT_TRUE(mh_->Storage().Save(true));
  EXPECT_EQ(CommittedJournal(FreshHandler()), std::vector<int32_t>{});
  RefPtr<CMemoryHandler> loaded = FreshHandler();
  loaded->Storage().InitFromStorage();
  EXPECT_EQ(Describe(*loaded), Describe(*mh_));
}

// A full write supersedes the string blocks and journal records of earlier saves and passes:
// saving again and again keeps the store the size of one document.
TEST_F(StorageIoTest, RepeatedSavesDoNotGrowTheStore) {
  FillDocument(*mh_);
  std::vector<int32_t> journal;
  std::vector<size_t> sizes;
  for (int32_t round = 1; round <= 6; ++round) {
    // The texts "round 1" to "round 6" have the same length and go into the same cell, so any
    // growth of the strings stream would be left over from earlier saves.
    mh_->SetText({0, 6, 6}, u"round " + std::u16string(1, u'0' + round), true, true);
    mh_->Journal().QueueActionData(mh_->AddActionData(round));
    journal.push_back(round);
    ASSERT_TRUE(mh_->Storage().WriterPass());
    mh_->Storage().WriteContent();
    if (round == 3) {  // dropped: the pass's record is written again
      ASSERT_TRUE(mh_->Storage().Save(false));
      ASSERT_TRUE(mh_->Storage().WriterPass());
      mh_->Storage().WriteContent();
    }
    ASSERT_TRUE(mh_->Storage().Save(true));
    sizes.push_back(storage_->Committed(EStorageStream::Strings).size());
  }
  EXPECT_EQ(sizes.back(), sizes.front());
  // The journal holds its header alone.
  EXPECT_EQ(storage_->Committed(EStorageStream::Journal).size(), 8u);
  EXPECT_EQ(CommittedJournal(FreshHandler()), std::vector<int32_t>{});
  RefPtr<CMemoryHandler> loaded = FreshHandler();
  loaded->Storage().InitFromStorage();
  EXPECT_EQ(Describe(*loaded), Describe(*mh_));

  // A damaged journal is replaced, and the content is saved whole.
  storage_->MutableCommitted(EStorageStream::Journal).resize(5);
  mh_->SetText({0, 6, 6}, u"after the damage", true, true);
  mh_->Storage().WriteContent();
  ASSERT_TRUE(mh_->Storage().Save(true));
  EXPECT_EQ(storage_->Committed(EStorageStream::Journal).size(), 8u);
  RefPtr<CMemoryHandler> again = FreshHandler();
  again->Storage().InitFromStorage();
  EXPECT_EQ(Describe(*again), Describe(*mh_));
}

// Random documents over several sheets and bands: every value kind, shared and long texts,
// formulas, references, named attributes, selections with holes and row properties, changed
// again after a load, come back the same.
TEST_F(StorageIoTest, RandomDocumentsComeBackTheSame) {
  // The last text has 9000 two-byte units, 18000 bytes, more than one 16000-byte string block.
  const std::u16string texts[] = {u"a", u"shared", u"\u00e9t\u00e9", std::u16string(9000, u'L')};
  const std::u16string formulas[] = {u"=A1+1", u"=SUM([$0;$0:$3,$0])", u"=\"x\"&B2"};
  const std::u16string names[] = {u"CellFormat", u"Note", u"Style"};
  // The seeds are fixed and printed with a mismatch, so a failing document can be made again.
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 random(seed);
    const auto pick = [&](int32_t n) {
      return static_cast<int32_t>(random() % static_cast<uint32_t>(n));
    };
    // The storage still holds the document of the seed before; the first full write has to replace
    // it entirely.
    RefPtr<CMemoryHandler> mh = FreshHandler();
    mh->InsertSheets(0, 3);
    mh->DefineRowProperty(0, 1, 0, 8);
    for (int32_t round = 0; round < 2; ++round) {
      for (int32_t step = 0; step < 300; ++step) {
        // One address in four lies in rows 1000 to 2199, the others in rows 0 to 39, so the sheets
        // have both crowded and nearly empty stretches. Columns run from 0 to 12.
        const CellAddress at{pick(3), pick(13), pick(4) == 0 ? 1000 + pick(1200) : pick(40)};
        switch (pick(11)) {
          case 0:
            mh->SetText(at, texts[pick(4)], true, true);
            break;
          case 1:
            // A 32-bit random number shifted by at most 31 stays below 2 to the power 63, so the
            // shift cannot overflow the int64_t.
            mh->SetInteger(at, static_cast<int64_t>(random()) << pick(32), true);
            break;
          case 2:
            // Dividing by 7 gives mostly endless fractions, which use every digit of the double.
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
            // The end of the reference is the start plus zero or more, so it never lies before the
            // start.
            const int32_t column = pick(5), row = pick(5);
            mh->AddAttribute(at, CellReference({column, column + pick(3), pick(2) == 0},
                                               {row, row + pick(4), false}, pick(3), false));
            break;
          }
          case 7:
            // pick(3) leaves out the fourth, long text. The ranges are up to 3 by 3 cells and may
            // overlap those of earlier steps.
            mh->AddAttributeToRanges({{at.sheet, at.column, at.row, 1 + pick(3), 1 + pick(3)}},
                                     names[pick(3)], texts[pick(3)]);
            break;
          case 8: {
            const int32_t id = mh->CreateSelection();
            mh->GetSelection(id)->AddRange({at.sheet, at.column, at.row, 1, 1 + pick(5)});
            mh->GetSelection(id)->SetFlags(pick(8));
            // About one selection in three is released at once, which leaves holes among the ids.
            if (pick(3) == 0) mh->Sets().ReleaseSelection(id);
            break;
          }
          case 9: {
            const int64_t value = pick(1000);
            // The property was defined for sheet 1 and kind 0 only, so the random sheet is not
            // used, just the row.
            mh->SetRowProperty(0, {1, 0, at.row}, &value);
            break;
          }
          default:
            // Case 10 is the one left over. The range of 13 columns and 2200 rows covers every
            // cell a step can pick on that sheet.
            mh->RemoveAttributeFromRanges({{at.sheet, 0, 0, 13, 2200}}, names[pick(3)]);
            break;
        }
      }
      mh->Storage().WriteContent();
      ASSERT_TRUE(mh->Storage().Save(true));
      RefPtr<CMemoryHandler> loaded = FreshHandler();
      loaded->Storage().InitFromStorage();
      // Compared inside ASSERT_TRUE, so a mismatch prints the seed and round and not two very long
      // texts.
      ASSERT_TRUE(Describe(*loaded) == Describe(*mh)) << "seed " << seed << " round " << round;
      mh = loaded;  // the next round changes the loaded document
    }
  }
}

}  // namespace
}  // namespace sheet::storage
