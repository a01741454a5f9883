// The cell store's sheet list, used-area queries and band arithmetic.
#include <algorithm>
#include <limits>
#include <locale>

#include "base/saturate.h"
#include "storage/cells/cell_store.h"
#include "storage/common/internal_error.h"

namespace sheet::storage {
namespace {

// A formula that still needs calculation can lack this flag, so it does not count towards the used
// area.
bool HasValue(const unsigned char* record) {
  return (LoadRecord(record).Flags() & kFlagHasValue) != 0;
}

// Calls f(row) for the rows of `band` in [from, to] and stops at the first that answers true;
// -1 when none does. `step` is +1 (upward) or -1 (downward from `to`).
template <class F>
int32_t ScanRows(int32_t from, int32_t to, int step, F f) {
  // Callers clamp both ends and may let them cross; such an empty span answers -1 without calling
  // f.
  if (from > to) return -1;
  // The counter is 64-bit so that stepping past the last row cannot overflow, even when `to` is
  // the largest int32_t.
  for (int64_t r = step > 0 ? from : to; step > 0 ? r <= to : r >= from; r += step)
    if (f(static_cast<int32_t>(r))) return static_cast<int32_t>(r);
  return -1;
}

// Sheet names compare without case, by the global locale's upper-case mapping.
class NameFolding {
 public:
  // ctype_ refers to a facet owned by locale_, so locale_ must be declared, and thereby
  // initialized, first. The held copy also keeps the facet alive if the global locale is replaced.
  NameFolding() : ctype_(std::use_facet<std::ctype<wchar_t>>(locale_)) {}

  // Each UTF-16 unit is mapped to one unit by itself, so folding keeps the length and Equal can
  // compare sizes first.
  wchar_t Upper(char16_t c) const { return ctype_.toupper(static_cast<wchar_t>(c)); }
  bool Equal(std::u16string_view a, std::u16string_view b) const {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](char16_t x, char16_t y) { return Upper(x) == Upper(y); });
  }
  // FNV-1a over the upper-cased characters: names that compare equal hash alike.
  uint64_t Hash(std::u16string_view name) const {
    uint64_t h = 14695981039346656037ull;
    for (char16_t c : name) {
      // A whole folded character goes in at once, not byte by byte, so the values differ from a
      // byte-wise FNV-1a of the same text.
      h ^= static_cast<uint32_t>(Upper(c));
      h *= 1099511628211ull;
    }
    return h;
  }

 private:
  std::locale locale_;
  const std::ctype<wchar_t>& ctype_;
};

}  // namespace

// Growing the list leaves null entries before the new sheet; they mean "no record yet" and have no
// entry in the name index. A negative index is ignored, so callers still have to check
// GetSheetData afterwards.
void CMemoryHandlerCellStore::EnsureSheet(int32_t sheet) {
  if (sheet < 0) return;
  if (static_cast<size_t>(sheet) < sheets_.size() && sheets_[sheet]) return;
  if (static_cast<size_t>(sheet) >= sheets_.size()) sheets_.resize(static_cast<size_t>(sheet) + 1);
  sheets_[sheet] = std::make_unique<SheetRecord>();
  AddSheetNameEntry(sheet, sheets_[sheet]->name);
}

// Rebuilds the index after an operation that shifts sheet positions, since each entry stores a
// position. Sorting by (hash, position) puts sheets with equal names in ascending position, which
// GetSheetIndex relies on.
void CMemoryHandlerCellStore::IndexSheetNames() {
  const NameFolding folding;
  sheetNameIndex_.clear();
  for (size_t i = 0; i < sheets_.size(); ++i)
    if (sheets_[i])
      sheetNameIndex_.emplace_back(folding.Hash(sheets_[i]->name), static_cast<int32_t>(i));
  std::sort(sheetNameIndex_.begin(), sheetNameIndex_.end());
}

// Inserts at the sorted place, which spares a full rebuild when no other sheet changes its
// position.
void CMemoryHandlerCellStore::AddSheetNameEntry(int32_t sheet, std::u16string_view name) {
  const std::pair<uint64_t, int32_t> entry{NameFolding().Hash(name), sheet};
  sheetNameIndex_.insert(std::lower_bound(sheetNameIndex_.begin(), sheetNameIndex_.end(), entry),
                         entry);
}

