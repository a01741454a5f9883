/*
 * Keeps the sheets in order, with two structures that have to follow each change: a mark per
 * sheet, which identifies it wherever it moves, and a name index of hash and sheet number pairs.
 * Inserting, deleting and moving shift the sheet numbers, so these edits stamp the structure,
 * change records and marks alike, rebuild the name index and reset the lookup caches, which hold
 * sheet numbers and record pointers. A sheet slot may be null until EnsureSheet makes its record.
 * Deleting sheets first lets the owner clean up their cells, while the records still exist.
 */
#include "storage/cells/sheet_list.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <locale>

#include "storage/cells/cell_record.h"
#include "storage/common/internal_error.h"

namespace sheet::storage {
namespace {

// Sheet names compare without case, by the global locale's upper-case mapping.
class NameFolding {
 public:
  NameFolding() : ctype_(std::use_facet<std::ctype<wchar_t>>(locale_)) {}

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
      h ^= static_cast<uint32_t>(Upper(c));
      h *= 1099511628211ull;
    }
    return h;
  }

 private:
  // Declared before ctype_ because members are initialised in this order and the facet is taken
  // from this locale. Holding the locale also keeps the facet reference valid.
  std::locale locale_;
  const std::ctype<wchar_t>& ctype_;
};

// Keys count up from 1, which leaves 0 free to mean no key in IndexOfKey and RestoreMark. Relaxed
// order is enough, since the numbers need only be distinct.
SheetMark NewMark() {
  static std::atomic<uint64_t> next{1};
  return {next.fetch_add(1, std::memory_order_relaxed), 0};
}

// A value of SheetMark::lineEdits that no sheet had before.
uint64_t NewLineEdits() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::vector<SheetMark> NewMarks(size_t count) {
  std::vector<SheetMark> marks(count);
  for (SheetMark& m : marks) m = NewMark();
  return marks;
}

}  // namespace

// Grows but never shrinks the list. The added slots are null records, yet each gets a mark of its
// own at once, so both lists keep the same length.
void CSheetList::GrowTo(size_t count) {
  if (count <= sheets_.size()) return;
  sheets_.resize(count);
  while (marks_.size() < count) marks_.push_back(NewMark());
}

SheetMark CSheetList::MarkOf(int32_t sheet) const {
  if (sheet < 0 || static_cast<size_t>(sheet) >= marks_.size()) return {};
  return marks_[static_cast<size_t>(sheet)];
}

int32_t CSheetList::IndexOfKey(uint64_t key) const {
  if (key == 0) return -1;
  for (size_t i = 0; i < marks_.size(); ++i)
    if (marks_[i].key == key) return static_cast<int32_t>(i);
  return -1;
}

// The new value comes from a counter shared by all sheets, so it differs from each value handed
// out before, even after RestoreLineEdits has put an older one back.
void CSheetList::NoteLineEdit(int32_t sheet) {
  if (sheet >= 0 && static_cast<size_t>(sheet) < marks_.size())
    marks_[static_cast<size_t>(sheet)].lineEdits = NewLineEdits();
}

void CSheetList::RestoreLineEdits(int32_t sheet, uint64_t lineEdits) {
  if (sheet >= 0 && static_cast<size_t>(sheet) < marks_.size())
    marks_[static_cast<size_t>(sheet)].lineEdits = lineEdits;
}

// Keys stay unique within the list: if sheet 2 holds key 7, restoring a mark with key 7 to sheet 4
// does nothing.
void CSheetList::RestoreMark(int32_t sheet, const SheetMark& mark) {
  if (sheet < 0 || static_cast<size_t>(sheet) >= marks_.size() || mark.key == 0) return;
  const int32_t holder = IndexOfKey(mark.key);
  if (holder >= 0 && holder != sheet) return;
  marks_[static_cast<size_t>(sheet)] = mark;
}

