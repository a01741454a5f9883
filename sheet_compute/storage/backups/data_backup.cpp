// Data backups: pins made, state restored in place, cells pasted at another place.
#include "storage/backups/data_backup.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/cells/block_memory_source.h"
#include "storage/cells/cell_iterators.h"
#include "storage/cells/cell_record_values.h"
#include "storage/cells/sheet_list.h"
#include "storage/cells/sheet_records.h"
#include "storage/cells/stored_blocks.h"
#include "storage/common/cell_block.h"
#include "storage/common/formula_data.h"
#include "storage/sets/set_objects.h"
#include "storage/strings/string_heap.h"

namespace sheet::storage {
namespace {

// The places of the blocks meeting the range whose stored bytes are damaged: their records cannot
// be read. A deletion of whole rows keeps such blocks in its bands and moves them unread.
std::vector<CellRange> DamagedAreas(CMemoryHandlerCellStore& store, const CellRange& range) {
  // Blocks that are unreadable for another reason than damage are left out, so the callers still
  // read their cells.
  std::vector<CellRange> damaged;
  for (const CStoredBlocks::UnreadableBlock& block : store.Stored().UnreadableBlocksIn(range))
    if (block.damaged) damaged.push_back(block.area);
  return damaged;
}

bool InAny(const std::vector<CellRange>& areas, const CellAddress& cell) {
  return std::any_of(areas.begin(), areas.end(),
                     [&](const CellRange& area) { return area.Contains(cell); });
}

// Calls f(cell) for every cell of the range inside the sheet's extent, rows outer.
template <class F>
void ForEachCell(CMemoryHandler& memory, const CellRange& range, F&& f) {
  // The extent is taken once, before the first call: cells that f adds beyond it are not visited.
  // The counters are 64-bit, so stepping past a last index near the int32 limit cannot overflow.
  if (range.sheet < 0 || range.row < 0 || range.column < 0) return;
  const SheetSize size = memory.GetSheetSize(range.sheet);
  const int64_t lastRow = std::min<int64_t>(range.LastRow(), int64_t{size.rows} - 1);
  const int64_t lastColumn = std::min<int64_t>(range.LastColumn(), int64_t{size.columns} - 1);
  for (int64_t row = range.row; row <= lastRow; ++row) {
    for (int64_t column = range.column; column <= lastColumn; ++column) {
      f(CellAddress{range.sheet, static_cast<int32_t>(column), static_cast<int32_t>(row)});
    }
  }
}

// The range moved by the offset; false when a part of it would leave the sheet's indexes.
bool Moved(const CellRange& range, const CellAddress& offset, CellRange& out) {
  // Sums are 64-bit so that a target near kMaxIndex cannot wrap. An open count of -1 is checked as
  // one row or column: column 10 moved by 5 tests 15 only, and the -1 is passed on unchanged.
  const int64_t sheet = int64_t{range.sheet} + offset.sheet;
  const int64_t column = int64_t{range.column} + offset.column;
  const int64_t row = int64_t{range.row} + offset.row;
  if (sheet < 0 || column < 0 || row < 0 || sheet > kMaxIndex) return false;
  if (column + std::max(range.columnCount, 1) - 1 > kMaxIndex) return false;
  if (row + std::max(range.rowCount, 1) - 1 > kMaxIndex) return false;
  out = {static_cast<int32_t>(sheet), static_cast<int32_t>(column), static_cast<int32_t>(row),
         range.columnCount, range.rowCount};
  return true;
}

}  // namespace

// Makes one of two kinds of backup. A plain one pins the cells, texts, row properties and named
// attributes of the ranges, and Restore pastes them back at their own corner. A deletion backup
// must be made before the rows or cells go: it pins whole row bands in kept_, which RestoreBands
// puts back. NoteWhatDeletionLeft belongs after the deletion, since it reads the rows that then
// stand for the kept bands.
RefPtr<CDataBackup> CDataBackup::Create(CMemoryHandler& memory, const RangeList& ranges,
                                        bool deletion) {
  RefPtr<CDataBackup> backup(new CDataBackup(memory));
  // Registered before the first pin is made; the destructor unregisters it unless
  // DetachFromDocument has run by then.
  memory.Holders().Register(backup.get());
  backup->deletion_ = deletion;
  const CSheetList& sheetList = memory.CellStore().Sheets();
  for (int32_t s = 0; s < sheetList.GetSheetCount(); ++s)
    backup->keysMadeOn_.push_back(sheetList.MarkOf(s).key);
  // Deletion: what the ranges of each sheet delete, sheets in the order the ranges name them.
  struct Deleted {
    int32_t sheet = -1;
    int64_t removed = 0;
    bool shiftsCells = false;
    // Start values that the first range replaces through min and max; a lastRow still below 0
    // later means that no range was counted.
    int64_t firstRow = kMaxIndex;
    int64_t lastRow = -1;
    RangeList ranges{};                               // resolved
    std::vector<std::pair<int32_t, int32_t>> rows{};  // whole rows: {first, count}
    // As given, whole rows and columns to the sheet's end: the places whose named attributes
    // the undo gives back, whatever extent the sheet's cells reach.
    RangeList attributeRanges{};
  };
  std::vector<Deleted> deleted;
  RangeList kept;
  for (const CellRange& given : ranges) {
    if (given.sheet < 0 || given.row < 0 || given.column < 0) continue;
    // One entry per sheet, made before the range is clamped, so that a sheet whose range turns out
    // empty can still be looked up through SheetNowOf.
    if (given.sheet < sheetList.GetSheetCount() &&
        std::none_of(backup->named_.begin(), backup->named_.end(),
                     [&](const NamedSheet& n) { return n.madeOn == given.sheet; }))
      backup->named_.push_back({sheetList.MarkOf(given.sheet).key, given.sheet, given.sheet});
    CellRange range = given;
    Deleted* on = nullptr;
    if (deletion) {
      // The removed rows and the band span are counted on the clamped range. One that clamps to
      // nothing takes no part in the deletion and adds no attribute places either.
      range = memory.Edits().ClampRowsToUsed(range);
      if (range.rowCount < 1) continue;
      auto found = std::find_if(deleted.begin(), deleted.end(),
                                [&](const Deleted& d) { return d.sheet == range.sheet; });
      if (found == deleted.end())
        found = deleted.insert(deleted.end(), Deleted{.sheet = range.sheet});
      on = &*found;
      CellRange places = given;
      if (places.columnCount == -1) places.columnCount = kMaxIndex - places.column;
      if (places.rowCount == -1) places.rowCount = kMaxIndex - places.row;
      on->attributeRanges.push_back(places);
      // Whole rows (column count -1) leave the sheet and count as removed; a range of bounded
      // columns only shifts cells. Deleting three whole rows and a block of cells on one sheet
      // gives removed 3 with shiftsCells true.
      if (range.columnCount == -1) {
        on->removed += range.rowCount;
        on->rows.emplace_back(range.row, range.rowCount);
      } else {
        on->shiftsCells = true;
      }
      on->firstRow = std::min<int64_t>(on->firstRow, range.row);
      on->lastRow = std::max<int64_t>(on->lastRow, range.LastRow());
    }
    const CellRange resolved = memory.ResolveRange(range, false, false);
    if (resolved.rowCount > 0 && resolved.columnCount > 0) {
      kept.push_back(resolved);
      if (on != nullptr) on->ranges.push_back(resolved);
    }
  }
  if (!deletion) {
    // One followed sheet per sheet number, with its key, by which FollowRangeSheets later finds
    // where that sheet stands.
    for (const CellRange& r : kept) {
      if (std::none_of(backup->sheets_.begin(), backup->sheets_.end(),
                       [&](const FollowedSheet& f) { return f.sheet == r.sheet; }))
        backup->sheets_.push_back({sheetList.MarkOf(r.sheet).key, r.sheet});
    }
    // ranges_ is renamed when sheets move, while rangesMade_ keeps the numbers of this moment:
    // Restore puts the named attributes back by the latter.
    backup->rangesMade_ = kept;
    backup->ranges_ = std::move(kept);
    backup->PinCells(backup->ranges_);
    backup->PinRowProperties(backup->ranges_);
    backup->attributes_ = memory.QueryAttribute(backup->ranges_, u"");
    return backup;
  }
  // A deletion keeps whole row bands, with one band of margin each side, so that Restore can
  // rebuild them as they were; cells shifted up or left come from every row below.
  CMemoryHandlerCellStore& store = memory.CellStore();
  RangeList resolvedCovers;
  for (const Deleted& d : deleted) {
    const SheetRecord* sheet = store.GetSheetData(d.sheet);
    if (sheet == nullptr || sheet->rowBands.empty() || d.lastRow < 0) continue;
    int32_t b0 = -1, b1 = -1, ignored = -1;
    // Finds the band of the first deleted row. Without one there is nothing to pin, and the sheet
    // gets no entry in kept_.
    store.GetRowBandSpan({d.sheet, 0, static_cast<int32_t>(d.firstRow), -1, 1}, b0, ignored);
    if (b0 < 0) continue;
    const auto lastBand = static_cast<int32_t>(sheet->rowBands.size()) - 1;
    store.GetRowBandSpan({d.sheet, 0, static_cast<int32_t>(d.lastRow), -1, 1}, b1, ignored);
    // With ten bands and deleted rows in bands 3 to 4, bands 2 to 5 are pinned; if cells shift,
    // bands 2 to 9, since every row below may change. A last row that falls in no band also
    // extends the span to the end.
    b1 = (d.shiftsCells || b1 < 0) ? lastBand : std::min(b1 + 1, lastBand);
    KeptBands bands;
    bands.sheet = d.sheet;
    bands.key = store.Sheets().MarkOf(d.sheet).key;
    bands.sheetMadeOn = d.sheet;
    bands.deleted = d.attributeRanges;
    bands.deletedRows = d.rows;
    // A deletion moves no named attribute: its undo gives back those of the deleted ranges.
    if (!d.attributeRanges.empty())
      bands.attributes = memory.QueryAttribute(d.attributeRanges, u"");
    bands.bands = store.Restore().PinRowBands(d.sheet, std::max(b0 - 1, 0), b1);
    if (bands.bands.empty()) continue;
    // The cover is the run of rows the pinned bands span. Bands over rows 20 to 59 give coverRows
    // 40; with 10 rows removed, 30 rows stand for them after the deletion. The methods below call
    // that number present, and the min keeps it from going negative.
    bands.coverFirstRow = bands.bands.front().firstRow;
    bands.coverRows = int64_t{bands.bands.back().lastRow} - bands.coverFirstRow + 1;
    bands.removedRows = std::min(d.removed, bands.coverRows);
    bands.shiftsCells = d.shiftsCells;
    const CellRange cover{d.sheet, 0, bands.coverFirstRow, -1,
                          static_cast<int32_t>(bands.coverRows)};
    // ranges_ keeps the open column count, as Restore reports it to its caller; the pins need the
    // resolved form, so both lists are kept.
    backup->ranges_.push_back(cover);
    resolvedCovers.push_back(memory.ResolveRange(cover, false, false));
    backup->kept_.push_back(std::move(bands));
  }
  // With no band kept the backup is still valid: its Restore changes nothing and does not mark the
  // document modified.
  if (backup->kept_.empty()) return backup;
  backup->PinCells(resolvedCovers);
  return backup;
}

// Once cut off, the backup no longer touches memory_. The acquire load pairs with the release
// store at the end of DetachFromDocument.
CDataBackup::~CDataBackup() {
  if (!cut_.load(std::memory_order_acquire)) memory_->Holders().Unregister(this);
}

// Gives up everything held from the document. cut_ is stored last, with release order, so a thread
// that sees it set also sees the pins gone. The copies made by DetachTexts are not cleared.
void CDataBackup::DetachFromDocument() {
  blocks_.clear();
  propertyPins_.clear();
  attributes_.clear();
  formulaPins_.clear();
  stringPins_.clear();
  attributeSetPins_.clear();
  leftFormulaPins_.clear();
  leftStringPins_.clear();
  kept_.clear();
  sheetProperties_.clear();
  cut_.store(true, std::memory_order_release);
}

// Appends counted references to the cell's string and formula entry. A pinned block holds only
// their ids, so the entries must stay alive for those ids to keep their meaning. An entry used by
// many cells is appended once per cell, and an id without an entry adds nothing.
void CDataBackup::PinTexts(const CellRecord& r, std::vector<RefPtr<IString>>& strings,
                           std::vector<RefPtr<IFormula>>& formulas) {
  if (r.Kind() == KindText && r.StringId() != 0) {
    if (RefPtr<CStringData> s = memory_->Strings().GetString(static_cast<int32_t>(r.StringId())))
      strings.push_back(std::move(s));
  }
  if (r.FormulaId() != 0) {
    if (RefPtr<CFormulaData> f =
            memory_->Formulas().GetFormulaEntry(static_cast<int32_t>(r.FormulaId())))
      formulas.push_back(std::move(f));
  }
}

// Works in two passes: the first locks the blocks, which keeps the record bytes, and the second
// reads each record to hold the entries its ids name.
void CDataBackup::PinCells(const RangeList& ranges) {
  CMemoryHandlerCellStore& store = memory_->CellStore();
  for (RefPtr<ICellBlockIterator> blocks = memory_->CreateCellBlockIterator(ranges);
       blocks && !blocks->IsDone(); blocks->Next()) {
    const CellAddress origin = blocks->GetOrigin();
    const ICellBlockIterator::Size size = blocks->GetSize();
    blocks_.push_back({origin, {size.columns, size.rows}, store.CreateCellBlockLock(origin)});
  }
  for (const CellRange& range : ranges) {
    // A deletion keeps the blocks of its bands as they are: a damaged one (which whole rows
    // deleted move unread) comes back damaged, and its records, which cannot be read, pin nothing.
    const std::vector<CellRange> damaged =
        deletion_ ? DamagedAreas(store, range) : std::vector<CellRange>{};
    ForEachCell(*memory_, range, [&](const CellAddress& cell) {
      if (InAny(damaged, cell)) return;
      const CellRecord r = memory_->Values().ReadRecord(cell);
      if (r.IsEmpty()) return;
      PinTexts(r, stringPins_, formulaPins_);
      // Only a deletion's undo brings the records' own attribute sets back, through
      // TakeReferences. A plain backup is pasted, and PasteCells leaves the targets' sets in
      // place, so it has no need of these.
      if (deletion_ && r.AttributeSetId() != 0) {
        if (RefPtr<CRangeSetData> set =
                memory_->Sets().RangeSets().GetRangeSet(static_cast<int32_t>(r.AttributeSetId())))
          attributeSetPins_.push_back(std::move(set));
      }
    });
  }
}

void CDataBackup::PinRowProperties(const RangeList& ranges) {
  if (ranges.empty()) return;
  CMemoryHandlerCellStore& store = memory_->CellStore();
  for (CRowPropBlockIterator bands(memory_->Values(), ranges); !bands.IsDone(); bands.Next()) {
    const CellAddress origin = bands.GetOrigin();
    const SheetRecord* sheet = store.GetSheetData(origin.sheet);
    if (sheet == nullptr) continue;
    const auto kinds = static_cast<int32_t>(sheet->rowPropertySizes.size());
    for (int32_t kind = 0; kind < kinds; ++kind) {
      // A row-property block is addressed with its kind in the column field and the band's first
      // row in the row field. A kind without a block in this band yields a lock on nothing, which
      // is not kept.
      RefPtr<CReadOnlyLock<CRowPropertyBlock>> pin =
          store.CreateRowPropertyBlockLock({origin.sheet, kind, origin.row});
      if (pin->GetBlock() != nullptr) propertyPins_.push_back(std::move(pin));
    }
  }
}

// Adds the row properties of whole sheets to a plain backup, whatever its ranges cover; Restore
// writes them back after the cells. Does nothing for a deletion, whose kept bands carry their own
// property blocks.
void CDataBackup::KeepRowPropertiesOfSheets(int32_t first, int32_t count) {
  if (IsDetached() || deletion_ || first < 0 || count <= 0) return;
  CMemoryHandlerCellStore& store = memory_->CellStore();
  // The sum is 64-bit because first + count may exceed int32; sheets past the last existing one
  // are left out.
  const int32_t end = static_cast<int32_t>(
      std::min<int64_t>(int64_t{first} + count, store.Sheets().GetSheetCount()));
  for (int32_t s = first; s < end; ++s) {
    const SheetRecord* sheet = store.GetSheetData(s);
    if (sheet == nullptr || sheet->rowPropertySizes.empty()) continue;
    const FollowedSheet followed{store.Sheets().MarkOf(s).key, s};
    KeptRowProperties kept{followed.key, s, sheet->rowPropertySizes, {}};
    for (const auto& band : sheet->rowBands) {
      const int64_t rows = int64_t{band->lastRow} - band->firstRow + 1;
      // The row count is stored as int32 below, so a band without rows or with more than kMaxIndex
      // is passed over.
      if (rows <= 0 || rows > kMaxIndex) continue;
      for (size_t kind = 0; kind < band->propertyBlocks.size(); ++kind) {
        if (!band->propertyBlocks[kind]) continue;
        const auto k = static_cast<int32_t>(kind);
        RefPtr<CReadOnlyLock<CRowPropertyBlock>> pin =
            store.CreateRowPropertyBlockLock({followed.sheet, k, band->firstRow});
        if (pin->GetBlock() != nullptr)
          kept.blocks.push_back({k, band->firstRow, static_cast<int32_t>(rows), std::move(pin)});
      }
    }
    // Kept even when no block was pinned: the sizes alone let the restore declare the sheet's
    // kinds again.
    sheetProperties_.push_back(std::move(kept));
  }
}

// Declares the kinds first, then copies the pinned bytes row by row through SetRowProperty, so
// that the sheet's present bands need not match those of the time of the backup.
void CDataBackup::RestoreRowPropertiesOfSheets() {
  CMemoryHandlerCellStore& store = memory_->CellStore();
  for (const KeptRowProperties& kept : sheetProperties_) {
    // The number noted with the properties is only a fallback: when the sheet is also in sheets_,
    // its followed number wins. FollowSheets therefore has to run before the restore if sheets may
    // have moved.
    int32_t sheet = kept.sheet;
    for (const FollowedSheet& f : sheets_)
      if (f.key == kept.key) sheet = f.sheet;
    if (sheet < 0 || sheet >= store.Sheets().GetSheetCount()) continue;
    // Kinds are declared in order: a kind the sheet has already keeps its size.
    for (size_t kind = 0; kind < kept.sizes.size(); ++kind)
      memory_->DefineRowProperty(0, sheet, static_cast<int32_t>(kind), kept.sizes[kind]);
    std::vector<unsigned char> zero;
    for (const KeptPropertyBlock& block : kept.blocks) {
      const int32_t size = kept.sizes[static_cast<size_t>(block.kind)];
      CRowPropertyBlock* pinned = block.pin->GetBlock();
      // A kind declared since with another size kept that size above. Records of the old size
      // would be misread under it, so the block is skipped.
      if (pinned == nullptr || size <= 0 || store.GetRowPropertySize(sheet, block.kind) != size)
        continue;
      const int64_t bytes = int64_t{block.rows} * size;
      // TryMakeMemoryPresent takes an int32 size, hence the limit is tested before the cast. A
      // block whose bytes cannot be brought in is skipped and the others go on.
      if (bytes > std::numeric_limits<int32_t>::max() ||
          !store.MemorySource().TryMakeMemoryPresent(*pinned, static_cast<int32_t>(bytes)))
        continue;
      const BlockMemory& memory = pinned->Memory();
      const unsigned char* data = memory.Query();
      if (data == nullptr || static_cast<int64_t>(memory.Size()) < bytes) {
        memory.Notify();
        continue;
      }
      zero.assign(static_cast<size_t>(size), 0);
      // Only the rows that hold something: the others read as nothing already.
      for (int32_t r = 0; r < block.rows; ++r) {
        // Records lie one after another from the band's first row: with size 4, the record of the
        // fourth row (r = 3) starts at byte 12.
        const unsigned char* record = data + int64_t{r} * size;
        if (std::memcmp(record, zero.data(), zero.size()) == 0) continue;
        memory_->Values().SetRowProperty({sheet, block.kind, block.firstRow + r}, record);
      }
      memory.Notify();
    }
  }
}

// Copies the texts behind the string and formula ids, so that PasteCells can later resolve string
// ids from texts_ and StoredFormulaText can answer for formulas. It reads the cells standing at
// ranges_ now, not the pinned blocks, so it has to run while those cells still hold what was
// backed up.
void CDataBackup::DetachTexts() {
  detached_ = true;
  for (const CellRange& range : ranges_) {
    ForEachCell(*memory_, range, [&](const CellAddress& cell) {
      const CellRecord r = memory_->Values().ReadRecord(cell);
      if (r.IsEmpty()) return;
      if (r.Kind() == KindText && r.StringId() != 0) {
        const auto id = static_cast<int32_t>(r.StringId());
        if (!texts_.contains(id)) texts_.emplace(id, memory_->Strings().ReadString(id));
      }
      if (r.FormulaId() != 0) {
        const auto id = static_cast<int32_t>(r.FormulaId());
        // This return ends the work on one cell only; the walk goes on with the next.
        if (formulaTexts_.contains(id)) return;
        if (RefPtr<CFormulaData> entry = memory_->Formulas().GetFormulaEntry(id))
          formulaTexts_.emplace(id, entry->GetText());
      }
    });
  }
}

// An id that DetachTexts did not copy answers an empty text, the same as an entry whose text is
// empty. DetachedText does likewise for strings.
std::u16string CDataBackup::StoredFormulaText(int32_t formulaId) const {
  const auto found = formulaTexts_.find(formulaId);
  return found == formulaTexts_.end() ? std::u16string() : found->second;
}

std::u16string CDataBackup::DetachedText(int32_t stringId) const {
  const auto found = texts_.find(stringId);
  return found == texts_.end() ? std::u16string() : found->second;
}

// Puts back what the backup holds and appends the ranges written to `out`. A deletion rebuilds its
// bands sheet by sheet; a plain backup is pasted with offset zero. Stored sheet numbers are used
// as they are, so FollowSheets must succeed first when sheets may have moved.
void CDataBackup::Restore(RangeList& out, IFormulaUnlinkObserver* observer) {
  if (IsDetached()) return;
  if (deletion_) {
    if (kept_.empty()) return;
    for (const KeptBands& kept : kept_) {
      RestoreBands(kept, observer);
      // The offset carries the attributes along with the sheet: a backup made on sheet 2 that now
      // stands at 3 shifts them by 1.
      if (!kept.deleted.empty())
        memory_->ReplaceAttributeOnRanges(kept.deleted, u"", {kept.sheet - kept.sheetMadeOn, 0, 0},
                                          kept.attributes);
    }
    memory_->SetModified(true);
    out.insert(out.end(), ranges_.begin(), ranges_.end());
    return;
  }
  if (!ranges_.empty()) {
    // In place: a paste at the ranges' own corner puts every cell back and touches no other.
    PasteCells(out, RangeListMinCorner(ranges_), nullptr, observer, nullptr, false);
    // Named attributes stay at their sheet numbers when sheets move: they come back over the
    // ranges as the backup found them, and those added there since go.
    memory_->ReplaceAttributeOnRanges(rangesMade_, u"", {0, 0, 0}, attributes_);
  }
  if (!sheetProperties_.empty()) RestoreRowPropertiesOfSheets();
}

namespace {

// Where each of the followed sheets (each with the mark `key`) stands now; none when one is gone.
template <class Followed>
std::optional<std::vector<int32_t>> PlacesNow(const CSheetList& sheets,
                                              const std::vector<Followed>& followed) {
  // The answer is all or nothing and in the order of `followed`, so callers can index both lists
  // alike and change no range unless each sheet was found.
  std::vector<int32_t> now;
  for (const Followed& f : followed) {
    now.push_back(sheets.IndexOfKey(f.key));
    if (now.back() < 0) return std::nullopt;
  }
  return now;
}

}  // namespace

// A sheet that is gone gets a negative place, which SheetNowOf turns back into the number the
// sheet had when the backup was made.
void CDataBackup::FollowNamedSheets() {
  const CSheetList& sheets = memory_->CellStore().Sheets();
  for (NamedSheet& n : named_) n.now = sheets.IndexOfKey(n.key);
}

// Renames the stored sheet numbers to where the sheets stand now, found by key. When one of them
// is gone it answers false, sets refused_ and leaves the ranges alone; a later call that finds
// them all clears refused_ again.
bool CDataBackup::FollowSheets() {
  if (IsDetached()) return true;
  FollowNamedSheets();
  if (!deletion_) return FollowRangeSheets();
  const std::optional<std::vector<int32_t>> found = PlacesNow(memory_->CellStore().Sheets(), kept_);
  refused_.store(!found, std::memory_order_release);
  if (!found) return false;
  const std::vector<int32_t>& now = *found;
  for (size_t i = 0; i < kept_.size(); ++i) {
    KeptBands& kept = kept_[i];
    if (now[i] == kept.sheet) continue;
    // Suppose sheets 1 and 2 have swapped. Renaming directly would turn 1 into 2, and the second
    // step would turn both into 1. Marked, the first becomes -1 - 2 = -3 and the second -2, which
    // no longer match a sheet number; the last loop turns them into 2 and 1. Sheet 0 becomes -1,
    // so it is marked too.
    for (CellRange& r : ranges_)
      if (r.sheet == kept.sheet) r.sheet = -1 - now[i];  // marked until every sheet is done
    for (CellRange& r : kept.deleted) r.sheet = now[i];
    kept.sheet = now[i];
  }
  for (CellRange& r : ranges_)
    if (r.sheet < 0) r.sheet = -1 - r.sheet;
  return true;
}

// The plain backup's share of FollowSheets: its ranges and its saved blocks must get the same new
// numbers, because PasteCells pairs them by sheet.
bool CDataBackup::FollowRangeSheets() {
  const std::optional<std::vector<int32_t>> found =
      PlacesNow(memory_->CellStore().Sheets(), sheets_);
  refused_.store(!found, std::memory_order_release);
  if (!found) return false;
  const std::vector<int32_t>& now = *found;
  bool moved = false;
  for (size_t i = 0; i < sheets_.size(); ++i) moved = moved || now[i] != sheets_[i].sheet;
  if (!moved) return true;
  // Every place is renamed from the sheet's old name, in one pass.
  const auto placeNow = [&](int32_t sheet) {
    for (size_t i = 0; i < sheets_.size(); ++i)
      if (sheets_[i].sheet == sheet) return now[i];
    return sheet;
  };
  for (CellRange& r : ranges_) r.sheet = placeNow(r.sheet);
  for (SavedBlock& b : blocks_) b.origin.sheet = placeNow(b.origin.sheet);
  // Comes last: placeNow looks up the old numbers in sheets_, so changing them earlier would break
  // the renaming of ranges and blocks.
  for (size_t i = 0; i < sheets_.size(); ++i) sheets_[i].sheet = now[i];
  return true;
}

// Answers the number it was given when the sheet is gone, when FollowNamedSheets has found no
// place for it, or when the backup never named it.
int32_t CDataBackup::SheetNowOf(int32_t madeOn) const {
  for (const NamedSheet& n : named_)
    if (n.madeOn == madeOn) return n.now >= 0 ? n.now : madeOn;
  return madeOn;
}

// Makes a record give back what it holds before its band is deleted. The record is read first, so
// that its attribute-set id is still at hand after PrepareCellForWrite. TakeReferences is the
// counterpart once the kept bands stand again.
void CDataBackup::DropReferences(const CellAddress& cell, IFormulaUnlinkObserver* observer) {
  const CellRecord r = memory_->Values().ReadRecord(cell);
  if (r.IsEmpty()) return;
  memory_->Values().PrepareCellForWrite(cell, true, observer);
  if (r.AttributeSetId() != 0)
    memory_->Sets().RangeSets().ReleaseRangeSet(static_cast<int32_t>(r.AttributeSetId()));
}

// Replaces the rows now standing for the kept bands with the bands themselves. In order: note
// properties set since, make the rows begin and end bands of their own, release their records'
// references, delete those bands, insert the kept ones, separate blocks that are still held
// elsewhere, count the references of the returned records, and write the noted properties.
void CDataBackup::RestoreBands(const KeptBands& kept, IFormulaUnlinkObserver* observer) {
  if (kept.bands.empty()) return;
  CMemoryHandlerCellStore& store = memory_->CellStore();
  const int32_t sheetIndex = kept.sheet;
  // Has to come first: it reads the row properties of the very bands that are deleted below.
  const std::vector<PropertySetSince> propertiesSince = PropertiesSetSince(kept);
  // The rows below move back: the cells there stand elsewhere now.
  store.Sheets().NoteLineEdit(sheetIndex);
  // The rows that stand for the kept bands now: the deletion took removedRows of them.
  const int64_t present = kept.coverRows - kept.removedRows;
  // Rows inserted and deleted again since the backup may have merged or split bands: those
  // rows must begin and end bands of their own, or the bands replaced would take rows beside
  // them and the rows below would not move back by the rows restored.
  store.Restore().StartRowBandAt(sheetIndex, kept.coverFirstRow);
  // With a cover from row 20 and 30 rows present, the bands are cut at rows 20 and 50, so bands 20
  // to 49 can go without touching a neighbour. With no row present the first cut alone is enough.
  if (present > 0)
    store.Restore().StartRowBandAt(sheetIndex, int64_t{kept.coverFirstRow} + present);
  if (present > 0) {
    const CellRange now{sheetIndex, 0, kept.coverFirstRow, -1, static_cast<int32_t>(present)};
    // Their records go with their bands: each gives back its references first (a damaged
    // block's records cannot be read: it goes as it is).
    const std::vector<CellRange> damaged = DamagedAreas(store, now);
    ForEachCell(*memory_, memory_->ResolveRange(now, false, false), [&](const CellAddress& cell) {
      if (!InAny(damaged, cell)) DropReferences(cell, observer);
    });
  }
  const SheetRecord* sheet = store.GetSheetData(sheetIndex);
  int32_t first = -1, last = -1;
  if (present > 0) {
    store.GetRowBandSpan({sheetIndex, 0, kept.coverFirstRow, -1, static_cast<int32_t>(present)},
                         first, last);
  }
  // The kept bands go where the deleted ones began. If none stood for them, they go behind each
  // band that ends above the cover: with bands ending at rows 9 and 19 and a cover from row 20,
  // that is position 2.
  int32_t position = 0;
  if (first >= 0) {
    store.DeleteRowBands(sheetIndex, first, last - first + 1);
    position = first;
  } else if (sheet != nullptr) {
    while (position < static_cast<int32_t>(sheet->rowBands.size()) &&
           sheet->rowBands[position]->lastRow < kept.coverFirstRow)
      ++position;
  }
  // Normally the deletion's sheet gave its kept blocks up with the rows just removed. One that
  // moved since (sheets inserted or deleted outside this undo) still holds them: those places
  // get copies below, while the pins keep the blocks read-only.
  const std::unordered_set<const void*> shared = store.Restore().BlocksHeldNow(kept.bands);
  for (const CMemoryHandlerCellStore::PinnedBand& band : kept.bands) {
    const int32_t rows = band.lastRow - band.firstRow + 1;
    const CellAddress origin{sheetIndex, 0, band.firstRow};
    // The block of the first column band goes in together with the new row band; the loop over the
    // slots therefore starts at 1.
    RefPtr<CCellBlock> first0 =
        band.cells.empty() ? nullptr : RefPtr<CCellBlock>(band.cells[0]->GetBlock());
    store.InsertRowBandWithBlock(position, origin, {1, rows}, first0);
    // Each kept band makes its own room. After the last one, the bands below have moved down by
    // the rows of all kept bands together.
    store.ShiftRowBands(sheetIndex, position + 1, rows);
    for (size_t slot = 1; slot < band.cells.size(); ++slot) {
      CCellBlock* block = band.cells[slot]->GetBlock();
      if (block == nullptr) continue;
      const int32_t column = store.ColumnBandStart(sheetIndex, static_cast<int32_t>(slot));
      store.RestoreBlock({sheetIndex, column, band.firstRow}, {1, rows}, RefPtr<CCellBlock>(block));
    }
    for (size_t kind = 0; kind < band.properties.size(); ++kind) {
      // Empty slots too: a later kind's slot comes after them.
      CRowPropertyBlock* block = band.properties[kind]->GetBlock();
      store.RestoreRowPropertyBlock({sheetIndex, static_cast<int32_t>(kind), band.firstRow},
                                    RefPtr<CRowPropertyBlock>(block));
    }
    ++position;
  }
  if (!shared.empty()) UnshareBlocks(kept, shared);
  // The returned records name strings, formulas and sets without being counted among their users,
  // so each is counted here. Only the cover's rows are walked: the rows below moved with their
  // bands and kept their references.
  TakeReferences(sheetIndex, kept.coverFirstRow, int64_t{kept.coverFirstRow} + kept.coverRows - 1);
  // Written after the bands, whose property blocks would otherwise replace these values with those
  // from before the deletion.
  for (const PropertySetSince& p : propertiesSince)
    memory_->Values().SetRowProperty({sheetIndex, p.kind, p.row}, p.bytes.data());
}

// Finds the row properties that changed between NoteWhatDeletionLeft and now, by comparing the
// pinned bytes with the current ones, and gives each the row it will have once the deleted rows
// are back. RestoreBands can thus keep a height or the like set after the deletion.
std::vector<CDataBackup::PropertySetSince> CDataBackup::PropertiesSetSince(
    const KeptBands& kept) const {
  std::vector<PropertySetSince> since;
  CMemoryHandlerCellStore& store = memory_->CellStore();
  // The pinned rows and the current ones can be compared only while the sheet's mark equals the
  // one noted; otherwise nothing is carried over.
  if (!kept.leftNoted || !(store.Sheets().MarkOf(kept.sheet) == kept.leftMark)) return since;
  const SheetRecord* sheet = store.GetSheetData(kept.sheet);
  const int64_t present = kept.coverRows - kept.removedRows;
  if (sheet == nullptr || present <= 0) return since;
  const int64_t lastRow = int64_t{kept.coverFirstRow} + present - 1;
  const auto kinds = static_cast<int32_t>(sheet->rowPropertySizes.size());
  for (const LeftBand& band : kept.left) {
    for (int32_t kind = 0; kind < kinds; ++kind) {
      const int32_t size = store.GetRowPropertySize(kept.sheet, kind);
      if (size <= 0) continue;
      // A kind without a pinned block counts as zero bytes in each row, so a value written there
      // since shows up as a change.
      CRowPropertyBlock* left = static_cast<size_t>(kind) < band.properties.size()
                                    ? band.properties[static_cast<size_t>(kind)]->GetBlock()
                                    : nullptr;
      const unsigned char* leftData = left != nullptr ? left->Memory().Query() : nullptr;
      if (left != nullptr && leftData == nullptr) continue;  // bytes not at hand: not known
      std::vector<unsigned char> was(static_cast<size_t>(size)), is(static_cast<size_t>(size));
      // A noted band need only overlap the present rows, so it is clipped to them: rows outside
      // are not replaced and keep their properties anyway.
      const int64_t first = std::max<int64_t>(band.firstRow, kept.coverFirstRow);
      const int64_t last = std::min<int64_t>(band.lastRow, lastRow);
      for (int64_t row = first; row <= last; ++row) {
        std::fill(was.begin(), was.end(), 0);
        std::fill(is.begin(), is.end(), 0);
        if (leftData != nullptr)
          std::memcpy(was.data(), leftData + int64_t{row - band.firstRow} * size, is.size());
        const CellAddress key{kept.sheet, kind, static_cast<int32_t>(row)};
        if (memory_->Values().GetRowProperty(key, is.data()) == base::InvalidArgument || was == is)
          continue;
        // Where an insertion of the deleted rows, last deleted first, moves the row.
        int64_t to = row;
        // With deletedRows {10, 3} then {5, 2}, the later one is undone first: row 12 becomes 14,
        // then 17, while row 6 becomes 8 and stays there, being above row 10.
        for (auto d = kept.deletedRows.rbegin(); d != kept.deletedRows.rend(); ++d)
          if (to >= d->first) to += d->second;
        if (to <= kMaxIndex) since.push_back({kind, static_cast<int32_t>(to), is});
      }
      if (left != nullptr) left->Memory().Notify();
    }
  }
  return since;
}

// Gives the restored bands their own copy of each block that another place still holds; otherwise
// two places would stand on one block.
void CDataBackup::UnshareBlocks(const KeptBands& kept,
                                const std::unordered_set<const void*>& shared) {
  CMemoryHandlerCellStore& store = memory_->CellStore();
  const SheetRecord* sheet = store.GetSheetData(kept.sheet);
  if (sheet == nullptr) return;
  for (const CMemoryHandlerCellStore::PinnedBand& band : kept.bands) {
    const int32_t b = store.FindRowBand(kept.sheet, band.firstRow);
    if (b < 0) continue;
    const RowBandRecord& now = *sheet->rowBands[static_cast<size_t>(b)];
    for (size_t slot = 0; slot < now.cellBlocks.size(); ++slot) {
      if (!now.cellBlocks[slot] || !shared.contains(now.cellBlocks[slot].get())) continue;
      const int32_t column = store.ColumnBandStart(kept.sheet, static_cast<int32_t>(slot));
      // The result is not needed. Asking to write is what puts a copy in this place, because the
      // pins keep the shared block read-only.
      store.GetBlockForWrite({kept.sheet, column, band.firstRow});
    }
    for (size_t kind = 0; kind < now.propertyBlocks.size(); ++kind) {
      if (!now.propertyBlocks[kind] || !shared.contains(now.propertyBlocks[kind].get())) continue;
      store.GetRowPropertyBlockForWrite({kept.sheet, static_cast<int32_t>(kind), band.firstRow});
    }
  }
}

// Counts the references of the records that came back with the bands and links their formulas to
// the cells they stand in now. It undoes for the returned rows what DropReferences does for those
// replaced.
void CDataBackup::TakeReferences(int32_t sheet, int64_t r0, int64_t r1) {
  const CellRange rows{sheet, 0, static_cast<int32_t>(r0), -1, static_cast<int32_t>(r1 - r0 + 1)};
  // A damaged block came back as it went, its records unread (see RestoreBands).
  const std::vector<CellRange> damaged = DamagedAreas(memory_->CellStore(), rows);
  ForEachCell(*memory_, rows, [&](const CellAddress& cell) {
    if (InAny(damaged, cell)) return;
    const CellRecord r = memory_->Values().ReadRecord(cell);
    if (r.IsEmpty()) return;
    if (r.Kind() == KindText && r.StringId() != 0) {
      // The RefPtr gives its own reference back at the end of the scope; the explicit AddRef is
      // the one that stays for the cell. Formulas and attribute sets below are counted in the same
      // way.
      if (RefPtr<CStringData> s = memory_->Strings().GetString(static_cast<int32_t>(r.StringId())))
        s->AddRef();
    }
    if (r.FormulaId() != 0) {
      if (RefPtr<CFormulaData> f =
              memory_->Formulas().GetFormulaEntry(static_cast<int32_t>(r.FormulaId()))) {
        f->AddRef();
        memory_->LinkFormulaCell(f.get(), cell);
      }
    }
    if (r.AttributeSetId() != 0) {
      if (RefPtr<CRangeSetData> set =
              memory_->Sets().RangeSets().GetRangeSet(static_cast<int32_t>(r.AttributeSetId())))
        set->AddRef();
    }
  });
}

// Pins what stands in the cover once the deletion is done, so that CellsWrittenSince and
// PropertiesSetSince can tell later edits from the deletion's own result. It has to run before
// such edits: what was written earlier counts as left by the deletion. A further call drops the
// earlier note and starts over.
void CDataBackup::NoteWhatDeletionLeft() {
  if (IsDetached() || !deletion_) return;
  leftFormulaPins_.clear();
  leftStringPins_.clear();
  CMemoryHandlerCellStore& store = memory_->CellStore();
  for (KeptBands& kept : kept_) {
    kept.left.clear();
    kept.leftNoted = false;
    const SheetRecord* sheet = store.GetSheetData(kept.sheet);
    if (kept.bands.empty() || sheet == nullptr) continue;
    kept.leftNoted = true;
    // The note holds only for this state of the sheet: both readers compare the mark and ignore
    // the note when it differs.
    kept.leftMark = store.Sheets().MarkOf(kept.sheet);
    const int64_t present = kept.coverRows - kept.removedRows;
    if (present <= 0) continue;
    const int64_t lastRow = int64_t{kept.coverFirstRow} + present - 1;
    for (const auto& band : sheet->rowBands) {
      if (band->lastRow < kept.coverFirstRow || band->firstRow > lastRow) continue;
      LeftBand left{band->firstRow, band->lastRow, {}};
      // A slot counts only if it has both a block entry and a column band, since its columns are
      // read from the latter.
      const size_t slots = std::min(band->cellBlocks.size(), sheet->columnBands.size());
      for (size_t slot = 0; slot < slots; ++slot) {
        if (!band->cellBlocks[slot]) continue;
        const ColumnBand& columns = sheet->columnBands[slot];
        left.blocks.push_back({columns.firstColumn, columns.lastColumn,
                               base::MakeRef<CReadOnlyLock<CCellBlock>>(band->cellBlocks[slot])});
      }
      // Empty entries get a lock too, so that an index in `properties` remains the kind's number.
      for (const RefPtr<CRowPropertyBlock>& block : band->propertyBlocks)
        left.properties.push_back(base::MakeRef<CReadOnlyLock<CRowPropertyBlock>>(block));
      kept.left.push_back(std::move(left));
    }
    const CellRange rows{kept.sheet, 0, kept.coverFirstRow, -1, static_cast<int32_t>(present)};
    const std::vector<CellRange> damaged = DamagedAreas(store, rows);
    // The pinned blocks hold ids only. Their strings and formulas are held as well, so that the
    // ids still name the same entries when SameContent compares them.
    ForEachCell(*memory_, memory_->ResolveRange(rows, false, false), [&](const CellAddress& cell) {
      if (InAny(damaged, cell)) return;
      const CellRecord r = memory_->Values().ReadRecord(cell);
      if (!r.IsEmpty()) PinTexts(r, leftStringPins_, leftFormulaPins_);
    });
  }
}

// Reads a cell as the deletion left it. False means only that the block's bytes are not at hand,
// so its content is unknown. A place without a block answers true with an empty record, and so
// does a damaged block when the caller passes `damaged`, which is then set.
bool CDataBackup::ReadLeftRecord(const KeptBands& kept, const CellAddress& cell, CellRecord& out,
                                 bool* damaged) {
  out = CellRecord{};
  if (damaged != nullptr) *damaged = false;
  for (const LeftBand& band : kept.left) {
    if (cell.row < band.firstRow || cell.row > band.lastRow) continue;
    for (const LeftBlock& block : band.blocks) {
      if (cell.column < block.firstColumn || cell.column > block.lastColumn) continue;
      CCellBlock* pinned = block.pin->GetBlock();
      if (pinned == nullptr) return true;
      if (damaged != nullptr && CBlockMemorySource::IsUnreadable(*pinned)) {
        *damaged = true;
        return true;
      }
      const BlockMemory& memory = pinned->Memory();
      const unsigned char* data = memory.Query();
      if (data == nullptr) return false;
      const int64_t width = int64_t{block.lastColumn} - block.firstColumn + 1;
      // Records lie row by row within the block. In a block of columns 16 to 31 whose band starts
      // at row 100, the cell at row 102, column 18 has index 16 * 2 + 2 = 34.
      const int64_t index = width * (cell.row - band.firstRow) + (cell.column - block.firstColumn);
      out = LoadRecord(data + index * sizeof(CellRecord));
      memory.Notify();
      return true;
    }
    return true;
  }
  return true;
}

namespace {

// Whether two records hold the same thing: the same formula entry (whatever it computed), or
// no formula and the same value (texts by their strings), or neither a formula nor a value.
bool SameContent(const CellRecord& a, const CellRecord& b, CStringHeap& strings) {
  // If only one of the two has a formula, its id is compared with 0, so the records count as
  // different even when their values agree.
  if (a.FormulaId() != 0 || b.FormulaId() != 0) return a.FormulaId() == b.FormulaId();
  const bool aHas = RecordHasValue(a), bHas = RecordHasValue(b);
  if (!aHas || !bHas) return aHas == bHas;
  if (a.Kind() != b.Kind()) return false;
  // The same text may stand under two ids, so differing ids alone prove nothing; the texts are
  // read only in that case.
  if (a.Kind() == KindText) {
    return a.StringId() == b.StringId() ||
           strings.ReadString(static_cast<int32_t>(a.StringId())) ==
               strings.ReadString(static_cast<int32_t>(b.StringId()));
  }
  return a.payload == b.payload;
}

}  // namespace

// Lists the cells changed after NoteWhatDeletionLeft, at their places before a restore. The
// restore would overwrite these edits, so a caller can look at them first. Empty for a plain
// backup, and a sheet whose note is out of date adds nothing.
std::vector<CellAddress> CDataBackup::CellsWrittenSince() const {
  std::vector<CellAddress> written;
  if (IsDetached() || !deletion_) return written;
  CMemoryHandlerCellStore& store = memory_->CellStore();
  for (const KeptBands& kept : kept_) {
    if (!kept.leftNoted || !(store.Sheets().MarkOf(kept.sheet) == kept.leftMark)) continue;
    const int64_t present = kept.coverRows - kept.removedRows;
    if (present <= 0) continue;
    int64_t columns = memory_->GetSheetSize(kept.sheet).columns;
    // Today's extent may be smaller than what the deletion left. Widening it to the pinned blocks
    // lets a cell that has been cleared since still be compared.
    for (const LeftBand& band : kept.left) {
      for (const LeftBlock& block : band.blocks)
        columns = std::max<int64_t>(columns, int64_t{block.lastColumn} + 1);
    }
    const size_t firstOfSheet = written.size();
    const int64_t lastRow = int64_t{kept.coverFirstRow} + present - 1;
    // A damaged block the deletion left still damaged holds what it held; one taken out since (a
    // clear of it) holds what was written there since.
    const std::vector<CellRange> damagedNow =
        DamagedAreas(store, {kept.sheet, 0, kept.coverFirstRow, -1, static_cast<int32_t>(present)});
    bool known = true;
    for (int64_t row = kept.coverFirstRow; row <= lastRow && known; ++row) {
      for (int64_t column = 0; column < columns; ++column) {
        const CellAddress cell{kept.sheet, static_cast<int32_t>(column), static_cast<int32_t>(row)};
        CellRecord left;
        bool leftDamaged = false;
        if (!ReadLeftRecord(kept, cell, left, &leftDamaged)) {
          known = false;
          break;
        }
        if (leftDamaged || InAny(damagedNow, cell)) {
          if (leftDamaged && !InAny(damagedNow, cell)) written.push_back(cell);
          continue;
        }
        if (!SameContent(left, memory_->Values().ReadRecord(cell), memory_->Strings()))
          written.push_back(cell);
      }
    }
    // One unreadable block makes the sheet's result incomplete, so what was found on this sheet is
    // dropped; the cells of earlier sheets stay.
    if (!known) {
      written.resize(firstOfSheet);
      continue;
    }
    // When cells were shifted, the cover reaches the sheet's last band, so with no row removed
    // there was nothing below it. Any formula or value found there now was written since.
    if (!kept.shiftsCells || kept.removedRows != 0) continue;
    const int64_t rows = memory_->GetSheetSize(kept.sheet).rows;
    for (int64_t row = lastRow + 1; row < rows; ++row) {
      for (int64_t column = 0; column < columns; ++column) {
        const CellAddress cell{kept.sheet, static_cast<int32_t>(column), static_cast<int32_t>(row)};
        const CellRecord r = memory_->Values().ReadRecord(cell);
        if (r.FormulaId() != 0 || RecordHasValue(r)) written.push_back(cell);
      }
    }
  }
  return written;
}

// Takes a place as it is after the restore: for a deletion, any column of the full cover,
// including the rows that come back. PlaceAfterRestore starts from places before the restore and
// so counts only the present rows.
bool CDataBackup::RebuildsCell(const CellAddress& cell) const {
  if (IsDetached()) return false;
  if (deletion_) {
    return std::any_of(kept_.begin(), kept_.end(), [&](const KeptBands& kept) {
      return cell.sheet == kept.sheet && cell.row >= kept.coverFirstRow &&
             int64_t{cell.row} < int64_t{kept.coverFirstRow} + kept.coverRows;
    });
  }
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const CellRange& range) { return range.Contains(cell); });
}