// `name` must be the name the entry was added under, up to case: with another name the hash
// differs, no entry matches and the index stays as it was.
void CMemoryHandlerCellStore::RemoveSheetNameEntry(int32_t sheet, std::u16string_view name) {
  const std::pair<uint64_t, int32_t> entry{NameFolding().Hash(name), sheet};
  auto it = std::lower_bound(sheetNameIndex_.begin(), sheetNameIndex_.end(), entry);
  if (it != sheetNameIndex_.end() && *it == entry) sheetNameIndex_.erase(it);
}

// Null has two meanings here: the index is outside the list, or the list has an entry without a
// record. The list keeps ownership of what is returned.
SheetRecord* CMemoryHandlerCellStore::GetSheetData(int32_t sheet) const {
  if (sheet < 0 || static_cast<size_t>(sheet) >= sheets_.size()) return nullptr;
  return sheets_[sheet].get();
}

std::u16string CMemoryHandlerCellStore::GetSheetName(int32_t sheet) const {
  const SheetRecord* record = GetSheetData(sheet);
  return record == nullptr ? std::u16string() : record->name;
}

// Creates the sheet when it is missing. For a negative index EnsureSheet does nothing and the
// lookup gives null, so the stamp is the sole effect.
void CMemoryHandlerCellStore::SetSheetName(int32_t sheet, std::u16string_view name) {
  StampStructure();
  EnsureSheet(sheet);
  if (SheetRecord* record = GetSheetData(sheet)) {
    // The old entry has to go while record->name still holds the old name; after the assignment
    // its hash could no longer be found.
    RemoveSheetNameEntry(sheet, record->name);
    record->name = name;
    AddSheetNameEntry(sheet, record->name);
  }
}

int32_t CMemoryHandlerCellStore::GetSheetIndex(std::u16string_view name) const {
  const NameFolding folding;
  const uint64_t hash = folding.Hash(name);
  // The smallest int32_t sorts before every real position, so the search lands on the first entry
  // with this hash. Walking up from there makes the lowest position win among repeated names.
  auto it =
      std::lower_bound(sheetNameIndex_.begin(), sheetNameIndex_.end(),
                       std::pair<uint64_t, int32_t>{hash, std::numeric_limits<int32_t>::min()});
  for (; it != sheetNameIndex_.end() && it->first == hash; ++it)
    if (folding.Equal(sheets_[it->second]->name, name)) return it->second;
  return -1;
}

// Inserts null entries, not records. A start past the end first pads the list: with 2 sheets,
// start 5 and count 2 give 7 entries, of which the last 5 are null.
void CMemoryHandlerCellStore::InsertSheets(int32_t start, int32_t count) {
  StampStructure();
  if (start < 0 || count <= 0) return;
  if (static_cast<size_t>(start) > sheets_.size()) sheets_.resize(static_cast<size_t>(start));
  // unique_ptr cannot be copied, so the fill form of insert is not available; a vector of nulls is
  // moved in instead.
  std::vector<std::unique_ptr<SheetRecord>> empty(static_cast<size_t>(count));
  sheets_.insert(sheets_.begin() + start, std::make_move_iterator(empty.begin()),
                 std::make_move_iterator(empty.end()));
  IndexSheetNames();
  ResetThreadCaches();
}

// Clips the run to the list, so 3 sheets with first 1 and count 100 lose sheets 1 and 2. With an
// owner present, each non-empty cell is reported to it before the records go, while the sheet
// numbers are still the old ones.
void CMemoryHandlerCellStore::DeleteSheets(int32_t first, int32_t count) {
  StampStructure();
  const int64_t begin = std::max<int64_t>(first, 0);
  // The sum is formed in 64 bits because first + count may exceed int32_t. A negative first also
  // shortens the run: first -1 and count 2 delete sheet 0 alone.
  const int64_t end = std::min<int64_t>(int64_t{first} + std::max(count, 0), GetSheetCount());
  if (begin >= end) return;
  if (owner_ != nullptr) {
    for (int64_t s = begin; s < end; ++s) {
      SheetRecord* record = GetSheetData(static_cast<int32_t>(s));
      if (record == nullptr) continue;
      for (size_t rb = 0; rb < record->rowBands.size(); ++rb) {
        // Copy the slot list: the owner may replace blocks while it cleans cells.
        const auto slots = record->rowBands[rb]->cellBlocks;
        const int32_t firstRow = record->rowBands[rb]->firstRow;
        const int32_t lastRow = record->rowBands[rb]->lastRow;
        for (size_t cb = 0; cb < slots.size(); ++cb) {
          if (!slots[cb] || !slots[cb]->Memory().IsPresent()) continue;
          const ColumnBand columns = record->columnBands[cb];
          const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
          // The reference stays valid during the callbacks because the copied slot list holds its
          // own reference to the block.
          const BlockMemory& memory = slots[cb]->Memory();
          for (int64_t r = firstRow; r <= lastRow; ++r) {
            for (int64_t c = 0; c < width; ++c) {
              // The bytes are queried anew for each cell and given back with Notify before the
              // owner is called, so no query is open while the owner may change blocks.
              const unsigned char* data = memory.Query();
              // Records lie row by row, 16 bytes each. In a block 3 columns wide starting at row
              // 1000, row 1002 and column offset 1 are at (2 * 3 + 1) * 16 = 112.
              const bool empty = LoadRecord(data + ((r - firstRow) * width + c) * 16).IsEmpty();
              memory.Notify();
              if (!empty)
                owner_->PrepareCellForDelete({static_cast<int32_t>(s),
                                              static_cast<int32_t>(columns.firstColumn + c),
                                              static_cast<int32_t>(r)});
            }
          }
        }
      }
    }
  }
  // Erasing comes after the callbacks, since they address cells by the sheet's position.
  sheets_.erase(sheets_.begin() + begin, sheets_.begin() + end);
  IndexSheetNames();
  ResetThreadCaches();
}

