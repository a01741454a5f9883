// CMemoryHandler and a backing storage: full write, commit, load, journal and the background
// writer of changed string blocks.
//
// A full write emits the sheets, the cell and row-property blocks (bytes in their data streams),
// the string blocks (bytes appended to the string stream) and a record for every entry of the
// string, formula, area-set, range-set, attribute and selection tables. A load reads every
// record, checks each id, count, length and position against what the store holds, and rebuilds
// the content through the memory handler's own operations: ids are renumbered and every
// reference count comes from the holders actually loaded, so no stored count or id can make an
// object die while it is still used. Anything that does not check out refuses the load with a
// message and leaves the memory handler empty.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "storage/internal_error.h"
#include "storage/memory_handler.h"
#include "storage/record_stream.h"
#include "storage/stored_limits.h"

namespace sheet::storage {
namespace {

// Both the control and the journal header carry this number in word 1, and a load refuses a header
// with another value.
constexpr int32_t kVersion = 1;
// Has to match the list WriteContent gives to PutHeader: LoadContent indexes the header words up
// to 5.
constexpr int32_t kControlHeaderWords =
    6;  // magic, version, flags, band width, band height, string block size
constexpr int32_t kJournalHeaderWords = 2;  // magic, version
// String positions are turned into block numbers by dividing by this size, so the header stores it
// and a load refuses a document written with another one.
constexpr int32_t kStringBlockSize = CStringBlock::kSize;
// Bounds of what a load accepts: the largest document it rebuilds.
constexpr int32_t kMaxSheets = kStoredSheetLimit;
constexpr int32_t kColumnLimit = kStoredColumnLimit;
constexpr int32_t kRowLimit = kStoredRowLimit;
// 1048576 cells; at 16 bytes each this caps a stored cell block at 16 MiB. ApplyRowPropBlock uses
// the same byte cap.
constexpr int64_t kMaxBlockCells = int64_t{1} << 20;
constexpr int32_t kMaxRowPropertySize = 1 << 16;
// ApplySelections creates each id up to the highest one stored, so this also bounds the work a
// single large id can cause.
constexpr int32_t kMaxSelectionId = 1 << 16;
constexpr int32_t kMaxStringBlocks = 1 << 16;

// Leaves by exception, so callers write no return after it. InitFromStorage and
// CStorageWriter::WriteContent catch it on the way out to undo what they had done so far.
[[noreturn]] void Refuse(const char16_t* message) { ThrowInternalError(message); }

// Holds update lock 0 for the length of a scope, so the lock is given back also when Refuse
// unwinds. BeginStorageUpdate and EndStorageUpdate work on lock 1 instead.
class ContentLock {
 public:
  explicit ContentLock(IBackingStorage& storage) : storage_(storage) {
    storage_.UpdateLock(0, true);
  }
  ~ContentLock() { storage_.UpdateLock(0, false); }
  ContentLock(const ContentLock&) = delete;
  ContentLock& operator=(const ContentLock&) = delete;

 private:
  IBackingStorage& storage_;
};

// Data-stream entries: int32 length, then the bytes. Returns the entry's position, -1 on failure.
int64_t WriteEntry(IBackingStorage& storage, EStorageStream stream, const void* bytes,
                   int64_t size) {
  // The length prefix is an int32, so a larger entry could not be described and is turned down
  // before anything is written.
  if (size < 0 || size > INT32_MAX) return -1;
  // The entry starts at the stream's next position. With 100 and 16 bytes of data, the length
  // takes 100 to 103 and the data 104 to 119; the caller stores 100.
  const int64_t position = storage.NextPosition(stream);
  const auto length = static_cast<int32_t>(size);
  if (!storage.Write(stream, position, &length, 4)) return -1;
  if (size > 0 && !storage.Write(stream, position + 4, bytes, size)) return -1;
  return position;
}

// Reads the entry at `position` when its length passes `lengthOk`.
template <class LengthOk>
bool ReadEntry(IBackingStorage& storage, EStorageStream stream, int64_t position,
               LengthOk&& lengthOk, std::vector<unsigned char>& out) {
  const int64_t total = storage.GetSize(stream);
  // Compared by subtraction because position comes from a stored record, and position + 4 could
  // overflow for a huge value.
  if (position < 0 || position > total - 4) return false;
  int32_t length = 0;
  if (storage.Read(stream, position, &length, 4) != 4) return false;
  // The check above makes total - position - 4 at least 0. With total 120 and position 100, at
  // most 16 bytes can follow. The caller's test runs last and sees a length that fits the stream.
  if (length < 0 || length > total - position - 4 || !lengthOk(length)) return false;
  // Memory is requested after the length has passed the checks, so a damaged length cannot ask for
  // more than the stream holds.
  out.assign(static_cast<size_t>(length), 0);
  return length == 0 || storage.Read(stream, position + 4, out.data(), length) == length;
}

}  // namespace

// A string or attribute value read from storage, before it is interned.
struct StoredValue {
  // Tells which member holds the value: text when true, bytes when false. Intern and
  // ApplyAttributes choose the matching operation by it.
  bool isText = false;
  std::u16string text;
  std::vector<unsigned char> bytes;
};

namespace {

template <class Map, class Record>
void PutUnique(Map& map, int32_t id, Record record) {
  // Id 0 is kept out because references use it for "none", as in a cell's formula id or an
  // attribute's area set id. emplace leaves an existing entry alone and reports false, which
  // exposes a repeated id.
  if (id <= 0 || !map.emplace(id, std::move(record)).second)
    Refuse(u"Stored record id invalid or repeated");
}

// A count of -1 passes with any valid first index. Otherwise the range has to end within the
// limit: with limit 100 and first 98, counts 1 and 2 pass while 0 and 3 fail. Subtracting first
// from the limit avoids overflow on large counts.
bool RangeValid(const CellRange& r) {
  const auto countOk = [](int32_t first, int32_t count, int32_t limit) {
    return first >= 0 && first < limit && (count == -1 || (count >= 1 && count <= limit - first));
  };
  return r.sheet >= 0 && r.sheet < kMaxSheets && countOk(r.column, r.columnCount, kColumnLimit) &&
         countOk(r.row, r.rowCount, kRowLimit);
}

}  // namespace

// ------------------------------------------------------------------------------------ writing

class CStorageWriter {
 public:
  static void WriteContent(CMemoryHandler& mh);
  static bool WriterPass(CMemoryHandler& mh);