// Answers -1 when there is nothing to rebuild on the sheet; 0 is a real answer, for a deletion
// that only shifted cells.
int64_t CDataBackup::RowsPutBack(int32_t sheet) const {
  if (IsDetached() || !deletion_) return -1;
  for (const KeptBands& kept : kept_) {
    if (kept.sheet == sheet && !kept.bands.empty()) return kept.removedRows;
  }
  return -1;
}

// With a cover from row 20 of 40 rows, 10 of them removed, row 19 stays, rows 20 to 49 have no
// place because they are replaced, and row 50 moves to 60. A row pushed past kMaxIndex has no
// place either. A detached backup restores nothing, so each cell stays.
std::optional<CellAddress> CDataBackup::PlaceAfterRestore(const CellAddress& cell) const {
  if (IsDetached()) return cell;
  if (!deletion_) {
    if (RebuildsCell(cell)) return std::nullopt;
    return cell;
  }
  for (const KeptBands& kept : kept_) {
    if (kept.sheet != cell.sheet || kept.bands.empty()) continue;
    // The rows standing for the kept bands now are rebuilt; those below move down.
    const int64_t present = kept.coverRows - kept.removedRows;
    if (cell.row < kept.coverFirstRow) return cell;
    if (cell.row < int64_t{kept.coverFirstRow} + present) return std::nullopt;
    const int64_t row = int64_t{cell.row} + kept.removedRows;
    if (row > kMaxIndex) return std::nullopt;
    return CellAddress{cell.sheet, cell.column, static_cast<int32_t>(row)};
  }
  return cell;
}