// `target` is a position in the list as it is after the run has been taken out. first equal to the
// sheet count is accepted and moves nothing; beyond that it throws. The result is 0 on every
// normal return.
int32_t CMemoryHandlerCellStore::MoveSheets(int32_t first, int32_t count, int32_t target) {
  StampStructure();
  if (first < 0 || first > GetSheetCount()) ThrowInternalError(u"Invalid sheet requested");
  const int64_t end = std::min<int64_t>(int64_t{first} + std::max(count, 0), GetSheetCount());
  std::vector<std::unique_ptr<SheetRecord>> run;
  // Moving out leaves null entries behind, which the erase below removes; the records themselves
  // stay at the same address.
  for (int64_t i = first; i < end; ++i) run.push_back(std::move(sheets_[i]));
  sheets_.erase(sheets_.begin() + first, sheets_.begin() + end);
  const int64_t total = int64_t{GetSheetCount()} + static_cast<int64_t>(run.size());
  // A target too far right is pulled back so that the run ends the list: moving 1 of 3 sheets to 5
  // gives 5 + 1 > 3, hence position 2.
  int64_t at = int64_t{target} + count > total ? total - count : target;
  // The list is now shorter by the run, so the position is held between 0 and the remaining count;
  // a negative target means the front.
  at = std::clamp<int64_t>(at, 0, GetSheetCount());
  sheets_.insert(sheets_.begin() + at, std::make_move_iterator(run.begin()),
                 std::make_move_iterator(run.end()));
  IndexSheetNames();
  ResetThreadCaches();
  return 0;
}

// Drops list entries without telling the owner about their cells, unlike DeleteSheets. `last` is
// exclusive, and a `last` below `first` means to the end: (2, 2) removes nothing, (2, 1) removes
// everything from 2 on.
void CMemoryHandlerCellStore::RemoveSheetEntries(int32_t first, int32_t last) {
  StampStructure();
  const int64_t count = GetSheetCount();
  const int64_t begin = std::clamp<int64_t>(first, 0, count);
  const int64_t end = last < first ? count : std::clamp<int64_t>(last, begin, count);
  sheets_.erase(sheets_.begin() + begin, sheets_.begin() + end);
  IndexSheetNames();
  ResetThreadCaches();
}

// Measures the bands, not the cells with values: a single write in row 2500 with bands of 1000
// rows gives 3000 rows. The last band is enough because bands are sorted.
SheetSize CMemoryHandlerCellStore::GetSheetSize(int32_t sheet) const {
  const SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr || record->rowBands.empty()) return {0, 0};
  const int32_t columns =
      record->columnBands.empty()
          ? 0
          : base::SaturateToInt32(int64_t{record->columnBands.back().lastColumn} + 1);
  return {columns, base::SaturateToInt32(int64_t{record->rowBands.back()->lastRow} + 1)};
}

// ------------------------------------------------------------------------------- used area