 private:
  // Decides what WriteContent may do with the string stream: truncate it, give up, or append to
  // it.
  enum class JournalRewrite { Done, Failed, Unreadable };
  // Replaces the pending journal by its journal records alone (the committed ones, then those
  // that passes wrote since): a full write supersedes every string block a pass wrote.
  static JournalRewrite RewriteJournal(CMemoryHandler& mh, IBackingStorage& storage);
  static void WriteBlocks(CMemoryHandler& mh, IBackingStorage& storage, CRecordSink& sink);
};

// Walks sheet, row band, then column band or property kind. For each block the bytes go to their
// data stream first, because the control record that follows needs the position they were given.
void CStorageWriter::WriteBlocks(CMemoryHandler& mh, IBackingStorage& storage, CRecordSink& sink) {
  CMemoryHandlerCellStore& store = *mh.cellStore_;
  for (int32_t s = 0; s < store.GetSheetCount(); ++s) {
    const SheetRecord* sheet = store.GetSheetData(s);
    // A missing sheet gets no record. The others carry their own index, so the numbering keeps its
    // gaps.
    if (sheet == nullptr) continue;
    CSheetDataLoader sheetRecord;
    sheetRecord.index = s;
    sheetRecord.name = sheet->name;
    sheetRecord.rowPropertySizes = sheet->rowPropertySizes;
    sink.Put(sheetRecord);
    for (const auto& band : sheet->rowBands) {
      if (!band) continue;
      // Both band ends are inclusive: rows 0 to 63 give 64. Widening before the subtraction keeps
      // the arithmetic out of int32 range limits.
      const int64_t rows = int64_t{band->lastRow} - band->firstRow + 1;
      for (size_t c = 0; c < band->cellBlocks.size(); ++c) {
        const RefPtr<CCellBlock>& block = band->cellBlocks[c];
        // A block without memory is left out; a load writes just the cells it finds in records, so
        // these stay empty.
        if (!block || !block->Memory().IsPresent()) continue;
        // Cell blocks and column bands share one index. Without its column band a block has no
        // known width, and its size could not be worked out.
        if (c >= sheet->columnBands.size()) Refuse(u"Written data size != actual data size");
        const ColumnBand& columns = sheet->columnBands[c];
        const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
        // The size follows from the bands and not from the memory, which may be larger. 64 rows by
        // 8 columns of 16-byte records give 8192 bytes, and ApplyCellBlock expects exactly rows *
        // columns * 16.
        const int64_t size = rows * width * static_cast<int64_t>(sizeof(CellRecord));
        const BlockMemory& memory = block->Memory();
        if (static_cast<int64_t>(memory.Size()) < size)
          Refuse(u"Written data size != actual data size");
        const int64_t position = WriteEntry(storage, EStorageStream::Cells, memory.Query(), size);
        // Each Query is followed by a Notify once the bytes have been written; the other block
        // writers here keep the same pairing.
        memory.Notify();
        sink.Put(CCellBlockLoader({s, columns.firstColumn, band->firstRow},
                                  static_cast<int32_t>(width), static_cast<int32_t>(rows),
                                  position));
        if (position < 0) return;
      }
      for (size_t k = 0; k < band->propertyBlocks.size(); ++k) {
        const RefPtr<CRowPropertyBlock>& block = band->propertyBlocks[k];
        // A kind beyond the sheet's list of sizes counts as size 0 and is skipped like an
        // undefined one.
        const int32_t kindSize =
            k < sheet->rowPropertySizes.size() ? sheet->rowPropertySizes[k] : 0;
        if (!block || !block->Memory().IsPresent() || kindSize <= 0) continue;
        const int64_t size = rows * kindSize;
        const BlockMemory& memory = block->Memory();
        if (static_cast<int64_t>(memory.Size()) < size)
          Refuse(u"Written data size != actual data size");
        const int64_t position =
            WriteEntry(storage, EStorageStream::RowProperties, memory.Query(), size);
        memory.Notify();
        // The property kind travels in the column place of the address, with a column count of 1.
        // ApplyRowPropBlock reads it back from there.
        sink.Put(CRowPropBlockLoader({s, static_cast<int32_t>(k), band->firstRow}, 1,
                                     static_cast<int32_t>(rows), position));
        if (position < 0) return;
      }
    }
  }
}

// Builds the complete new journal in memory before touching the stream, so an unreadable journal
// or a record that cannot be framed leaves the old one in place.
CStorageWriter::JournalRewrite CStorageWriter::RewriteJournal(CMemoryHandler& mh,
                                                              IBackingStorage& storage) {
  const RecordStream committed =
      ReadRecordStream(storage, EStorageStream::Journal, kJournalMagic, kJournalHeaderWords);
  // A stream with neither error nor header is taken as an empty journal, not as an unreadable one.
  if (!committed.error.empty() || (!committed.header.empty() && committed.header[1] != kVersion))
    return JournalRewrite::Unreadable;
  bool good = true;
  std::string frames = FrameHeader({kJournalMagic, kVersion}, good);
  // String-block records are dropped here, since they hold positions in the string stream that
  // WriteContent truncates after a Done.
  for (const RefPtr<IStorageData>& record : committed.records)
    if (record->GetType() == EStorageDataType::Action) frames += FrameRecord(*record, good);
  // These come after the committed records so that the journal keeps the order in which the
  // actions were written.
  for (const RefPtr<IActionData>& action : mh.journalUncommitted_) {
    CActionRecord record;
    record.bytes.resize(static_cast<size_t>(action->GetSize()));
    action->CopyTo(record.bytes.data());
    frames += FrameRecord(record, good);
  }
  // The chain stops at the first failure: a framing error prevents the truncation, and a failed
  // truncation prevents the write.
  good =
      good && storage.Truncate(EStorageStream::Journal) &&
      storage.Write(EStorageStream::Journal, 0, frames.data(), static_cast<int64_t>(frames.size()));
  return good ? JournalRewrite::Done : JournalRewrite::Failed;
}

// Expects the caller to hold storageMutex_. What it writes stays pending until Save commits it; on
// a failure it discards the pending writes and throws, so a half-written document is not left for
// a later commit.
void CStorageWriter::WriteContent(CMemoryHandler& mh) {
  if (!mh.storage_) Refuse(u"Control or Cell writing not initialised");
  IBackingStorage& storage = *mh.storage_;
  ContentLock lock(storage);
  // The string stream is not truncated here, because whether that is allowed depends on the
  // journal rewrite below.
  bool good = storage.Truncate(EStorageStream::Control) &&
              storage.Truncate(EStorageStream::Cells) &&
              storage.Truncate(EStorageStream::RowProperties);
  // The string stream starts afresh once the journal keeps only its journal records; with a
  // journal that cannot be read the blocks are appended, so its string-block records stay valid.
  switch (RewriteJournal(mh, storage)) {
    case JournalRewrite::Done:
      good = good && storage.Truncate(EStorageStream::Strings);
      break;
    case JournalRewrite::Failed:
      good = false;
      break;
    case JournalRewrite::Unreadable:
      break;
  }
  CRecordSink sink(storage, EStorageStream::Control);
  // The band sizes go into the header so that a load can restore them as the stored band width and
  // height.
  const auto [bandWidth, bandHeight] = mh.cellStore_->GetBandSizes();
  sink.PutHeader(
      {kControlMagic, kVersion, mh.documentFlags_, bandWidth, bandHeight, kStringBlockSize});
  // Refuse can be called in the middle of the records, for instance on a block smaller than its
  // bands. The handler below then drops what was already written and passes the exception on.
  try {
    WriteBlocks(mh, storage, sink);
    for (size_t n = 0; n < mh.stringBlocks_.size() && good && sink.Good(); ++n) {
      const RefPtr<CStringBlock>& block = mh.stringBlocks_[n];
      // A block is written under its first number alone, so one that spans several numbers does
      // not get several entries.
      if (!block || block->FirstNumber() != static_cast<int32_t>(n)) continue;
      const BlockMemory& memory = block->Memory();
      if (!memory.IsPresent()) Refuse(u"Write called for string block with no file offset");
      const int64_t position = WriteEntry(storage, EStorageStream::Strings, memory.Query(),
                                          static_cast<int64_t>(memory.Size()));
      memory.Notify();
      // The record keeps the position as an int32, so an offset beyond that range counts as a
      // failure. The record is still put, but the check after the try block discards the whole
      // write.
      good = position >= 0 && position <= INT32_MAX;
      CStringBlockLoader record;
      record.number = static_cast<int32_t>(n);
      record.position = static_cast<int32_t>(position);
      sink.Put(record);
    }
    // The reference counts stored from here on are not used by the load, which lets the rebuilt
    // holders produce their own counts.
    for (const CFormulaData* entry : mh.formulas_) {
      if (entry == nullptr) continue;
      CFormulaRecord record;
      record.refCount = entry->GetRefCount();
      record.id = entry->GetId();
      record.textId = entry->TextId();
      sink.Put(record);  // the cells of an entry are found again from the cell records
    }
    for (int32_t id = 1; id <= mh.GetAreaSetTableSize(); ++id) {
      RefPtr<CAreaSetData> set = mh.GetAreaSet(id);  // refreshes an indexed set's list
      if (!set) continue;
      CAreaSetRecord record;
      // The local pointer holds one reference itself. A set with two other holders reads 3 here
      // and is stored as 2. Range sets, attributes and selections are treated alike; strings and
      // formulas are reached by raw pointer and need no correction.
      record.refCount = set->GetRefCount() - 1;
      record.id = id;
      record.ranges = set->GetRanges();
      sink.Put(record);
    }
    for (int32_t id = 1; id <= mh.sets_.GetRangeSetTableSize(); ++id) {
      RefPtr<CRangeSetData> set = mh.sets_.GetRangeSet(id);
      if (!set) continue;
      CRangeSetRecord record;
      record.refCount = set->GetRefCount() - 1;
      record.id = id;
      record.references = set->References();
      sink.Put(record);
    }
    // The record holds the place of the string and not its characters. Those were written with the
    // string blocks above, and ReadStrings finds them again by position and slot size.
    for (const CStringData* s : mh.strings_) {
      if (s == nullptr) continue;
      CStringRecord record;
      record.refCount = s->GetRefCount();
      record.id = s->Id();
      record.position = s->Position();
      record.slotSize = s->SlotSize();
      record.hash = static_cast<int32_t>(s->Hash());
      sink.Put(record);
    }
    // Attributes are counted from 0 and have no id of their own, unlike the tables whose ids start
    // at 1.
    for (int32_t i = 0; i < mh.sets_.GetAttributeCount(); ++i) {
      RefPtr<CAttributeData> attribute = mh.sets_.GetAttributeRecord(i);
      if (!attribute) continue;
      CAttributeRecord record;
      record.refCount = attribute->GetRefCount() - 1;
      record.nameId = attribute->NameId();
      record.valueId = attribute->ValueId();
      record.areaSetId = attribute->AreaSetId();
      sink.Put(record);
    }
    for (int32_t id = 1; id <= mh.sets_.GetSelectionCount(); ++id) {
      RefPtr<CSelectionData> selection = mh.sets_.GetSelectionData(id);
      if (!selection) continue;
      CSelectionRecord record;
      record.refCount = selection->GetRefCount() - 1;
      record.id = id;
      record.areaSetId = selection->AreaSetId();
      record.flags = selection->GetFlags();
      sink.Put(record);
    }
    // Classify passes over this record, as a load builds a new free list.
    CStringFreeListLoader freeList;
    freeList.head = mh.freeSlotHead_;
    sink.Put(freeList);
    // A load does not take over this index; it only checks that the ids listed in it have string
    // records.
    CStringDataMapLoader map;
    for (const auto& [hash, ids] : mh.stringIndex_)
      map.entries.emplace_back(static_cast<int32_t>(hash), ids);
    sink.Put(map);
  } catch (...) {
    mh.DiscardPendingWrites();
    throw;
  }
  // Failed stream writes are reported through these flags and not by exception, so they need their
  // own discard and refusal here.
  if (!good || !sink.Good()) {
    mh.DiscardPendingWrites();
    Refuse(u"Storage write failed");
  }
}

// Appends queued action records and changed string blocks to storage without committing. True
// means that something was written; false means that there was nothing to do or that a write
// failed. Takes storageMutex_ before storeMutex_, the order Save and the load functions use too;
// the reverse order could deadlock with them.
bool CStorageWriter::WriterPass(CMemoryHandler& mh) {
  std::lock_guard storageLock(mh.storageMutex_);
  QueuingMutex::scoped_lock lock(mh.storeMutex_);
  // The first journalLoaded_ records came out of the journal and must not be appended to it again.
  // With 3 loaded out of 5, the pass writes those at index 3 and 4.
  const size_t loaded = std::min(mh.journalLoaded_, mh.actionRecords_.size());
  if (mh.actionRecords_.size() == loaded && mh.dirtyStringBlocks_.empty()) return false;
  if (!mh.storage_) Refuse(u"Control or Cell writing not initialised");
  IBackingStorage& storage = *mh.storage_;
  // The pass's frames go to the journal in one write after its string blocks: a pass that fails
  // leaves no record of it in the journal, and the next pass writes everything again.
  bool good = true;
  std::string frames;
  // Taken once, before the frames are built, and used for the write below, so the frames land
  // directly behind the existing journal.
  const int64_t journalEnd = storage.NextPosition(EStorageStream::Journal);
  // An empty journal needs its header first; later passes add frames alone.
  if (journalEnd == 0) frames += FrameHeader({kJournalMagic, kVersion}, good);
  for (size_t i = loaded; i < mh.actionRecords_.size(); ++i) {
    CActionRecord record;
    record.bytes.resize(static_cast<size_t>(mh.actionRecords_[i]->GetSize()));
    mh.actionRecords_[i]->CopyTo(record.bytes.data());
    frames += FrameRecord(record, good);
  }
  std::vector<int32_t> written;
  for (const auto& [queued, number] : mh.dirtyStringBlocks_) {
    // The table's block: a copy made for a reader replaces the queued one.
    if (number < 0 || static_cast<size_t>(number) >= mh.stringBlocks_.size()) continue;
    const RefPtr<CStringBlock>& block = mh.stringBlocks_[static_cast<size_t>(number)];
    // Entries whose block is gone, starts at another number or has no memory have nothing to write
    // under this number.
    if (!block || block->FirstNumber() != number || !block->Memory().IsPresent()) continue;
    const BlockMemory& memory = block->Memory();
    const int64_t position = WriteEntry(storage, EStorageStream::Strings, memory.Query(),
                                        static_cast<int64_t>(memory.Size()));
    memory.Notify();
    // Blocks appended so far are not referred to by the journal, because the frames are still in
    // memory. The queues are untouched, so the next pass starts over.
    if (position < 0 || position > INT32_MAX) return false;
    CStringBlockLoader record;
    record.number = number;
    record.position = static_cast<int32_t>(position);
    frames += FrameRecord(record, good);
    written.push_back(number);
  }
  if (!good || !storage.Write(EStorageStream::Journal, journalEnd, frames.data(),
                              static_cast<int64_t>(frames.size())))
    return false;  // queues kept
  // Runs after the journal write has succeeded. Both the queued block and the one now in the table
  // are unmarked, since they can be different objects.
  for (const auto& [queued, number] : mh.dirtyStringBlocks_) {
    queued->SetDirty(false);
    if (static_cast<size_t>(number) < mh.stringBlocks_.size() && mh.stringBlocks_[number])
      mh.stringBlocks_[number]->SetDirty(false);
  }
  mh.dirtyStringBlocks_.clear();
  // Remembered until the commit, so that DiscardPendingWrites can queue these records and blocks
  // again if the storage drops them.
  mh.journalUncommitted_.insert(mh.journalUncommitted_.end(),
                                mh.actionRecords_.begin() + static_cast<std::ptrdiff_t>(loaded),
                                mh.actionRecords_.end());
  mh.journalUncommittedBlocks_.insert(mh.journalUncommittedBlocks_.end(), written.begin(),
                                      written.end());
  // The loaded records leave the list as well, as the journal already holds them; the count has to
  // return to 0 with them.
  mh.actionRecords_.clear();
  mh.journalLoaded_ = 0;
  return true;
}

// ------------------------------------------------------------------------------------ loading

class CStorageLoader {
 public:
  // Made afresh for each load, since the lists below are filled and never cleared. It dereferences
  // the storage pointer, so callers check that first, and they hold storageMutex_ and the content
  // lock.
  explicit CStorageLoader(CMemoryHandler& mh) : mh_(mh), storage_(*mh.storage_) {}
  void LoadContent();
  // The journal records of the committed journal, after every record of it checked out.
  std::vector<RefPtr<IActionData>> ReadJournal();
  void LoadJournal();