// Tells what a paste at the target would write, without writing. It uses the same corner and
// offset as PasteCells and, like it, leaves out ranges that would pass the sheet's indexes.
RangeList CDataBackup::TargetRanges(const CellAddress& target) const {
  RangeList out;
  if (IsDetached() || ranges_.empty() || target.sheet < 0 || target.column < 0 || target.row < 0)
    return out;
  const CellAddress corner = RangeListMinCorner(ranges_);
  const CellAddress offset{target.sheet - corner.sheet, target.column - corner.column,
                           target.row - corner.row};
  for (const CellRange& range : ranges_) {
    CellRange moved;
    if (Moved(range, offset, moved)) out.push_back(moved);
  }
  return out;
}

void CDataBackup::Paste(RangeList& out, const CellAddress& target, CMemoryHandler* memory,
                        IFormulaUnlinkObserver* observer, IPasteFormulaCallback* paste) {
  PasteCells(out, target, memory, observer, paste, true);
}

// Writes the pinned cells at the target, in `memory` or in the backup's own handler when that is
// null. In order: note the targets' attribute sets, clear the targets, place the blocks, remove
// the sets that came with them, write the noted ones back. Paste also moves the named attributes;
// Restore passes false and puts them back itself.
void CDataBackup::PasteCells(RangeList& out, const CellAddress& target, CMemoryHandler* memory,
                             IFormulaUnlinkObserver* observer, IPasteFormulaCallback* paste,
                             bool withAttributes) {
  if (IsDetached()) return;
  CMemoryHandler& to = memory != nullptr ? *memory : *memory_;
  if (ranges_.empty() || target.sheet < 0 || target.column < 0 || target.row < 0) return;
  // The ranges keep their places relative to each other. With the corner at column 2, row 3 and
  // the target at column 10, row 10, the offset is 8 and 7, so a range at column 5, row 3 lands at
  // column 13, row 10.
  const CellAddress corner = RangeListMinCorner(ranges_);
  const CellAddress offset{target.sheet - corner.sheet, target.column - corner.column,
                           target.row - corner.row};
  RangeList written;
  std::vector<int> placed;  // per range of ranges_: whether it lands inside the sheet indexes
  for (const CellRange& range : ranges_) {
    CellRange moved;
    placed.push_back(Moved(range, offset, moved) ? 1 : 0);
    if (placed.back() != 0) written.push_back(moved);
  }
  // The per-cell attribute sets belong to the places, not to the values: the targets keep
  // theirs (the formulas that read them are the same before and after).
  std::vector<std::pair<CellAddress, int32_t>> kept;
  for (const CellRange& range : written) {
    ForEachCell(to, range, [&](const CellAddress& cell) {
      if (const int32_t id = to.Values().ReadAttributeSetId(cell); id != 0)
        kept.emplace_back(cell, id);
    });
    to.Edits().ClearRange(range, true, observer);
  }
  // Ids belong to the backup's own document, so they are resolved there and not in the target;
  // after DetachTexts the copied texts answer instead.
  const SourceTextReader texts = [this](int32_t id) {
    return detached_ ? DetachedText(id) : memory_->Strings().ReadString(id);
  };
  for (const SavedBlock& saved : blocks_) {
    // `placed` runs along ranges_, but `written` holds only the ranges that fit, so it needs its
    // own index: with placed {1, 0, 1}, the third range goes with written[1].
    size_t w = 0;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      const CellRange& range = ranges_[i];
      if (placed[i] == 0) continue;
      const CellRange& moved = written[w++];
      if (saved.origin.sheet != range.sheet || saved.origin.column < range.column ||
          saved.origin.column > range.LastColumn())
        continue;
      const CellAddress first{moved.sheet, moved.column, moved.row};
      const SheetSize size{range.columnCount, range.rowCount};
      // The block's place counted from the range's corner: a block at column 18, row 12 in a range
      // from column 16, row 10 gives 2 and 2.
      const CellAddress within{0, saved.origin.column - range.column, saved.origin.row - range.row};
      const CellRange source{saved.origin.sheet, saved.origin.column, saved.origin.row,
                             saved.size.columns, saved.size.rows};
      CCellBlock* block = saved.pin->GetBlock();
      // Within one document the ids in the block stay valid and the records can be moved as they
      // are. Another document has its own ids, so the cells are copied by their texts, with
      // `paste` handed on for the formulas.
      if (&to == memory_) {
        to.Edits().MoveCells(first, size, within, source, block);
      } else {
        to.Edits().CopyCells(texts, paste, first, size, within, source, range, block);
      }
    }
  }
  // Placed records may carry the attribute sets of their source. These are removed from all
  // targets before the noted ones return, so that a target which had no set ends up without one.
  for (const CellRange& range : written) {
    ForEachCell(to, range, [&](const CellAddress& cell) {
      if (to.Values().ReadAttributeSetId(cell) != 0) to.Values().WriteAttributeSetId(cell, 0);
    });
  }
  for (const auto& [cell, id] : kept) to.Values().WriteAttributeSetId(cell, id);
  if (withAttributes && !attributes_.empty())
    to.ReplaceAttributeOnRanges(written, u"", {offset.sheet, offset.column, offset.row},
                                attributes_);
  out.insert(out.end(), written.begin(), written.end());
}

}  // namespace sheet::storage