// Gives this list its own sheet and row band records, while the marks are taken over unchanged, so
// a key finds the same sheet in both lists. `other` must be a different list, since this one is
// cleared first.
void CSheetList::CopyFrom(const CSheetList& other) {
  sheets_.clear();
  for (const auto& sheet : other.sheets_) {
    if (!sheet) {
      sheets_.emplace_back();
      continue;
    }
    auto s = std::make_unique<SheetRecord>();
    s->name = sheet->name;
    s->columnBands = sheet->columnBands;
    s->rowPropertySizes = sheet->rowPropertySizes;
    for (const auto& band : sheet->rowBands)
      s->rowBands.push_back(std::make_unique<RowBandRecord>(*band));
    sheets_.push_back(std::move(s));
  }
  marks_ = other.marks_;
  IndexSheetNames();
}

void CSheetList::EnsureSheet(int32_t sheet) {
  if (sheet < 0) return;
  if (static_cast<size_t>(sheet) < sheets_.size() && sheets_[sheet]) return;
  // Slots passed over on the way stay null: asking for sheet 5 in a list of 2 makes a record for 5
  // only and leaves 2 to 4 empty.
  GrowTo(static_cast<size_t>(sheet) + 1);
  sheets_[sheet] = std::make_unique<SheetRecord>();
  AddSheetNameEntry(sheet, sheets_[sheet]->name);
}

void CSheetList::IndexSheetNames() {
  const NameFolding folding;
  names_.clear();
  for (size_t i = 0; i < sheets_.size(); ++i)
    if (sheets_[i]) names_.emplace_back(folding.Hash(sheets_[i]->name), static_cast<int32_t>(i));
  // Sorted by hash, then by sheet number, which GetSheetIndex needs for its binary search. Of
  // several sheets with equal names it therefore finds the lowest number.
  std::sort(names_.begin(), names_.end());
}

void CSheetList::AddSheetNameEntry(int32_t sheet, std::u16string_view name) {
  const std::pair<uint64_t, int32_t> entry{NameFolding().Hash(name), sheet};
  names_.insert(std::lower_bound(names_.begin(), names_.end(), entry), entry);
}

void CSheetList::RemoveSheetNameEntry(int32_t sheet, std::u16string_view name) {
  const std::pair<uint64_t, int32_t> entry{NameFolding().Hash(name), sheet};
  auto it = std::lower_bound(names_.begin(), names_.end(), entry);
  if (it != names_.end() && *it == entry) names_.erase(it);
}

std::u16string CSheetList::GetSheetName(int32_t sheet) const {
  const SheetRecord* record = GetSheetData(sheet);
  return record == nullptr ? std::u16string() : record->name;
}

void CSheetList::SetSheetName(int32_t sheet, std::u16string_view name) {
  stamps_.StampStructure();
  EnsureSheet(sheet);
  if (SheetRecord* record = GetSheetData(sheet)) {
    // The old entry is found through the old name's hash, so it has to go before the name is
    // overwritten.
    RemoveSheetNameEntry(sheet, record->name);
    record->name = name;
    AddSheetNameEntry(sheet, record->name);
  }
}

int32_t CSheetList::GetSheetIndex(std::u16string_view name) const {
  const NameFolding folding;
  const uint64_t hash = folding.Hash(name);
  // The smallest possible sheet number puts the search at the first entry with this hash.
  // Different names can share a hash, so the loop compares the names themselves.
  auto it =
      std::lower_bound(names_.begin(), names_.end(),
                       std::pair<uint64_t, int32_t>{hash, std::numeric_limits<int32_t>::min()});
  for (; it != names_.end() && it->first == hash; ++it)
    if (folding.Equal(sheets_[it->second]->name, name)) return it->second;
  return -1;
}

void CSheetList::InsertSheets(int32_t start, int32_t count) {
  stamps_.StampStructure();
  if (start < 0 || count <= 0) return;
  // A start beyond the end is filled up with empty slots first: inserting 2 sheets at 5 into a
  // list of 3 gives 7 slots, all the new ones null.
  GrowTo(static_cast<size_t>(start));
  std::vector<std::unique_ptr<SheetRecord>> empty(static_cast<size_t>(count));
  sheets_.insert(sheets_.begin() + start, std::make_move_iterator(empty.begin()),
                 std::make_move_iterator(empty.end()));
  const std::vector<SheetMark> marks = NewMarks(static_cast<size_t>(count));
  marks_.insert(marks_.begin() + start, marks.begin(), marks.end());
  IndexSheetNames();
  caches_.ResetAll();
}