 private:
  void Classify(const RecordStream& stream);
  std::vector<unsigned char> ReadStringBlock(const CStringBlockLoader& record);
  void ReadStringBlocks();
  void ReadStrings();
  const StoredValue& Value(int32_t id) const;
  const std::u16string& Text(int32_t id) const;
  int32_t Intern(const StoredValue& value);
  const RangeList& AreaSetRanges(int32_t id) const;
  void ApplySheets();
  void ApplyCellBlock(const CCellBlockLoader& record);
  void ApplyRowPropBlock(const CRowPropBlockLoader& record);
  void ApplyAttributes();
  void ApplySelections();

  CMemoryHandler& mh_;
  IBackingStorage& storage_;
  std::vector<int32_t> header_;
  std::vector<RefPtr<CSheetDataLoader>> sheets_;
  std::vector<RefPtr<CCellBlockLoader>> cellBlocks_;
  std::vector<RefPtr<CRowPropBlockLoader>> rowPropBlocks_;
  std::vector<RefPtr<CStringBlockLoader>> stringBlockRecords_;
  std::map<int32_t, std::vector<unsigned char>> stringBlocks_;  // first number -> bytes
  // Keyed by stored id. ReadStrings turns each of these records into a value in strings_ under the
  // same id.
  std::map<int32_t, RefPtr<CStringRecord>> stringRecords_;
  std::map<int32_t, StoredValue> strings_;
  std::map<int32_t, RefPtr<CFormulaRecord>> formulas_;
  std::map<int32_t, RefPtr<CAreaSetRecord>> areaSets_;
  std::map<int32_t, RefPtr<CRangeSetRecord>> rangeSets_;
  // Ordered by id, which gives ApplySelections the highest one directly.
  std::map<int32_t, RefPtr<CSelectionRecord>> selections_;
  std::vector<RefPtr<CAttributeRecord>> attributes_;
  std::vector<RefPtr<CStringDataMapLoader>> stringMaps_;
  std::vector<RefPtr<CActionRecord>> actions_;
};

// Sorts the records by type, so the order in which they were stored does not matter to the later
// steps. The casts rely on GetType naming the record's real class. Ids are checked here for range
// and repetition; whether a reference finds its target is checked where it is used.
void CStorageLoader::Classify(const RecordStream& stream) {
  using T = EStorageDataType;
  for (const RefPtr<IStorageData>& record : stream.records) {
    IStorageData* r = record.get();
    switch (r->GetType()) {
      case T::CellBlock:
        cellBlocks_.emplace_back(static_cast<CCellBlockLoader*>(r));
        break;
      case T::RowPropBlock:
        rowPropBlocks_.emplace_back(static_cast<CRowPropBlockLoader*>(r));
        break;
      case T::Sheet:
        sheets_.emplace_back(static_cast<CSheetDataLoader*>(r));
        break;
      case T::StringBlock:
        stringBlockRecords_.emplace_back(static_cast<CStringBlockLoader*>(r));
        break;
      case T::Formula: {
        RefPtr<CFormulaRecord> f(static_cast<CFormulaRecord*>(r));
        PutUnique(formulas_, f->id, f);
        break;
      }
      case T::RangeSet: {
        RefPtr<CRangeSetRecord> s(static_cast<CRangeSetRecord*>(r));
        PutUnique(rangeSets_, s->id, s);
        break;
      }
      case T::AreaSet: {
        RefPtr<CAreaSetRecord> s(static_cast<CAreaSetRecord*>(r));
        // Checked once here, so ApplyAttributes and ApplySelections can use the ranges of a set
        // without testing them again.
        for (const CellRange& range : s->ranges)
          if (!RangeValid(range)) Refuse(u"Stored area set out of bounds");
        PutUnique(areaSets_, s->id, s);
        break;
      }
      case T::String: {
        RefPtr<CStringRecord> s(static_cast<CStringRecord*>(r));
        PutUnique(stringRecords_, s->id, s);
        break;
      }
      case T::Selection: {
        RefPtr<CSelectionRecord> s(static_cast<CSelectionRecord*>(r));
        if (s->id > kMaxSelectionId) Refuse(u"Stored selection id out of bounds");
        PutUnique(selections_, s->id, s);
        break;
      }
      case T::Attribute:
        attributes_.emplace_back(static_cast<CAttributeRecord*>(r));
        break;
      case T::StringDataMap:
        stringMaps_.emplace_back(static_cast<CStringDataMapLoader*>(r));
        break;
      case T::Action:
        actions_.emplace_back(static_cast<CActionRecord*>(r));
        break;
      case T::StringFreeList:
        break;  // the heap is rebuilt, with its own free list
    }
  }
}

std::vector<unsigned char> CStorageLoader::ReadStringBlock(const CStringBlockLoader& record) {
  const int32_t number = record.number;
  if (number < 0 || number >= kMaxStringBlocks) Refuse(u"Failed to load string block");
  // Bytes left up to the highest block number. For number 65534 that is two blocks, so no accepted
  // entry can cover a number past the limit.
  const int64_t room = int64_t{kMaxStringBlocks - number} * kStringBlockSize;
  std::vector<unsigned char> bytes;
  // An entry may hold several consecutive blocks, but it has to be a positive whole multiple of
  // the block size.
  const bool read = ReadEntry(
      storage_, EStorageStream::Strings, record.position,
      [&](int32_t n) { return n > 0 && n % kStringBlockSize == 0 && n <= room; }, bytes);
  if (!read) Refuse(u"Failed to load string block");
  return bytes;
}

void CStorageLoader::ReadStringBlocks() {
  for (const RefPtr<CStringBlockLoader>& record : stringBlockRecords_) {
    const int32_t number = record->number;
    std::vector<unsigned char> bytes = ReadStringBlock(*record);
    const int32_t count = static_cast<int32_t>(bytes.size() / kStringBlockSize);
    // No two blocks may cover the same number.
    auto next = stringBlocks_.lower_bound(number);
    // Entries already in the map do not overlap, so comparing with the two neighbours is enough.
    // With an entry covering 4 and 5, a new one at 3 of two blocks reaches 5, which is greater
    // than 4, and is refused. The sum cannot overflow, as ReadStringBlock limits number + count.
    if (next != stringBlocks_.end() && next->first < number + count)
      Refuse(u"Failed to load string block");
    // The neighbour below must end before this number. An entry at 4 of two blocks ends at 6, so a
    // new one at 5 is refused.
    if (next != stringBlocks_.begin()) {
      const auto& [first, prior] = *std::prev(next);
      if (first + static_cast<int64_t>(prior.size() / kStringBlockSize) > number)
        Refuse(u"Failed to load string block");
    }
    stringBlocks_.emplace(number, std::move(bytes));
  }
}

void CStorageLoader::ReadStrings() {
  for (const auto& [id, record] : stringRecords_) {
    const int32_t position = record->position;
    const int32_t slot = record->slotSize;
    // Slots start on multiples of 8 and are at least 8 bytes long, which leaves room for the
    // 4-byte header read below.
    if (position < 0 || position % 8 != 0 || slot < 8 || slot % 8 != 0)
      Refuse(u"Stored string slot invalid");
    const int32_t number = position / kStringBlockSize;
    // upper_bound and one step back give the last entry that starts at or before the number. With
    // entries starting at 0 and 4, number 5 leads to the one at 4.
    auto found = stringBlocks_.upper_bound(number);
    if (found == stringBlocks_.begin()) Refuse(u"Stored string outside the string blocks");
    --found;
    const std::vector<unsigned char>& block = found->second;
    // Measured from the start of the entry, not of the single block, because an entry can span
    // several. The test below then keeps the whole slot inside it.
    const int64_t offset = int64_t{position} - int64_t{found->first} * kStringBlockSize;
    if (offset < 0 || offset + slot > static_cast<int64_t>(block.size()))
      Refuse(u"Stored string outside the string blocks");
    const unsigned char* p = block.data() + offset;
    int32_t header = 0;
    // Copied out because the bytes are raw storage without a guaranteed int32 object at that
    // address.
    std::memcpy(&header, p, 4);
    StoredValue value;
    // The sign tells the two forms apart. A positive header is the text's byte length plus 2:
    // three characters take 6 bytes and give 8, and need 4 + 6 + 2 = 12 bytes of the slot. Zero or
    // a negative header is a byte value, so -5 means 5 bytes.
    value.isText = header > 0;
    // Widened before the negation, as the lowest int32 has no positive counterpart. A header of 1
    // gives -1 here and is refused below.
    const int64_t length = value.isText ? int64_t{header} - 2 : -int64_t{header};
    if (length < 0 || (value.isText && length % 2 != 0) ||
        4 + length + (value.isText ? 2 : 0) > slot)
      Refuse(u"Stored string slot invalid");
    if (value.isText) {
      value.text.resize(static_cast<size_t>(length / 2));
      if (length > 0) std::memcpy(value.text.data(), p + 4, static_cast<size_t>(length));
    } else {
      value.bytes.assign(p + 4, p + 4 + length);
    }
    strings_.emplace(id, std::move(value));
  }
}

// The reference stays valid for the rest of the load, since strings_ is filled by ReadStrings and
// not changed afterwards.
const StoredValue& CStorageLoader::Value(int32_t id) const {
  auto found = strings_.find(id);
  if (found == strings_.end()) Refuse(u"Stored string id not found");
  return found->second;
}

// For places where a byte value makes no sense: attribute names and formula texts.
const std::u16string& CStorageLoader::Text(int32_t id) const {
  const StoredValue& value = Value(id);
  if (!value.isText) Refuse(u"Stored string is not a text");
  return value.text;
}

// Returns the id the memory handler gives the value, which may differ from the stored one. Callers
// must put the returned id into what they build.
int32_t CStorageLoader::Intern(const StoredValue& value) {
  return value.isText ? mh_.AddString(value.text)
                      : mh_.AddBytes(static_cast<int32_t>(value.bytes.size()), value.bytes.data());
}

const RangeList& CStorageLoader::AreaSetRanges(int32_t id) const {
  auto found = areaSets_.find(id);
  if (found == areaSets_.end()) Refuse(u"Stored area set id not found");
  return found->second->ranges;
}

// Has to run before the block steps: they refuse a sheet that does not exist, and row-property
// blocks need the sizes defined here.
void CStorageLoader::ApplySheets() {
  for (const RefPtr<CSheetDataLoader>& sheet : sheets_) {
    if (sheet->ignored) continue;
    if (sheet->index < 0 || sheet->index >= kMaxSheets) Refuse(u"Stored sheet index out of bounds");
    mh_.cellStore_->EnsureSheet(sheet->index);
    mh_.SetSheetName(sheet->index, sheet->name);
    // The sheet and its name are kept even when its list of sizes cannot be used.
    if (!sheet->sizesValid) continue;
    for (size_t kind = 0; kind < sheet->rowPropertySizes.size(); ++kind) {
      const int32_t size = sheet->rowPropertySizes[kind];
      if (size < 0 || size > kMaxRowPropertySize || kind >= static_cast<size_t>(kColumnLimit))
        Refuse(u"Stored row-property size out of bounds");
      // The position in the list is the kind, so a size of 0 leaves a gap and does not shift the
      // others: sizes 4, 0, 2 define kinds 0 and 2.
      if (size > 0) mh_.DefineRowProperty(0, sheet->index, static_cast<int32_t>(kind), size);
    }
  }
}

void CStorageLoader::ApplyCellBlock(const CCellBlockLoader& record) {
  const CellAddress& at = record.address;
  // Extents are compared with what is left after the start address, so no sum can overflow; a
  // start beyond the limit leaves a negative rest and fails as well. The product is bounded too,
  // before it decides how much memory to take.
  if (at.sheet < 0 || at.sheet >= mh_.cellStore_->GetSheetCount() || at.column < 0 || at.row < 0 ||
      record.columns < 1 || record.rows < 1 || record.columns > kColumnLimit - at.column ||
      record.rows > kRowLimit - at.row || int64_t{record.columns} * record.rows > kMaxBlockCells)
    Refuse(u"Stored cell block out of bounds");
  const int64_t size = int64_t{record.columns} * record.rows * 16;
  std::vector<unsigned char> bytes;
  // The entry must have exactly the size the record's extents call for, which keeps each index in
  // the loops below inside the bytes.
  if (!ReadEntry(
          storage_, EStorageStream::Cells, record.position, [size](int32_t n) { return n == size; },
          bytes))
    Refuse(u"Failed to load cell block into memory");
  for (int32_t r = 0; r < record.rows; ++r) {
    for (int32_t c = 0; c < record.columns; ++c) {
      // Cells are stored row by row. In a block 8 columns wide, row 2 and column 3 give index 19
      // and byte offset 304.
      const CellRecord stored = LoadRecord(bytes.data() + (int64_t{r} * record.columns + c) * 16);
      if (stored.IsEmpty()) continue;
      if (stored.Kind() > KindDate7) Refuse(u"Stored cell has an unknown value kind");
      const CellAddress address{at.sheet, at.column + c, at.row + r};
      // Starts as a copy, so value and kind carry over; just the ids of string, formula and range
      // set are replaced by those of the new tables.
      CellRecord cell = stored;
      // A text cell with payload 0 refers to no string and is kept as it is.
      if (stored.Kind() == KindText && stored.payload != 0) {
        // Tested before the payload is narrowed to an id, or a large value could be cut down to
        // the id of another string.
        if (stored.payload > INT32_MAX) Refuse(u"Stored string id not found");
        cell.SetStringId(static_cast<uint32_t>(Intern(Value(stored.StringId()))));
      }
      if (const uint32_t formula = stored.FormulaId(); formula != 0) {
        auto found = formulas_.find(static_cast<int32_t>(formula));
        if (found == formulas_.end()) Refuse(u"Stored formula id not found");
        const int32_t textId = mh_.AddString(Text(found->second->textId));
        const int32_t entryId = mh_.FindOrCreateFormula(textId);
        // Formula records do not list their cells, so each cell enrolls itself here while it is
        // loaded.
        mh_.GetFormulaEntry(entryId)->Cells().Add(address);
        cell.SetFormulaId(static_cast<uint32_t>(entryId));
      }
      if (const uint32_t set = stored.AttributeSetId(); set != 0) {
        auto found = rangeSets_.find(static_cast<int32_t>(set));
        if (found == rangeSets_.end()) Refuse(u"Stored range set id not found");
        cell.SetAttributeSetId(
            static_cast<uint32_t>(mh_.sets_.RegisterRangeSet(found->second->references)));
      }
      // Held for the write of one cell; the interning above is done before it is taken.
      QueuingMutex::scoped_lock lock(mh_.storeMutex_);
      mh_.cellStore_->WriteCellRecord(address, cell);
    }
  }
}

void CStorageLoader::ApplyRowPropBlock(const CRowPropBlockLoader& record) {
  const CellAddress& at = record.address;
  // The kind stands in the column place. Its size comes from what ApplySheets defined, not from
  // the record, and decides how the bytes are split into rows.
  const int32_t kindSize = at.sheet >= 0 && at.sheet < mh_.cellStore_->GetSheetCount()
                               ? mh_.cellStore_->GetRowPropertySize(at.sheet, at.column)
                               : 0;
  if (kindSize <= 0 || at.row < 0 || record.rows < 1 || record.rows > kRowLimit - at.row ||
      int64_t{record.rows} * kindSize > kMaxBlockCells * 16)
    Refuse(u"Stored row-property block out of bounds");
  const int64_t size = int64_t{record.rows} * kindSize;
  std::vector<unsigned char> bytes;
  if (!ReadEntry(
          storage_, EStorageStream::RowProperties, record.position,
          [size](int32_t n) { return n == size; }, bytes))
    Refuse(u"Failed to load cell block into memory");
  // A row of zeros to compare with: rows that equal it are not set, so a load does not store
  // properties for them.
  const std::vector<unsigned char> empty(static_cast<size_t>(kindSize), 0);
  for (int32_t r = 0; r < record.rows; ++r) {
    const unsigned char* row = bytes.data() + int64_t{r} * kindSize;
    if (std::memcmp(row, empty.data(), empty.size()) == 0) continue;
    mh_.SetRowProperty(0, {at.sheet, at.column, at.row + r}, row);
  }
}

void CStorageLoader::ApplyAttributes() {
  for (const RefPtr<CAttributeRecord>& attribute : attributes_) {
    const std::u16string& name = Text(attribute->nameId);
    const StoredValue& value = Value(attribute->valueId);
    // An area set id of 0 is passed on as an empty list of ranges. Static, so the reference bound
    // below refers to a lasting object and not to a temporary.
    static const RangeList kDocument;
    const RangeList& ranges =
        attribute->areaSetId == 0 ? kDocument : AreaSetRanges(attribute->areaSetId);
    if (value.isText)
      mh_.AddAttributeToRanges(ranges, name, value.text);
    else
      mh_.AddAttributeDataToRanges(ranges, name, static_cast<int32_t>(value.bytes.size()),
                                   value.bytes.data());
  }
}

void CStorageLoader::ApplySelections() {
  // The last element is read next, which an empty map does not have.
  if (selections_.empty()) return;
  const int32_t last = selections_.rbegin()->first;
  std::vector<int32_t> holes;
  for (int32_t id = 1; id <= last; ++id) {
    // Selection ids are kept, unlike string ids. That works when creation hands out 1, 2, 3 in
    // turn, which the reset before the load is there to provide; any other id refuses the load.
    if (mh_.sets_.CreateSelection() != id) Refuse(u"Stored selection id not found");
    auto found = selections_.find(id);
    if (found == selections_.end()) {
      holes.push_back(id);
      continue;
    }
    RefPtr<CSelectionData> selection = mh_.sets_.GetSelectionData(id);
    if (found->second->areaSetId != 0)
      selection->AddRanges(AreaSetRanges(found->second->areaSetId));
    selection->SetFlags(found->second->flags);
  }
  // Stored ids 1 and 4 make the loop create 1 to 4 and note 2 and 3 as holes. They are released
  // after the loop, so a freed id cannot be handed out again while later ones are still being
  // created.
  for (int32_t id : holes) mh_.sets_.ReleaseSelection(id);
}

// Reads and checks records, string blocks and strings first, then applies them: sheets before the
// blocks that need them. It may throw after part of the content is in place; InitFromStorage
// clears that.
void CStorageLoader::LoadContent() {
  RecordStream stream =
      ReadRecordStream(storage_, EStorageStream::Control, kControlMagic, kControlHeaderWords);
  if (!stream.error.empty()) Refuse(stream.error.c_str());
  // A control stream without a header is not refused and gives an empty document. The two band
  // sizes must be at least 1.
  if (!stream.header.empty() && (stream.header[1] != kVersion || stream.header[3] < 1 ||
                                 stream.header[4] < 1 || stream.header[5] != kStringBlockSize))
    Refuse(u"Stored records have no valid header");
  Classify(stream);
  // Action records belong to the journal stream, which has its own reader.
  if (!actions_.empty()) Refuse(u"Action storage found in Load buffer");
  ReadStringBlocks();
  ReadStrings();
  // Id 0 is let through as an empty place; another id without a string shows that the index and
  // the records do not belong together.
  for (const RefPtr<CStringDataMapLoader>& map : stringMaps_)
    for (const auto& [hash, ids] : map->entries)
      for (int32_t id : ids)
        if (id != 0 && !strings_.contains(id)) Refuse(u"Stored string id not found");
  if (!stream.header.empty()) {
    mh_.documentFlags_ = stream.header[2];
    mh_.storedColumnBandWidth_ = stream.header[3];
    mh_.storedRowBandHeight_ = stream.header[4];
  }
  ApplySheets();
  for (const RefPtr<CCellBlockLoader>& block : cellBlocks_) ApplyCellBlock(*block);
  for (const RefPtr<CRowPropBlockLoader>& block : rowPropBlocks_) ApplyRowPropBlock(*block);
  ApplyAttributes();
  ApplySelections();
}

std::vector<RefPtr<IActionData>> CStorageLoader::ReadJournal() {
  RecordStream stream =
      ReadRecordStream(storage_, EStorageStream::Journal, kJournalMagic, kJournalHeaderWords);
  if (!stream.error.empty()) Refuse(stream.error.c_str());
  if (!stream.header.empty() && stream.header[1] != kVersion)
    Refuse(u"Stored records have no valid header");
  Classify(stream);
  // Classify accepts each record type, so content records that ended up in the journal are caught
  // here.
  if (!cellBlocks_.empty() || !rowPropBlocks_.empty() || !sheets_.empty() || !formulas_.empty() ||
      !rangeSets_.empty() || !areaSets_.empty() || !stringRecords_.empty() ||
      !selections_.empty() || !attributes_.empty() || !stringMaps_.empty())
    Refuse(u"Stored journal holds content records");
  // Checked only: the content load rebuilds the heap from its own blocks. A block changed again
  // after a pass is written again by a later one, so one number may have several records.
  for (const RefPtr<CStringBlockLoader>& record : stringBlockRecords_) ReadStringBlock(*record);
  std::vector<RefPtr<IActionData>> loaded;
  for (const RefPtr<CActionRecord>& action : actions_) {
    RefPtr<IActionData> record = base::MakeRef<CActionData>();
    record->Append(static_cast<int32_t>(action->bytes.size()), action->bytes.data());
    loaded.push_back(std::move(record));
  }
  return loaded;
}

void CStorageLoader::LoadJournal() {
  // Read before the lock is taken and before the list is touched, so a refused journal leaves the
  // queued records as they were.
  const std::vector<RefPtr<IActionData>> loaded = ReadJournal();
  QueuingMutex::scoped_lock lock(mh_.storeMutex_);
  // A second load replaces what the first listed; records queued since stay behind them.
  std::vector<RefPtr<IActionData>>& records = mh_.actionRecords_;
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                       mh_.journalLoaded_, records.size())));
  // Example: with 3 loaded and 2 queued records, a reload that finds 4 removes the 3 and leaves 4
  // followed by the same 2, and the count becomes 4.
  records.insert(records.begin(), loaded.begin(), loaded.end());
  mh_.journalLoaded_ = loaded.size();
}

