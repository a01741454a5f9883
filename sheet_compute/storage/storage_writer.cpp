// CStorageWriter: the full write of the content and the background writer's pass.
//
// A full write emits the sheets, the cell and row-property blocks (bytes in their data streams),
// the string blocks (bytes appended to the string stream) and a record for every entry of the
// string, formula, area-set, range-set, attribute and selection tables.
#include <algorithm>
#include <mutex>

#include "storage/content_io.h"

namespace sheet::storage {
namespace {

// Data-stream entries: int32 length, then the bytes. Returns the entry's position, -1 on failure.
int64_t WriteEntry(IBackingStorage& storage, EStorageStream stream, const void* bytes,
                   int64_t size) {
  // The length field is an int32, so a larger entry cannot be described and fails before anything
  // is written.
  if (size < 0 || size > INT32_MAX) return -1;
  const int64_t position = storage.NextPosition(stream);
  const auto length = static_cast<int32_t>(size);
  if (!storage.Write(stream, position, &length, 4)) return -1;
  // If the bytes fail after the length was written, the stream keeps a partial entry. The caller
  // gets -1 and so has no position by which a record could refer to it.
  if (size > 0 && !storage.Write(stream, position + 4, bytes, size)) return -1;
  return position;
}

}  // namespace

void CStorageWriter::WriteBlocks(CMemoryHandler& mh, IBackingStorage& storage, CRecordSink& sink) {
  CMemoryHandlerCellStore& store = mh.CellStore();
  for (int32_t s = 0; s < store.GetSheetCount(); ++s) {
    const SheetRecord* sheet = store.GetSheetData(s);
    if (sheet == nullptr) continue;
    CSheetDataLoader sheetRecord;
    sheetRecord.index = s;
    sheetRecord.name = sheet->name;
    sheetRecord.rowPropertySizes = sheet->rowPropertySizes;
    sink.Put(sheetRecord);
    for (const auto& band : sheet->rowBands) {
      if (!band) continue;
      // The last row is inclusive, so a band from 0 to 99 has 100 rows. Widening first keeps the
      // later size products in 64 bits.
      const int64_t rows = int64_t{band->lastRow} - band->firstRow + 1;
      for (size_t c = 0; c < band->cellBlocks.size(); ++c) {
        const RefPtr<CCellBlock>& block = band->cellBlocks[c];
        // Blocks without memory get no record, and the loader writes nothing for their cells.
        if (!block || !block->Memory().IsPresent()) continue;
        // A cell block's index in the row band is also its column band's index, so a block without
        // a matching band has no known width.
        if (c >= sheet->columnBands.size()) Refuse(u"Written data size != actual data size");
        const ColumnBand& columns = sheet->columnBands[c];
        const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
        const int64_t size = rows * width * static_cast<int64_t>(sizeof(CellRecord));
        const BlockMemory& memory = block->Memory();
        // The memory may be larger than the cells need, but just the computed size is written,
        // because ApplyCellBlock demands that exact length. Smaller memory is refused, as the
        // write would read past its end.
        if (static_cast<int64_t>(memory.Size()) < size)
          Refuse(u"Written data size != actual data size");
        const int64_t position = WriteEntry(storage, EStorageStream::Cells, memory.Query(), size);
        // Notify ends the use of the pointer from Query, so it comes after the write, and it also
        // runs when the write returned -1.
        memory.Notify();
        sink.Put(CCellBlockLoader({s, columns.firstColumn, band->firstRow},
                                  static_cast<int32_t>(width), static_cast<int32_t>(rows),
                                  position));
        if (position < 0) return;
      }
      for (size_t k = 0; k < band->propertyBlocks.size(); ++k) {
        const RefPtr<CRowPropertyBlock>& block = band->propertyBlocks[k];
        // A kind beyond the list of sizes counts as size 0 and is skipped below, like an undefined
        // one.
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
        // The kind goes into the column field of the address, where ApplyRowPropBlock expects it.
        // The width in bytes is not stored here; it comes from the sheet record's sizes.
        sink.Put(CRowPropBlockLoader({s, static_cast<int32_t>(k), band->firstRow}, 1,
                                     static_cast<int32_t>(rows), position));
        if (position < 0) return;
      }
    }
  }
}

void CStorageWriter::WriteContent(CMemoryHandler& mh, CContentStorage& content) {
  if (!content.storage_) Refuse(u"Control or Cell writing not initialised");
  IBackingStorage& storage = *content.storage_;
  ContentLock lock(storage);
  // The full write holds every change made so far: it starts an empty journal, and the records
  // still queued for the writer are superseded by it (queued again if the write is dropped).
  bool good =
      storage.Truncate(EStorageStream::Control) && storage.Truncate(EStorageStream::Cells) &&
      storage.Truncate(EStorageStream::RowProperties) &&
      storage.Truncate(EStorageStream::Strings) && storage.Truncate(EStorageStream::Journal);
  {
    bool framed = true;
    // The emptied journal gets its header at once, so that ReadJournal finds a valid stream and
    // WriterPass sees a non-zero end and adds no second header.
    const std::string header = FrameHeader({kJournalMagic, kVersion}, framed);
    good = good && framed &&
           storage.Write(EStorageStream::Journal, 0, header.data(),
                         static_cast<int64_t>(header.size()));
  }
  content.SupersedeQueuedRecords();
  CRecordSink sink(storage, EStorageStream::Control);
  const auto [bandWidth, bandHeight] = mh.CellStore().GetBandSizes();
  // The order of these words is the one LoadContent reads by index, so both must change together.
  sink.PutHeader(
      {kControlMagic, kVersion, mh.GetDocumentFlags(), bandWidth, bandHeight, kStringBlockSize});
  try {
    WriteBlocks(mh, storage, sink);
    // Stops at the first failed write; the test after the try block then drops the whole write.
    for (size_t n = 0; n < mh.Strings().Slots().Blocks().size() && good && sink.Good(); ++n) {
      const RefPtr<CStringBlock>& block = mh.Strings().Slots().Blocks()[n];
      // A block that spans several numbers is written once, under its first: one covering 4 to 6
      // is taken at 4 and passed over at 5 and 6.
      if (!block || block->FirstNumber() != static_cast<int32_t>(n)) continue;
      const BlockMemory& memory = block->Memory();
      // A missing block is refused here, not skipped as cell blocks are, because string records
      // refer to positions inside it and could not be loaded without it.
      if (!memory.IsPresent()) Refuse(u"Write called for string block with no file offset");
      const int64_t position = WriteEntry(storage, EStorageStream::Strings, memory.Query(),
                                          static_cast<int64_t>(memory.Size()));
      memory.Notify();
      // The record holds the position as an int32, so an entry further into the stream counts as a
      // failure although its bytes were written.
      good = position >= 0 && position <= INT32_MAX;
      CStringBlockLoader record;
      record.number = static_cast<int32_t>(n);
      record.position = static_cast<int32_t>(position);
      sink.Put(record);
    }
    // Null entries are unused ids. The gaps they leave in the numbering do no harm, since the
    // loader looks formulas up by id and renumbers them.
    for (const CFormulaData* entry : mh.Formulas().Table()) {
      if (entry == nullptr) continue;
      CFormulaRecord record;
      record.refCount = entry->GetRefCount();
      record.id = entry->GetId();
      record.textId = entry->TextId();
      sink.Put(record);  // the cells of an entry are found again from the cell records
    }
    for (int32_t id = 1; id <= mh.AreaSets().GetAreaSetTableSize(); ++id) {
      RefPtr<CAreaSetData> set = mh.AreaSets().GetAreaSet(id);  // refreshes an indexed set's list
      if (!set) continue;
      CAreaSetRecord record;
      // The local RefPtr holds one reference of its own, which must not be stored: a count of 3
      // seen here is saved as 2. The formula and string loops use plain pointers and therefore
      // subtract nothing.
      record.refCount = set->GetRefCount() - 1;
      record.id = id;
      record.ranges = set->GetRanges();
      sink.Put(record);
    }
    for (int32_t id = 1; id <= mh.Sets().GetRangeSetTableSize(); ++id) {
      RefPtr<CRangeSetData> set = mh.Sets().GetRangeSet(id);
      if (!set) continue;
      CRangeSetRecord record;
      record.refCount = set->GetRefCount() - 1;
      record.id = id;
      record.references = set->References();
      sink.Put(record);
    }
    // A string's characters are already in the blocks written above; its record gives just the
    // place. ReadStrings works from the position and slot size and does not consult the hash or
    // the count.
    for (const CStringData* s : mh.Strings().Table()) {
      if (s == nullptr) continue;
      CStringRecord record;
      record.refCount = s->GetRefCount();
      record.id = s->Id();
      record.position = s->Position();
      record.slotSize = s->SlotSize();
      record.hash = static_cast<int32_t>(s->Hash());
      sink.Put(record);
    }
    for (int32_t i = 0; i < mh.Sets().GetAttributeCount(); ++i) {
      RefPtr<CAttributeData> attribute = mh.Sets().GetAttributeRecord(i);
      if (!attribute) continue;
      CAttributeRecord record;
      record.refCount = attribute->GetRefCount() - 1;
      record.nameId = attribute->NameId();
      record.valueId = attribute->ValueId();
      record.areaSetId = attribute->AreaSetId();
      sink.Put(record);
    }
    for (int32_t id = 1; id <= mh.Sets().GetSelectionCount(); ++id) {
      RefPtr<CSelectionData> selection = mh.Sets().GetSelectionData(id);
      if (!selection) continue;
      CSelectionRecord record;
      // The count is again taken less the reference held by the local pointer.
      record.refCount = selection->GetRefCount() - 1;
      record.id = id;
      record.areaSetId = selection->AreaSetId();
      record.flags = selection->GetFlags();
      sink.Put(record);
    }
    // The loader passes over the free-list record and uses the index below only to check its ids,
    // as it rebuilds both.
    CStringFreeListLoader freeList;
    freeList.head = mh.Strings().Slots().GetFreeSlotHead();
    sink.Put(freeList);
    CStringDataMapLoader map;
    for (const auto& [hash, ids] : mh.Strings().Index())
      map.entries.emplace_back(static_cast<int32_t>(hash), ids);
    sink.Put(map);
  } catch (...) {
    // The streams were truncated before the try block, so the pending writes have to be dropped
    // before the error goes on to the caller unchanged.
    content.DiscardPendingWrites();
    throw;
  }
  // Put results are not tested one by one; the sink remembers a failure until here. Refuse stands
  // outside the try block, so the discard is not run twice.
  if (!good || !sink.Good()) {
    content.DiscardPendingWrites();
    Refuse(u"Storage write failed");
  }
}

// Appends the queued action records and changed string blocks to the journal. The result is true
// when something was written; false means either nothing to do or a failed write. The storage
// mutex is taken before the store mutex, and code needing both must keep that order. Both are held
// to the end, so the queues cannot change between being written and being cleared.
bool CStorageWriter::WriterPass(CMemoryHandler& mh, CContentStorage& content) {
  std::lock_guard storageLock(content.storageMutex_);
  QueuingMutex::scoped_lock lock(mh.Shared().storeMutex);
  CActionJournal& journal = mh.Journal();
  std::vector<RefPtr<IActionData>>& records = journal.Records();
  CStringSlots& slots = mh.Strings().Slots();
  const std::vector<RefPtr<CStringBlock>>& blocks = slots.Blocks();
  // The records at the front came from the stored journal and must not be written again. With a
  // loaded count of 2 and 5 records, the pass writes those at indexes 2, 3 and 4.
  const size_t loaded = std::min(journal.LoadedCount(), records.size());
  if (records.size() == loaded && slots.DirtyBlocks().empty()) return false;
  if (!content.storage_) Refuse(u"Control or Cell writing not initialised");
  IBackingStorage& storage = *content.storage_;
  // The pass's frames go to the journal in one write after its string blocks: a pass that fails
  // leaves no record of it in the journal, and the next pass writes everything again.
  bool good = true;
  std::string frames;
  const int64_t journalEnd = storage.NextPosition(EStorageStream::Journal);
  // An end position of 0 means an empty journal, whose header must precede the first frame.
  if (journalEnd == 0) frames += FrameHeader({kJournalMagic, kVersion}, good);
  for (size_t i = loaded; i < records.size(); ++i) {
    CActionRecord record;
    record.bytes.resize(static_cast<size_t>(records[i]->GetSize()));
    records[i]->CopyTo(record.bytes.data());
    // Framing failures collect in good and are tested once, before the journal write.
    frames += FrameRecord(record, good);
  }
  std::vector<int32_t> written;
  for (const auto& [queued, number] : slots.DirtyBlocks()) {
    // The table's block: a copy made for a reader replaces the queued one.
    if (number < 0 || static_cast<size_t>(number) >= blocks.size()) continue;
    const RefPtr<CStringBlock>& block = blocks[static_cast<size_t>(number)];
    // Skips a number that now has no block, belongs to a block starting elsewhere, or has no
    // memory to write.
    if (!block || block->FirstNumber() != number || !block->Memory().IsPresent()) continue;
    const BlockMemory& memory = block->Memory();
    const int64_t position = WriteEntry(storage, EStorageStream::Strings, memory.Query(),
                                        static_cast<int64_t>(memory.Size()));
    memory.Notify();
    // Returning here drops the local frames and leaves the dirty list and flags untouched, so this
    // block is tried again. Entries already appended to the string stream have no journal record
    // pointing at them.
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
  // Flags are cleared only after the journal write succeeded. The queued block and the table's
  // current one may be different objects, so both are reset.
  for (const auto& [queued, number] : slots.DirtyBlocks()) {
    queued->SetDirty(false);
    if (static_cast<size_t>(number) < blocks.size() && blocks[number])
      blocks[number]->SetDirty(false);
  }
  // Cleared after the loop, which still walks this list.
  slots.DirtyBlocks().clear();
  // The written records and block numbers are kept as uncommitted before the queue is emptied. The
  // range starts after the loaded records, which were already in the journal.
  content.journalUncommitted_.insert(content.journalUncommitted_.end(),
                                     records.begin() + static_cast<std::ptrdiff_t>(loaded),
                                     records.end());
  content.journalUncommittedBlocks_.insert(content.journalUncommittedBlocks_.end(), written.begin(),
                                           written.end());
  records.clear();
  // Must be reset together with the list: with a stale count of 2, the next pass would take the
  // first two new records for loaded ones and leave them out.
  journal.SetLoadedCount(0);
  return true;
}

}  // namespace sheet::storage