void CSheetList::DeleteSheets(int32_t first, int32_t count) {
  stamps_.StampStructure();
  const int64_t begin = std::max<int64_t>(first, 0);
  // The end is computed from the unclamped start, so first -1 with count 3 deletes sheets 0 and 1
  // only.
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
          // Blocks without present memory are passed over and not loaded, so the owner gets no
          // call for their cells.
          if (!slots[cb] || !slots[cb]->Memory().IsPresent()) continue;
          const ColumnBand columns = record->columnBands[cb];
          const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
          const BlockMemory& memory = slots[cb]->Memory();
          for (int64_t r = firstRow; r <= lastRow; ++r) {
            for (int64_t c = 0; c < width; ++c) {
              // The pin is taken for one record at a time and released before the owner is called,
              // so the owner never runs while this loop holds the block pinned. The copied slot
              // list keeps the block alive even if the owner replaces it.
              const unsigned char* data = memory.Query();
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
  sheets_.erase(sheets_.begin() + begin, sheets_.begin() + end);
  marks_.erase(marks_.begin() + begin, marks_.begin() + end);
  IndexSheetNames();
  caches_.ResetAll();
}

// Moves a run of sheets together with their marks, so a key still finds its sheet afterwards. A
// start equal to the sheet count is accepted and moves nothing.
int32_t CSheetList::MoveSheets(int32_t first, int32_t count, int32_t target) {
  stamps_.StampStructure();
  if (first < 0 || first > GetSheetCount()) ThrowInternalError(u"Invalid sheet requested");
  const int64_t end = std::min<int64_t>(int64_t{first} + std::max(count, 0), GetSheetCount());
  std::vector<std::unique_ptr<SheetRecord>> run;
  for (int64_t i = first; i < end; ++i) run.push_back(std::move(sheets_[i]));
  const std::vector<SheetMark> runMarks(marks_.begin() + first, marks_.begin() + end);
  sheets_.erase(sheets_.begin() + first, sheets_.begin() + end);
  marks_.erase(marks_.begin() + first, marks_.begin() + end);
  const int64_t total = int64_t{GetSheetCount()} + static_cast<int64_t>(run.size());
  // The target is a position in the list after the run has been taken out. Moving sheets 0 and 1
  // of 5 to target 4 would pass the end, so they go to 5 - 2 = 3 and the order becomes 2, 3, 4, 0,
  // 1.
  int64_t at = int64_t{target} + count > total ? total - count : target;
  at = std::clamp<int64_t>(at, 0, GetSheetCount());
  sheets_.insert(sheets_.begin() + at, std::make_move_iterator(run.begin()),
                 std::make_move_iterator(run.end()));
  marks_.insert(marks_.begin() + at, runMarks.begin(), runMarks.end());
  IndexSheetNames();
  caches_.ResetAll();
  return 0;
}

void CSheetList::RemoveSheetEntries(int32_t first, int32_t last) {
  stamps_.StampStructure();
  const int64_t count = GetSheetCount();
  const int64_t begin = std::clamp<int64_t>(first, 0, count);
  // `last` is exclusive, and a `last` below `first` means up to the end: of 5 sheets, (1, 3)
  // removes 1 and 2, and (3, 0) removes 3 and 4. Unlike DeleteSheets, this makes no call to the
  // owner.
  const int64_t end = last < first ? count : std::clamp<int64_t>(last, begin, count);
  sheets_.erase(sheets_.begin() + begin, sheets_.begin() + end);
  marks_.erase(marks_.begin() + begin, marks_.begin() + end);
  IndexSheetNames();
  caches_.ResetAll();
}

}  // namespace sheet::storage