// ---------------------------------------------------------------------------- CMemoryHandler

EErrorValue CMemoryHandler::InitFromStorage() {
  if (!storage_) Refuse(u"Control or Cell writing not initialised");
  std::lock_guard storageLock(storageMutex_);
  ContentLock lock(*storage_);
  // Emptied first, so that the rebuilt content does not mix with earlier content or ids.
  ResetStores();
  try {
    CStorageLoader(*this).LoadContent();
  } catch (...) {
    ResetStores();
    SetModified(false);
    throw;
  }
  // The rebuild uses the ordinary changing operations, so the flag is cleared at the end; content
  // just loaded equals what is stored.
  SetModified(false);
  return base::NoError;
}

// Reloads the journal records alone; cells, strings and sets are left as they are.
EErrorValue CMemoryHandler::ResetContent() {
  if (!storage_) Refuse(u"Control or Cell writing not initialised");
  std::lock_guard storageLock(storageMutex_);
  ContentLock lock(*storage_);
  CStorageLoader(*this).LoadJournal();
  return base::NoError;
}

// Gives the stored records to the caller and leaves actionRecords_ and journalLoaded_ unchanged.
std::vector<RefPtr<IActionData>> CMemoryHandler::ReadStoredJournal() {
  if (!storage_) Refuse(u"Control or Cell writing not initialised");
  std::lock_guard storageLock(storageMutex_);
  ContentLock lock(*storage_);
  return CStorageLoader(*this).ReadJournal();
}

