// CStorageLoader: a load of the content or of the journal from a backing storage.
//
// Objects are placed at their stored ids with their stored counts; what they hold is checked
// once everything is placed, and counts below the holders found are raised to them. Formula
// entries name the area set of their cells, so the cell blocks are left unread: each is read
// and its records checked on first use (StoredRecordsValid). Content stored without
// those sets is read whole: its formula cells are found from the records.
#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "storage/common/formula_data.h"
#include "storage/persistence/content_io.h"

namespace sheet::storage {
namespace {

// Exclusive upper limit for string block numbers. PlaceStringBlock also derives from it how many
// bytes one record may cover.
constexpr int32_t kMaxLoadedStringBlocks = 1 << 16;
// Largest accepted size of one row-property kind, in bytes per row: CheckCells multiplies it by
// the rows of a band to get the length of a block.
constexpr int32_t kMaxLoadedRowPropertySize = 1 << 16;

// A count of -1 marks an open range and passes; LinkStoredCells refuses it later for formula
// cells. With a limit of 100 and a first index of 98, a count of 2 passes and 3 does not. Because
// first is tested against the limit beforehand, limit - first is at least 1 and cannot overflow.
bool StoredRangeValid(const CellRange& r) {
  const auto countOk = [](int32_t first, int32_t count, int32_t limit) {
    return first >= 0 && first < limit && (count == -1 || (count >= 1 && count <= limit - first));
  };
  return r.sheet >= 0 && r.sheet < kStoredSheetLimit &&
         countOk(r.column, r.columnCount, kStoredColumnLimit) &&
         countOk(r.row, r.rowCount, kStoredRowLimit);
}

// Copies the bytes rather than casting the pointer, so a slot need not be aligned for int32_t. The
// value is taken in the byte order of the machine.
int32_t StoredHeader(const unsigned char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// One record may bring several consecutive blocks: its stored size must be a whole number of
// blocks, and the last of them must still lie below the block limit. Runs while records are still
// being read, before any string is placed.
void CStorageLoader::PlaceStringBlock(const CStringBlockLoader& record) {
  if (record.number < 0 || record.number >= kMaxLoadedStringBlocks || record.position < 0)
    Refuse(u"Failed to load string block");
  RefPtr<IStorageBlockStream> stream = storage_.OpenBlockStream(EBlockFamily::Strings, 0);
  // A missing stream becomes size -1, which the size test below refuses, so stream is not null
  // from there on.
  const int64_t size = stream ? stream->GetStoredSize(record.position) : -1;
  // Bytes left from this block number to the limit. Number 65534 leaves two blocks, so a record of
  // three is refused.
  const int64_t room = int64_t{kMaxLoadedStringBlocks - record.number} * kStringBlockSize;
  if (size <= 0 || size % kStringBlockSize != 0 || size > room)
    Refuse(u"Failed to load string block");
  // The size is the storage's claim: a damaged one can claim far more than it holds. The
  // buffer is left uninitialised, so only the pages the read fills cost anything.
  const std::unique_ptr<unsigned char[]> bytes(new unsigned char[static_cast<size_t>(size)]);
  // A short read must stop the load here, because the rest of the buffer is uninitialised and
  // would otherwise be placed as string data.
  if (stream->Read(record.position, bytes.get(), size) != size)
    Refuse(u"Failed to load string block");
  RefPtr<CStringBlock> block =
      parts_.strings.Slots().PlaceLoadedBlock(record.number, bytes.get(), size);
  block->SetStoredOffset(record.position, 0);
}

// Sorts one record into the content. Kinds that can stand alone are placed at once under their
// stored ids, without checking the ids they refer to, since those may come later in the stream.
// Cell blocks, row-property blocks, strings, the string map and the free-slot head are kept until
// the stream has ended.
void CStorageLoader::Take(IStorageData& record) {
  using T = EStorageDataType;
  switch (record.GetType()) {
    case T::CellBlock:
      // The list holds its own reference, because LoadContent reuses one RefPtr for each record it
      // reads.
      cellBlocks_.emplace_back(static_cast<CCellBlockLoader*>(&record));
      break;
    case T::RowPropBlock:
      rowPropBlocks_.emplace_back(static_cast<CRowPropBlockLoader*>(&record));
      break;
    case T::StringBlock:
      PlaceStringBlock(static_cast<CStringBlockLoader&>(record));
      break;
    case T::Formula: {
      const auto& f = static_cast<CFormulaRecord&>(record);
      parts_.formulas.PlaceLoaded(f.id, f.refCount, f.textId, f.areaSetId);
      break;
    }
    case T::RangeSet: {
      auto& s = static_cast<CRangeSetRecord&>(record);
      // The references are moved out of the record, which is not looked at again after Take.
      parts_.sets.RangeSets().PlaceLoadedRangeSet(s.id, s.refCount, std::move(s.references));
      break;
    }
    case T::AreaSet: {
      auto& s = static_cast<CAreaSetRecord&>(record);
      // Ranges are checked before they are placed, so LinkStoredCells can rely on their bounds and
      // only has to rule out open ranges and sheets that do not exist.
      for (const CellRange& range : s.ranges)
        if (!StoredRangeValid(range)) Refuse(u"Stored area set out of bounds");
      parts_.areaSets.PlaceLoaded(s.id, s.refCount, std::move(s.ranges));
      break;
    }
    case T::String:
      strings_.emplace_back(static_cast<CStringRecord*>(&record));
      break;
    case T::Attribute: {
      const auto& a = static_cast<CAttributeRecord&>(record);
      parts_.sets.Attributes().AppendLoadedAttribute(a.nameId, a.valueId, a.areaSetId);
      break;
    }
    case T::StringFreeList:
      freeSlotHead_ = static_cast<CStringFreeListLoader&>(record).head;
      break;
    // There is no break here: the case relies on Refuse not returning. Actions belong to the
    // journal, which ReadJournal reads.
    case T::Action:
      Refuse(u"Action storage found in Load buffer");
    case T::StringDataMap:
      stringMap_ = RefPtr<CStringDataMapLoader>(static_cast<CStringDataMapLoader*>(&record));
      break;
    case T::Selection: {
      const auto& s = static_cast<CSelectionRecord&>(record);
      parts_.sets.Selections().PlaceLoadedSelection(s.id, s.refCount, s.areaSetId, s.flags);
      break;
    }
    case T::Sheet: {
      const auto& sheet = static_cast<CSheetDataLoader&>(record);
      // An ignored sheet is neither created nor named, and its index is not checked.
      if (sheet.ignored) break;
      if (sheet.index < 0 || sheet.index >= kStoredSheetLimit)
        Refuse(u"Stored sheet index out of bounds");
      parts_.cells.Store().EnsureSheet(sheet.index);
      parts_.edits.SetSheetName(sheet.index, sheet.name);
      // The sheet exists and has its name by now; only its row properties stay undefined.
      if (!sheet.sizesValid) break;
      for (size_t kind = 0; kind < sheet.rowPropertySizes.size(); ++kind) {
        const int32_t size = sheet.rowPropertySizes[kind];
        // The position in the list is the property kind, so the length of the list is bounded as
        // well as each size. A size of zero is refused too.
        if (size <= 0 || size > kMaxLoadedRowPropertySize || kind >= size_t{kStoredColumnLimit})
          Refuse(u"Stored row-property size out of bounds");
        parts_.cells.DefineRowProperty(sheet.index, static_cast<int32_t>(kind), size);
      }
      break;
    }
  }
}

// Needs the whole stream to have been read: the string blocks must be in place, and the map and
// the free-slot head known. The head is set before CheckFreeSlots, which tests the slots against
// it.
void CStorageLoader::PlaceStrings() {
  for (const RefPtr<CStringRecord>& s : strings_)
    parts_.strings.PlaceLoaded(s->id, s->refCount, s->position, s->slotSize,
                               static_cast<uint32_t>(s->hash));
  if (stringMap_) parts_.strings.SetLoadedIndex(stringMap_->entries);
  parts_.strings.Slots().SetFreeSlotHead(freeSlotHead_);
  if (!parts_.strings.Slots().CheckFreeSlots()) Refuse(u"Stored string slot invalid");
}

// Resolves the ids held by formulas, attributes and selections and counts each as one holder for
// RaiseCountsToHolders. Ids start at 1, so id 1 is table entry 0. It also loads the stored cells
// of formulas, which CheckCells depends on.
void CStorageLoader::CheckHeldIds() {
  const auto& table = parts_.strings.Table();
  // Unlike an area set id, a string id of 0 is refused here. With text set, the string must also
  // have a header above zero, which a formula text and an attribute name need but an attribute
  // value does not.
  const auto string = [&](int32_t id, bool text) {
    if (id <= 0 || static_cast<size_t>(id) > table.size() || table[id - 1] == nullptr)
      Refuse(u"Stored string id not found");
    if (text && StoredHeader(parts_.strings.Slots().ReadSlot(table[id - 1]->Position())) <= 0)
      Refuse(u"Stored string is not a text");
    ++stringHolders_[id];
  };
  const auto areaSet = [&](int32_t id) {
    // Zero means that no area set is held, so there is nothing to look up or count.
    if (id == 0) return;
    if (parts_.areaSets.SetAt(id) == nullptr) Refuse(u"Stored area set id not found");
    ++areaSetHolders_[id];
  };
  for (CFormulaData* entry : parts_.formulas.Table()) {
    if (entry == nullptr) continue;
    string(entry->TextId(), true);
    // An entry without a stored set gets its cells in CheckCells instead.
    if (entry->StoredCellsId() != 0) LinkStoredCells(*entry);
  }
  for (const RefPtr<CAttributeData>& attribute : parts_.sets.Attributes().Table()) {
    string(attribute->NameId(), true);
    string(attribute->ValueId(), false);
    areaSet(attribute->AreaSetId());
  }
  for (const CSelectionData* selection : parts_.sets.Selections().Table())
    if (selection != nullptr) areaSet(selection->AreaSetId());
}

// Gives a formula the cells of its stored area set and remembers how many there are. That number
// later serves either as the formula's holder count or as the figure its cell records must match.
// Ranges of 2 by 3 and 1 by 4 give 10.
void CStorageLoader::LinkStoredCells(CFormulaData& entry) {
  const int32_t id = entry.StoredCellsId();
  const CAreaSetData* set = parts_.areaSets.SetAt(id);
  if (set == nullptr) Refuse(u"Stored area set id not found");
  ++areaSetHolders_[id];
  int64_t cells = 0;
  for (const CellRange& range : set->GetRanges()) {
    // Cells of a formula: whole ranges on stored sheets, never open ones.
    if (range.columnCount < 1 || range.rowCount < 1 ||
        range.sheet >= parts_.cells.Store().GetSheetCount())
      Refuse(u"Stored formula cells out of bounds");
    // Widened before multiplying, as columns times rows can exceed 32 bits.
    cells += int64_t{range.columnCount} * range.rowCount;
  }
  // An empty set is refused as well. The upper bound lets LoadContent narrow the total to int32_t.
  if (cells == 0 || cells > INT32_MAX) Refuse(u"Stored formula cells out of bounds");
  entry.Cells().LoadRanges(set->GetRanges());
  storedFormulaCells_[entry.GetId()] = cells;
}

// Completes the comparison begun in CheckCells, so it must run after it. CheckCells refuses a cell
// outside its formula's set; this refuses a set that covers cells not holding the formula. If the
// set covers 10 cells and 9 records name the formula, the load stops. Overlapping ranges fail too,
// since their shared cells are counted twice in the set but once in the records.
void CStorageLoader::CheckStoredCellCounts() {
  for (const auto& [id, cells] : storedFormulaCells_) {
    const auto found = formulaHolders_.find(id);
    if (found == formulaHolders_.end() || found->second != cells)
      Refuse(u"Stored formula cells do not match their cells");
  }
}

// Applies the record tests of CheckCells to one block, but reports failure by returning false,
// counts no holders and changes nothing. The caller must supply count records of 16 bytes each.
// Whether a formula's area set contains the cell is not tested here.
bool StoredRecordsValid(const ContentParts& parts, const unsigned char* records, int64_t count) {
  const auto& strings = parts.strings.Table();
  const auto& rangeSets = parts.sets.RangeSets().Table();
  for (int64_t i = 0; i < count; ++i) {
    const CellRecord cell = LoadRecord(records + i * 16);
    if (cell.IsEmpty()) continue;
    if (cell.Kind() > KindDate7) return false;
    // A text cell with payload 0 names no string and is accepted; otherwise the payload is an id
    // starting at 1.
    if (cell.Kind() == KindText && cell.payload != 0 &&
        (cell.payload > strings.size() || strings[cell.payload - 1] == nullptr))
      return false;
    if (cell.FormulaId() != 0 && parts.formulas.EntryAt(cell.FormulaId()) == nullptr) return false;
    const uint32_t set = cell.AttributeSetId();
    if (set != 0 && (set > rangeSets.size() || rangeSets[set - 1] == nullptr)) return false;
  }
  return true;
}

// Reads every cell block into memory, checks its records and counts the strings, formulas and
// range sets they hold. This is the costly path, taken only when some formula has no stored area
// set.
void CStorageLoader::CheckCells() {
  CMemoryHandlerCellStore& store = parts_.cells.Store();
  const auto& strings = parts_.strings.Table();
  const auto& rangeSets = parts_.sets.RangeSets().Table();
  for (int32_t s = 0; s < store.GetSheetCount(); ++s) {
    SheetRecord* sheet = store.GetSheetData(s);
    if (sheet == nullptr) continue;
    for (const auto& band : sheet->rowBands) {
      // Both bounds are inclusive: rows 0 to 31 make 32.
      const int64_t rows = int64_t{band->lastRow} - band->firstRow + 1;
      for (size_t c = 0; c < band->cellBlocks.size(); ++c) {
        CCellBlock* block = band->cellBlocks[c].get();
        if (block == nullptr) continue;
        const ColumnBand& columns = sheet->columnBands[c];
        const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
        if (!store.MemorySource().TryMakeMemoryPresent(*block,
                                                       static_cast<int32_t>(rows * width * 16)))
          Refuse(u"Failed to load cell block into memory");
        const unsigned char* data = block->Memory().Query();
        block->Memory().Notify();
        for (int64_t i = 0; i < rows * width; ++i) {
          const CellRecord cell = LoadRecord(data + i * 16);
          if (cell.IsEmpty()) continue;
          if (cell.Kind() > KindDate7) Refuse(u"Stored cell has an unknown value kind");
          // Records lie row by row within a block. With a width of 4, record 9 is in the second
          // column and third row of the block.
          const CellAddress address{s, columns.firstColumn + static_cast<int32_t>(i % width),
                                    band->firstRow + static_cast<int32_t>(i / width)};
          if (cell.Kind() == KindText && cell.payload != 0) {
            // Compared at full width before being narrowed to the int32_t key, so a large payload
            // cannot wrap into a valid id.
            const uint64_t id = cell.payload;
            if (id > strings.size() || strings[id - 1] == nullptr)
              Refuse(u"Stored string id not found");
            ++stringHolders_[static_cast<int32_t>(id)];
          }
          if (const auto id = static_cast<int32_t>(cell.FormulaId()); id != 0) {
            CFormulaData* entry = parts_.formulas.EntryAt(id);
            if (entry == nullptr) Refuse(u"Stored formula id not found");
            // Without a stored area set (content stored by earlier versions) the cells are
            // found here; with one, every cell must be in it.
            const bool added = entry->Cells().Add(address);
            // LinkStoredCells has already loaded the ranges of such an entry, so a cell that is
            // new to it lies outside them.
            if (added && entry->StoredCellsId() != 0)
              Refuse(u"Stored formula cell not in its area set");
            ++formulaHolders_[id];
          }
          if (const auto id = static_cast<int32_t>(cell.AttributeSetId()); id != 0) {
            if (static_cast<size_t>(id) > rangeSets.size() || rangeSets[id - 1] == nullptr)
              Refuse(u"Stored range set id not found");
            ++rangeSetHolders_[id];
          }
        }
      }
      // Row-property blocks only have to be readable at their full size; their contents are not
      // examined.
      for (size_t k = 0; k < band->propertyBlocks.size(); ++k) {
        CRowPropertyBlock* block = band->propertyBlocks[k].get();
        // A kind the sheet does not define gets size 0, which matters only if a block exists for
        // it.
        const int64_t kindSize =
            k < sheet->rowPropertySizes.size() ? sheet->rowPropertySizes[k] : 0;
        if (block == nullptr) continue;
        if (kindSize <= 0 || !store.MemorySource().TryMakeMemoryPresent(
                                 *block, static_cast<int32_t>(rows * kindSize)))
          Refuse(u"Failed to load cell block into memory");
      }
    }
  }
}

// Counts are only ever raised. A stored count of 2 with 3 holders becomes 3, as the object could
// otherwise be released while still held; a stored 5 with 3 holders stays 5. The ids were checked
// when they were counted, so the tables can be indexed directly.
void CStorageLoader::RaiseCountsToHolders() {
  const auto raise = [](auto* object, int32_t holders) {
    if (object != nullptr && object->GetRefCount() < holders) object->InitRefCount(holders);
  };
  for (const auto& [id, n] : stringHolders_) raise(parts_.strings.Table()[id - 1], n);
  for (const auto& [id, n] : formulaHolders_) raise(parts_.formulas.EntryAt(id), n);
  for (const auto& [id, n] : rangeSetHolders_) raise(parts_.sets.RangeSets().Table()[id - 1], n);
  for (const auto& [id, n] : areaSetHolders_) raise(parts_.areaSets.SetAt(id), n);
}

// Selector 0 loads the content into parts_ and returns an empty list; any other value returns the
// journal's actions and leaves parts_ alone.
std::vector<RefPtr<IActionData>> CStorageLoader::LoadRecords(int32_t selector) {
  if (selector != 0) return ReadJournal();
  LoadContent();
  return {};
}

// The order matters: read all records, place blocks and strings, finish the tables, check the ids,
// then settle the counts. Checking earlier would refuse ids whose objects come later in the
// stream.
void CStorageLoader::LoadContent() {
  int32_t width = 0, height = 0;
  if (!storage_.GetBandSizes(&width, &height) || width != 1 || height < 1)
    Refuse(u"Stored records have no valid header");
  bands_.columnWidth = width;
  bands_.rowHeight = height;
  // PlaceStringBlock measures in units of kStringBlockSize, so storage written with another block
  // size cannot be read.
  if (storage_.GetStringBlockSize() != kStringBlockSize) Refuse(u"Failed to load string block");
  RefPtr<IStorageRecordSource> source = storage_.OpenRecordSource(0);
  // Without a record source the load ends normally with nothing placed.
  if (!source) return;
  int32_t flags = 0;
  if (!source->ReadFlags(&flags)) Refuse(u"Stored records have no valid header");
  parts_.documentFlags = flags;
  RefPtr<IStorageData> record;
  for (;;) {
    const IStorageRecordSource::ENext next = source->Next(record);
    if (next == IStorageRecordSource::ENext::End) break;
    if (next == IStorageRecordSource::ENext::Damaged) Refuse(u"Stored record damaged");
    Take(*record);
  }
  PlaceBlocks();
  PlaceStrings();
  parts_.strings.FinishLoad();
  parts_.formulas.FinishLoad();
  parts_.areaSets.FinishLoad();
  parts_.sets.FinishLoad();
  CheckHeldIds();
  const auto& formulas = parts_.formulas.Table();
  // A single formula without a stored set is enough to make the whole content be read, because its
  // cells can be in any block.
  const bool cellsUnknown = std::any_of(formulas.begin(), formulas.end(), [](const auto* entry) {
    return entry != nullptr && entry->StoredCellsId() == 0;
  });
  if (cellsUnknown) {
    CheckCells();
    CheckStoredCellCounts();
  } else {
    // The cell blocks stay unread, so the size of each stored set stands in for the formula's
    // holders. Strings and range sets held by cells are not counted on this path, and their stored
    // counts are raised only for holders already found.
    for (const auto& [id, cells] : storedFormulaCells_)
      formulaHolders_[id] = static_cast<int32_t>(cells);
  }
  RaiseCountsToHolders();
  parts_.cells.Store().ResetThreadCaches();
}

// Creates the blocks with their storage position only; no cell bytes are read here.
void CStorageLoader::PlaceBlocks() {
  struct Placed {
    CellAddress address;
    SheetSize size;
    int64_t position;
    bool rowProperty;
  };
  // Both kinds share one list because either may be the first to name a band.
  std::vector<Placed> blocks;
  blocks.reserve(cellBlocks_.size() + rowPropBlocks_.size());
  for (const RefPtr<CCellBlockLoader>& r : cellBlocks_)
    blocks.push_back({r->address, {r->columns, r->rows}, r->position, false});
  for (const RefPtr<CRowPropBlockLoader>& r : rowPropBlocks_)
    blocks.push_back({r->address, {r->columns, r->rows}, r->position, true});
  // A band is rebuilt from the first record that names it, and the bands between from where
  // the next one starts: so the records go down each sheet in the order of their rows.
  std::stable_sort(blocks.begin(), blocks.end(), [](const Placed& a, const Placed& b) {
    // Columns are not compared. The sort is stable, so records of the same sheet and row keep
    // their order, cell blocks before row-property blocks.
    return std::tie(a.address.sheet, a.address.row) < std::tie(b.address.sheet, b.address.row);
  });
  CMemoryHandlerCellStore& store = parts_.cells.Store();
  for (Placed& b : blocks) {
    // SetStoredOffset is given an int32_t, so a larger position would be cut to a wrong one.
    if (b.position < 0 || b.position > INT32_MAX) Refuse(u"Stored cell block out of bounds");
    if (b.rowProperty) {
      auto block = base::MakeRef<CRowPropertyBlock>();
      block->SetStoredOffset(static_cast<int32_t>(b.position), 0);
      store.Stored().PlaceLoadedRowPropertyBlock(b.address, b.size, std::move(block));
    } else {
      auto block = base::MakeRef<CCellBlock>();
      block->SetStoredOffset(static_cast<int32_t>(b.position), 0);
      store.PlaceLoadedBlock(b.address, b.size, std::move(block));
    }
  }
}

// Returns the actions in stored order, one object per record, without applying them. A missing
// journal gives an empty list, while a damaged record refuses the whole load rather than returning
// the actions before it.
std::vector<RefPtr<IActionData>> CStorageLoader::ReadJournal() {
  std::vector<RefPtr<IActionData>> loaded;
  RefPtr<IStorageRecordSource> source = storage_.OpenRecordSource(1);
  if (!source) return loaded;
  RefPtr<IStorageData> record;
  for (;;) {
    const IStorageRecordSource::ENext next = source->Next(record);
    if (next == IStorageRecordSource::ENext::End) break;
    if (next == IStorageRecordSource::ENext::Damaged) Refuse(u"Stored record damaged");
    // The journal's string-block records tell where the writer put newer bytes of blocks whose
    // strings the stored content does not describe: a replay rebuilds those strings itself.
    if (record->GetType() != EStorageDataType::Action) continue;
    const auto& action = static_cast<const CActionRecord&>(*record);
    RefPtr<IActionData> data = base::MakeRef<CActionData>();
    data->Append(static_cast<int32_t>(action.bytes.size()), action.bytes.data());
    loaded.push_back(std::move(data));
  }
  return loaded;
}

}  // namespace sheet::storage