int32_t CMemoryHandlerCellStore::GetLastUsedRow(int32_t sheet, int32_t c0, int32_t c1) {
  // Goes through the bands from the bottom up and stops at the first with a value in columns
  // c0..c1, where c1 == -1 leaves the right end open. The answer 0 stands for row 0 as well as for
  // no value at all.
  const SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr) return 0;
  for (size_t i = record->rowBands.size(); i-- > 0;) {
    const RowBandRecord& band = *record->rowBands[i];
    int32_t best = -1;
    // A band's slot list may be shorter than the sheet's column bands, so the loop is bounded by
    // the slots.
    for (size_t cb = 0; cb < band.cellBlocks.size(); ++cb) {
      const ColumnBand& columns = record->columnBands[cb];
      if (columns.lastColumn < c0 || (c1 != -1 && columns.firstColumn > c1)) continue;
      const RefPtr<CCellBlock>& block = band.cellBlocks[cb];
      if (!block || !block->Memory().IsPresent()) continue;
      const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
      const int32_t cFrom = std::max(columns.firstColumn, c0);
      const int32_t cTo = c1 == -1 ? columns.lastColumn : std::min(columns.lastColumn, c1);
      const unsigned char* data = block->Memory().Query();
      for (int64_t c = cFrom; c <= cTo; ++c) {
        // Later columns matter just below the best row so far. With best 1500 in band 1000-1999
        // the next column is scanned from 1999 down to 1501, and any hit is therefore an
        // improvement.
        const int32_t found =
            ScanRows(std::max(band.firstRow, best + 1), band.lastRow, -1, [&](int32_t r) {
              return HasValue(
                  data + ((int64_t{r} - band.firstRow) * width + (c - columns.firstColumn)) * 16);
            });
        if (found >= 0) best = found;
      }
      block->Memory().Notify();
    }
    // Bands further up hold smaller rows, so they cannot beat this one.
    if (best >= 0) return best;
  }
  return 0;
}

int32_t CMemoryHandlerCellStore::GetLastUsedColumn(int32_t sheet, int32_t r0, int32_t r1) {
  // Tries columns from right to left and returns the first with a value in rows r0..r1. As in
  // GetLastUsedRow, 0 also means that nothing was found.
  const SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr || record->rowBands.empty()) return 0;
  if (r1 == -1) r1 = record->rowBands.back()->lastRow;
  for (size_t cb = record->columnBands.size(); cb-- > 0;) {
    const ColumnBand& columns = record->columnBands[cb];
    const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
    for (int64_t c = columns.lastColumn; c >= columns.firstColumn; --c) {
      // Every row band is tried for one column before moving left, because a hit in any of them
      // outranks all columns to the left.
      for (const auto& bandPtr : record->rowBands) {
        const RowBandRecord& band = *bandPtr;
        if (band.lastRow < r0 || band.firstRow > r1) continue;
        if (cb >= band.cellBlocks.size()) continue;
        const RefPtr<CCellBlock>& block = band.cellBlocks[cb];
        if (!block || !block->Memory().IsPresent()) continue;
        const unsigned char* data = block->Memory().Query();
        // One value is enough here, so the scan direction does not affect the result.
        const int32_t found =
            ScanRows(std::max(r0, band.firstRow), std::min(r1, band.lastRow), 1, [&](int32_t r) {
              return HasValue(
                  data + ((int64_t{r} - band.firstRow) * width + (c - columns.firstColumn)) * 16);
            });
        // Notify comes before the return so that the query is closed on a hit too.
        block->Memory().Notify();
        if (found >= 0) return static_cast<int32_t>(c);
      }
    }
  }
  return 0;
}

// ------------------------------------------------------------------------- band arithmetic

int32_t CMemoryHandlerCellStore::RowBandStart(int32_t sheet, int32_t i) const {
  // Indexes past the last band are answered as if bands of the default height followed. With two
  // bands ending at row 1999, index 4 gives 2000 + (4 - 2) * 1000 = 4000.
  if (i < 0) return -1;
  const SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr || record->rowBands.empty())
    return base::SaturateToInt32(int64_t{i} * rowBandHeight_);
  const auto& bands = record->rowBands;
  if (static_cast<size_t>(i) < bands.size()) return bands[i]->firstRow;
  return base::SaturateToInt32(int64_t{bands.back()->lastRow} + 1 +
                               (int64_t{i} - static_cast<int64_t>(bands.size())) * rowBandHeight_);
}

int32_t CMemoryHandlerCellStore::ColumnBandStart(int32_t sheet, int32_t i) const {
  // Same scheme as RowBandStart: with columns 0..2 in bands of width 1, index 7 gives 3 + (7 - 3)
  // * 1 = 7.
  if (i < 0) return -1;
  const SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr || record->columnBands.empty())
    return base::SaturateToInt32(int64_t{i} * columnBandWidth_);
  const auto& bands = record->columnBands;
  if (static_cast<size_t>(i) < bands.size()) return bands[i].firstColumn;
  return base::SaturateToInt32(int64_t{bands.back().lastColumn} + 1 +
                               (int64_t{i} - static_cast<int64_t>(bands.size())) *
                                   columnBandWidth_);
}