void CMemoryHandler::DropLoadedActionData() {
  // Declared before the lock, so it is destroyed after the mutex is released; the last references
  // to the records are then dropped outside the lock.
  std::vector<RefPtr<IActionData>> dropped;
  QueuingMutex::scoped_lock lock(storeMutex_);
  const auto end = actionRecords_.begin() +
                   static_cast<std::ptrdiff_t>(std::min(journalLoaded_, actionRecords_.size()));
  dropped.assign(actionRecords_.begin(), end);
  actionRecords_.erase(actionRecords_.begin(), end);
  journalLoaded_ = 0;
  MarkModified();
}

// Must be matched by EndStorageUpdate, as no scope object releases this lock. Without a storage
// both do nothing.
void CMemoryHandler::BeginStorageUpdate() {
  if (storage_) storage_->UpdateLock(1, true);
}

void CMemoryHandler::EndStorageUpdate() {
  if (storage_) storage_->UpdateLock(1, false);
}

// The argument is ignored. The mutex keeps a writer pass from appending to the streams while they
// are being rewritten.
void CMemoryHandler::WriteContent(int32_t) {
  std::lock_guard storageLock(storageMutex_);
  CStorageWriter::WriteContent(*this);
}

// With commit false this is a rollback: pending writes are dropped, their records queued again,
// and the result is true. False means there is no storage or the commit failed, in which case the
// pending writes are dropped as well.
bool CMemoryHandler::Save(bool commit) {
  if (!storage_) return false;
  std::lock_guard storageLock(storageMutex_);
  ContentLock lock(*storage_);
  if (!commit) {
    DiscardPendingWrites();
    return true;
  }
  if (!storage_->Commit()) {
    DiscardPendingWrites();
    return false;
  }
  {
    QueuingMutex::scoped_lock storeLock(storeMutex_);
    // Once committed these can no longer be discarded, so they must not be queued again by a later
    // DiscardPendingWrites.
    journalUncommitted_.clear();
    journalUncommittedBlocks_.clear();
  }
  SetModified(false);
  return true;
}

