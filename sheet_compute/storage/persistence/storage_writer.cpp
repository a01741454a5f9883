// CStorageWriter: the full write of the content and the background writer's pass.
#include <algorithm>
#include <limits>

#include "storage/common/formula_data.h"
#include "storage/persistence/content_io.h"

namespace sheet::storage {
namespace {

// Declared noreturn, so callers go straight on after the call without a return of their own; this
// holds only as long as Refuse does not return.
[[noreturn]] void StoredWriteFailed() { Refuse(u"Written data size != actual data size"); }

void PutRecord(IStorageRecordSink& sink, const IStorageData& record) {
  if (!sink.Put(record)) StoredWriteFailed();
}

// Copies the action's bytes into a buffer the record owns, sized from GetSize() beforehand, so
// CopyTo must write no more than GetSize() announced.
CActionRecord RecordOf(const IActionData& action) {
  CActionRecord record;
  record.bytes.resize(static_cast<size_t>(action.GetSize()));
  action.CopyTo(record.bytes.data());
  return record;
}

}  // namespace

// Copies each string block to the new strings stream and puts one record per block into the sink,
// giving its first number and its new position. A block still in memory is written from there; any
// other is read back from its stored place first.
void CStorageWriter::WriteStringBlocks(IStorageDataStream& strings, IStorageRecordSink& sink) {
  std::vector<unsigned char> scratch;
  RefPtr<IStorageBlockStream> stored;
  const std::vector<RefPtr<CStringBlock>>& blocks = parts_.strings.Slots().Blocks();
  for (size_t n = 0; n < blocks.size(); ++n) {
    CStringBlock* block = blocks[n].get();
    // A block that spans several numbers is written once, under its first.
    if (block == nullptr || block->FirstNumber() != static_cast<int32_t>(n)) continue;
    // A block with a BlockCount of 3 takes three string block sizes in one piece. The count is
    // widened before the multiplication, so the product is not limited to 32 bits.
    const int64_t size = int64_t{block->BlockCount()} * kStringBlockSize;
    const BlockMemory& memory = block->Memory();
    const unsigned char* bytes = nullptr;
    if (memory.IsPresent()) {
      bytes = memory.Query();
      memory.Notify();
    } else {
      // A negative stored offset here means the bytes are neither in memory nor in storage, so the
      // write is refused rather than leaving a gap.
      if (block->StoredOffset() < 0) Refuse(u"Write called for string block with no file offset");
      stored = storage_.OpenBlockStream(EBlockFamily::Strings, block->StorageStream());
      scratch.resize(static_cast<size_t>(size));
      // A short read counts as a failure, since the rest of scratch would still hold bytes of an
      // earlier block.
      if (!stored || stored->Read(block->StoredOffset(), scratch.data(), size) != size)
        StoredWriteFailed();
      bytes = scratch.data();
    }
    // The record and the block hold positions as int32, so a position beyond that range is refused
    // before anything is narrowed.
    const int64_t position = strings.NextPosition();
    if (position < 0 || position > std::numeric_limits<int32_t>::max() ||
        !strings.Write(position, bytes, size))
      StoredWriteFailed();
    // Only the written offset is set. The stored offset, from which the read above takes its
    // bytes, is left alone here.
    block->SetWrittenOffset(static_cast<int32_t>(position));
    CStringBlockLoader record;
    record.number = static_cast<int32_t>(n);
    record.position = static_cast<int32_t>(position);
    PutRecord(sink, record);
  }
}

// Puts the shared tables into the control stream in a fixed order: formulas, area sets, range
// sets, strings, attributes, selections, then the string free list and hash map. Records carry
// their reference count, and empty table places are passed over, so ids may have gaps.
void CStorageWriter::WriteTables(IStorageRecordSink& sink) {
  // Each entry names the area set of its cells, so that a load knows them without reading a
  // block. An entry without cells is held only by what a load detaches (backups, actions): it
  // is left out rather than stored with no holder to release it.
  parts_.formulas.StoreCellSets();
  for (const CFormulaData* entry : parts_.formulas.Table()) {
    if (entry == nullptr || entry->StoredCellsId() == 0) continue;
    CFormulaRecord record;
    record.refCount = entry->GetRefCount();
    record.id = entry->GetId();
    record.textId = entry->TextId();
    record.areaSetId = entry->StoredCellsId();
    PutRecord(sink, record);
  }
  // Area set ids start at 1, so the table size is itself the last id to visit.
  for (int32_t id = 1; id <= parts_.areaSets.GetAreaSetTableSize(); ++id) {
    RefPtr<CAreaSetData> set = parts_.areaSets.GetAreaSet(id);  // refreshes an indexed set's list
    if (!set) continue;
    CAreaSetRecord record;
    // The local RefPtr is a holder too and must not be stored: a set with three other holders
    // reads 4 here and is stored with 3.
    record.refCount = set->GetRefCount() - 1;
    record.id = id;
    record.ranges = set->GetRanges();
    PutRecord(sink, record);
  }
  for (const CRangeSetData* set : parts_.sets.RangeSets().Table()) {
    if (set == nullptr) continue;
    CRangeSetRecord record;
    record.refCount = set->GetRefCount();
    record.id = set->Id();
    record.references = set->References();
    PutRecord(sink, record);
  }
  for (const CStringData* s : parts_.strings.Table()) {
    if (s == nullptr) continue;
    CStringRecord record;
    record.refCount = s->GetRefCount();
    record.id = s->Id();
    record.position = s->Position();
    record.slotSize = s->SlotSize();
    record.hash = static_cast<int32_t>(s->Hash());
    PutRecord(sink, record);
  }
  // The loop binds by reference, so walking the table adds no holder and the count is stored as it
  // stands, unlike the area sets above.
  for (const RefPtr<CAttributeData>& attribute : parts_.sets.Attributes().Table()) {
    if (!attribute) continue;
    CAttributeRecord record;
    record.refCount = attribute->GetRefCount();
    record.nameId = attribute->NameId();
    record.valueId = attribute->ValueId();
    record.areaSetId = attribute->AreaSetId();
    PutRecord(sink, record);
  }
  for (const CSelectionData* selection : parts_.sets.Selections().Table()) {
    if (selection == nullptr) continue;
    CSelectionRecord record;
    record.refCount = selection->GetRefCount();
    record.id = selection->GetId();
    record.areaSetId = selection->AreaSetId();
    record.flags = selection->GetFlags();
    PutRecord(sink, record);
  }
  CStringFreeListLoader freeList;
  // Only the head of the free list is stored here.
  freeList.head = parts_.strings.Slots().GetFreeSlotHead();
  PutRecord(sink, freeList);
  CStringDataMapLoader map;
  // A bucket whose strings all went holds only zeros: it is left out.
  for (const auto& [hash, ids] : parts_.strings.Index())
    if (std::any_of(ids.begin(), ids.end(), [](int32_t id) { return id != 0; }))
      map.entries.emplace_back(static_cast<int32_t>(hash), ids);
  // Sorted by hash, then by ids, so the stored order does not depend on the order in which the
  // index is walked.
  std::sort(map.entries.begin(), map.entries.end());
  PutRecord(sink, map);
}

// Writes everything in one go: headers first, then cell and row blocks, string blocks, and the
// tables last. Every failed step is refused at once, so returning normally means that all steps
// went through.
void CStorageWriter::WriteContent() {
  RefPtr<IStorageDataStream> cells = storage_.OpenDataStream(EBlockFamily::Cells, kFullWriteMode);
  RefPtr<IStorageDataStream> rows =
      storage_.OpenDataStream(EBlockFamily::RowProperties, kFullWriteMode);
  RefPtr<IStorageDataStream> strings =
      storage_.OpenDataStream(EBlockFamily::Strings, kFullWriteMode);
  RefPtr<IStorageControlStream> control = storage_.OpenControlStream(kFullWriteMode);
  // All four streams are checked before the control stream is reset, so a stream that does not
  // open stops the write before any record or header is put.
  if (!control || !cells || !rows || !strings) Refuse(u"Control or Cell writing not initialised");
  // A full write starts the content afresh, whatever became of the last one (written twice
  // before a commit, a refused commit, a failed write retried).
  if (!control->Reset()) StoredWriteFailed();
  if (!cells->WriteHeader(bands_.columnWidth, bands_.rowHeight) ||
      !control->WriteHeader(parts_.documentFlags))
    StoredWriteFailed();
  parts_.cells.Store().WriteBlocks(*cells, *rows, *control);
  WriteStringBlocks(*strings, *control);
  WriteTables(*control);
}

// Appends new journal records and changed string blocks to storage. Returns true only when a pass
// was written and its queues were emptied; false covers both nothing to do and a failed pass.
bool CStorageWriter::WriterPass() {
  // Held for the whole pass, since the journal, the dirty queue and the block table are read,
  // written out and then cleared as one step.
  QueuingMutex::scoped_lock lock(parts_.shared.storeMutex);
  CActionJournal& journal = parts_.journal;
  std::vector<RefPtr<IActionData>>& records = journal.Records();
  CStringSlots& slots = parts_.strings.Slots();
  // The first `loaded` records are neither written nor erased. With 5 records of which 3 were
  // loaded, the pass writes indexes 3 and 4 and leaves 3 records. The minimum keeps the index
  // inside the list.
  const size_t loaded = std::min(journal.LoadedCount(), records.size());
  if (records.size() == loaded && slots.DirtyBlocks().empty()) return false;

  RefPtr<IStorageControlStream> control = storage_.OpenControlStream(kBackgroundMode);
  RefPtr<IStorageDataStream> cells = storage_.OpenDataStream(EBlockFamily::Cells, kBackgroundMode);
  RefPtr<IStorageDataStream> strings =
      storage_.OpenDataStream(EBlockFamily::Strings, kBackgroundMode);
  // A missing strings stream is tolerated here; it fails the pass only once there is a block to
  // write.
  if (!control || !cells) Refuse(u"Control or Cell writing not initialised");
  // From here on `good` carries the first failure: it ends the record loop, then the block loop,
  // and leads to the reset below.
  bool good = control->Reset();
  for (size_t i = loaded; i < records.size() && good; ++i)
    good = control->Put(RecordOf(*records[i]));
  // The table's block of each number: a copy made for a reader replaces the queued one.
  const std::vector<RefPtr<CStringBlock>>& blocks = slots.Blocks();
  std::vector<std::pair<CStringBlock*, int32_t>> placed;
  for (const auto& [queued, number] : slots.DirtyBlocks()) {
    if (!good) break;
    // A number outside the table is skipped without failing the pass, and its queue entry goes
    // with the others at the end.
    if (number < 0 || static_cast<size_t>(number) >= blocks.size()) continue;
    CStringBlock* block = blocks[static_cast<size_t>(number)].get();
    if (block == nullptr || block->FirstNumber() != number || !block->Memory().IsPresent())
      continue;
    // A number queued twice leads to the same table block, which is written once.
    if (std::any_of(placed.begin(), placed.end(), [&](const auto& p) { return p.first == block; }))
      continue;
    // Without a strings stream the position is -1, and the range check below then fails before the
    // stream is used.
    const int64_t position = strings ? strings->NextPosition() : -1;
    const BlockMemory& memory = block->Memory();
    good = position >= 0 && position <= std::numeric_limits<int32_t>::max() &&
           strings->Write(position, memory.Query(), static_cast<int64_t>(memory.Size()));
    // Reached after a failed write too, so that a Query() is not left without its Notify().
    memory.Notify();
    CStringBlockLoader record;
    record.number = number;
    record.position = static_cast<int32_t>(position);
    good = good && control->Put(record);
    // Also noted when the write failed; that does no harm, because the positions are applied only
    // after the check of `good`.
    placed.emplace_back(block, static_cast<int32_t>(position));
  }
  if (!good) {
    control->Reset();  // nothing of this pass reaches the journal; the queues stay
    return false;
  }
  // Stored offsets change only after every write and record of the pass succeeded, so after a
  // failure the blocks still point at their previous places.
  for (const auto& [block, position] : placed) block->SetStoredOffset(position, 0);
  // The queued block and the table's block may be two objects, so both are marked clean. A
  // negative number becomes a huge size_t and fails the bounds check.
  for (const auto& [queued, number] : slots.DirtyBlocks()) {
    queued->SetDirty(false);
    if (static_cast<size_t>(number) < blocks.size() && blocks[number])
      blocks[number]->SetDirty(false);
  }
  slots.DirtyBlocks().clear();
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(loaded), records.end());
  return true;
}

}  // namespace sheet::storage