// A band that does not exist yet has the default height, which agrees with the starts RowBandStart
// computes for it.
int32_t CMemoryHandlerCellStore::RowBandHeight(int32_t sheet, int32_t i) const {
  if (i < 0) return -1;
  const SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr || static_cast<size_t>(i) >= record->rowBands.size()) return rowBandHeight_;
  return record->rowBands[i]->lastRow - record->rowBands[i]->firstRow + 1;
}

int32_t CMemoryHandlerCellStore::ColumnBandWidth(int32_t sheet, int32_t i) const {
  if (i < 0) return -1;
  const SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr || static_cast<size_t>(i) >= record->columnBands.size())
    return columnBandWidth_;
  return record->columnBands[i].lastColumn - record->columnBands[i].firstColumn + 1;
}

// The counterpart of RowBandStart: it also numbers bands that do not exist yet, without creating
// them.
int32_t CMemoryHandlerCellStore::RowBandIndex(int32_t sheet, int32_t row) {
  if (row < 0) return -1;
  const int32_t found = FindRowBand(sheet, row);
  if (found >= 0) return found;
  const SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr || record->rowBands.empty()) return row / rowBandHeight_;
  const int64_t lastEnd = record->rowBands.back()->lastRow;
  // Bands are contiguous, so a row not found lies past the last one. With two bands ending at
  // 1999, row 5500 gives 2 + (5500 - 1999 - 1) / 1000 = 5.
  return base::SaturateToInt32(static_cast<int64_t>(record->rowBands.size()) +
                               (row - lastEnd - 1) / rowBandHeight_);
}

// Works like RowBandIndex; with three bands ending at column 2, column 10 gives 3 + (10 - 2 - 1) /
// 1 = 10.
int32_t CMemoryHandlerCellStore::ColumnBandIndex(int32_t sheet, int32_t column) {
  if (column < 0) return -1;
  const int32_t found = FindColumnBand(sheet, column);
  if (found >= 0) return found;
  const SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr || record->columnBands.empty()) return column / columnBandWidth_;
  const int64_t lastEnd = record->columnBands.back().lastColumn;
  return base::SaturateToInt32(static_cast<int64_t>(record->columnBands.size()) +
                               (column - lastEnd - 1) / columnBandWidth_);
}

// Unlike RowBandStart this does not extrapolate: an index without a band gives 0, the same as the
// start of a first band at row 0.
int32_t CMemoryHandlerCellStore::RowBandFirstRow(int32_t sheet, int32_t i) const {
  const SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr || i < 0 || static_cast<size_t>(i) >= record->rowBands.size()) return 0;
  return record->rowBands[i]->firstRow;
}

// Here the index is clamped instead: with two bands, index 9 gives the end of the second and a
// negative index the end of the first.
int32_t CMemoryHandlerCellStore::RowBandLastRow(int32_t sheet, int32_t i) const {
  const SheetRecord* record = GetSheetData(sheet);
  if (record == nullptr || record->rowBands.empty()) return 0;
  const int32_t last = static_cast<int32_t>(record->rowBands.size()) - 1;
  return record->rowBands[std::clamp(i, 0, last)]->lastRow;
}

void CMemoryHandlerCellStore::GetRowBandSpan(const CellRange& range, int32_t& first,
                                             int32_t& last) const {
  // Both stay -1 when no band meets the range, for instance when it starts below the last band.
  first = last = -1;
  const SheetRecord* record = GetSheetData(range.sheet);
  if (record == nullptr) return;
  const auto& bands = record->rowBands;
  // Inclusive: 200 rows from row 900 end at 1099 and so touch bands 0-999 and 1000-1999.
  const int32_t lastRow = range.LastRow();
  // First band whose last row reaches the range (bands are sorted and contiguous).
  const auto it = std::lower_bound(bands.begin(), bands.end(), range.row,
                                   [](const auto& b, int32_t row) { return b->lastRow < row; });
  for (auto i = it; i != bands.end(); ++i) {
    if ((*i)->firstRow > lastRow || (*i)->lastRow < range.row) break;
    if (first < 0) first = static_cast<int32_t>(i - bands.begin());
    last = static_cast<int32_t>(i - bands.begin());
  }
}

}  // namespace sheet::storage