// Undoes the bookkeeping of the writer passes since the last commit, so that a later pass writes
// the same records and blocks again. Needs a storage, and callers hold storageMutex_.
void CMemoryHandler::DiscardPendingWrites() {
  storage_->Discard();
  QueuingMutex::scoped_lock lock(storeMutex_);
  const auto at = actionRecords_.begin() +
                  static_cast<std::ptrdiff_t>(std::min(journalLoaded_, actionRecords_.size()));
  // Placed behind the loaded records and before those queued later, which restores the original
  // order: 2 loaded, then A and B from a pass, then a newer C.
  actionRecords_.insert(at, journalUncommitted_.begin(), journalUncommitted_.end());
  journalUncommitted_.clear();
  for (int32_t number : journalUncommittedBlocks_) {
    if (static_cast<size_t>(number) >= stringBlocks_.size()) continue;
    CStringBlock* block = stringBlocks_[static_cast<size_t>(number)].get();
    // The table may have changed since the pass, so a block is marked again just when it still
    // starts at that number.
    if (block != nullptr && block->FirstNumber() == number) MarkStringBlockDirty(block, number);
  }
  journalUncommittedBlocks_.clear();
}

bool CMemoryHandler::WriterPass() { return CStorageWriter::WriterPass(*this); }

void CMemoryHandler::StartWriterThread(std::chrono::milliseconds pause) {
  // Ends a writer that is already running, so two of them never share this handler.
  StopWriterThread();
  writerThread_ = std::jthread([this, pause](std::stop_token stop) {
    // Local to the thread: it protects no data and exists because the wait needs a lock.
    std::mutex mutex;
    std::condition_variable_any wake;
    // The first pass runs even when a stop comes at once: what was queued before the start is
    // written.
    do {
      try {
        WriterPass();
      } catch (const std::exception&) {
        return;  // the writer ends; the queues stay for a full write
      }
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate is constantly false, so the wait ends when the pause is over or a stop is
      // requested. A stop during the pause ends the loop without another pass.
      wake.wait_for(lock, stop, pause, [] { return false; });
    } while (!stop.stop_requested());
  });
}

// Waits for a running pass to finish. A caller holding storageMutex_ or storeMutex_ could block
// for good here, since the pass takes both. Calling it without a running writer does nothing.
void CMemoryHandler::StopWriterThread() {
  if (!writerThread_.joinable()) return;
  writerThread_.request_stop();
  writerThread_.join();
}

// Without a storage the record is dropped, as no journal could take it; QueueActionData keeps it
// in either case.
void CMemoryHandler::KeepActionData(RefPtr<IActionData> record) {
  if (storage_) QueueActionData(std::move(record));
}

void CMemoryHandler::QueueActionData(RefPtr<IActionData> record) {
  if (!record) return;
  QueuingMutex::scoped_lock lock(storeMutex_);
  // Added at the end, behind the loaded records, which have to stay first for journalLoaded_ to
  // count them correctly.
  actionRecords_.push_back(std::move(record));
  MarkModified();
}

int32_t CMemoryHandler::GetDirtyStringBlockCount() {
  QueuingMutex::scoped_lock lock(storeMutex_);
  return static_cast<int32_t>(dirtyStringBlocks_.size());
}

}  // namespace sheet::storage
