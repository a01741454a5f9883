// CSheetList: the cell store's list of sheets, indexed by the 0-based sheet number, and the index
// of their names. An entry may be null (a sheet inserted but never written): it counts for the
// count and the positions but has no name and no cells.
//
// Threads: changed only by the writer, during structural changes with no reader inside the store;
// read by any thread while the writer is held off. Every change of the list resets every thread's
// lookup cache.
//
// Every entry, null ones too, carries a mark (SheetMark): a key that stays with the sheet
// wherever the list moves it, and a count of the line edits made on it. A change that wants to
// find a sheet again later (an undo) keeps the mark instead of the index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/cells/lookup_caches.h"
#include "storage/cells/sheet_records.h"
#include "storage/cells/store_owner.h"
#include "storage/cells/write_stamps.h"

namespace sheet::storage {

// A sheet's identity in the list: `key` is unique in the process and never reused (a copy of
// the list keeps its keys; a deleted sheet that an undo brings back gets its own key back).
// `lineEdits` names the places of the sheet's cells: every row, column or block inserted,
// deleted or restored gives it a value never used before (0: none since the entry was made), and
// an undo that puts every cell back where it stood before its change gives the value from before
// that change back. Equal values mean the cells stand where they stood (key 0: no sheet).
struct SheetMark {
  uint64_t key = 0;
  uint64_t lineEdits = 0;

  friend bool operator==(const SheetMark&, const SheetMark&) = default;
};

class CSheetList {
 public:
  // `owner` may be null (then deleted sheets' cells need no cleaning); it, `stamps` and `caches`
  // must outlive the list.
  CSheetList(ICellStoreOwner* owner, CWriteStamps& stamps, CLookupCaches& caches)
      : owner_(owner), stamps_(stamps), caches_(caches) {}
  CSheetList(const CSheetList&) = delete;
  CSheetList& operator=(const CSheetList&) = delete;

  // Copies every sheet of `other` (a new row-band record per band holding references to the same
  // blocks) in place of this list's.
  void CopyFrom(const CSheetList& other);

  int32_t GetSheetCount() const { return static_cast<int32_t>(sheets_.size()); }
  // The sheet record, or null for an index beyond the list or a null entry.
  SheetRecord* GetSheetData(int32_t sheet) const {
    if (sheet < 0 || static_cast<size_t>(sheet) >= sheets_.size()) return nullptr;
    return sheets_[static_cast<size_t>(sheet)].get();
  }
  // Grows the list with null entries up to `sheet` and makes an empty record there.
  void EnsureSheet(int32_t sheet);
  std::u16string GetSheetName(int32_t sheet) const;
  // Makes the record when needed.
  void SetSheetName(int32_t sheet, std::u16string_view name);
  // The first sheet whose name equals `name` without regard to case (the global locale's wide
  // upper-case mapping); -1 when none. Null entries never match.
  int32_t GetSheetIndex(std::u16string_view name) const;
  // `count` null entries at `start` (the list first grows to `start` when shorter).
  void InsertSheets(int32_t start, int32_t count);
  // Every non-empty cell of the run goes through the owner's PrepareCellForDelete, then the
  // records go. The run is clamped to the list.
  void DeleteSheets(int32_t first, int32_t count);
  // Takes the run [first, first + count) out and puts it back at `target` (at the end when it
  // would pass it); XOVM "Invalid sheet requested" when first lies beyond the list.
  int32_t MoveSheets(int32_t first, int32_t count, int32_t target);
  // Deletes the records [first, last) (clipped) without cleaning their cells; a last below first
  // means the end of the list.
  void RemoveSheetEntries(int32_t first, int32_t last);

  // The mark of the entry at `sheet`; {0, 0} beyond the list.
  SheetMark MarkOf(int32_t sheet) const;
  // The index of the entry whose key is `key`, -1 when none has it (key 0 never matches).
  int32_t IndexOfKey(uint64_t key) const;
  // Cells of the sheet were shifted by inserted, deleted or restored lines.
  void NoteLineEdit(int32_t sheet);
  // An undo put the cells of the sheet back where they stood when its lineEdits was `lineEdits`.
  void RestoreLineEdits(int32_t sheet, uint64_t lineEdits);
  // An undo brought a deleted sheet back at `sheet`: it takes the mark it had, unless another
  // entry holds that key.
  void RestoreMark(int32_t sheet, const SheetMark& mark);

 private:
  // Rebuilds names_ from sheets_; every change of the list's order calls it.
  void IndexSheetNames();
  // Adds or removes the one index entry of the sheet at `sheet` under `name` (a new sheet, a new
  // name), so that loading n sheets does not rebuild the index n times.
  void AddSheetNameEntry(int32_t sheet, std::u16string_view name);
  void RemoveSheetNameEntry(int32_t sheet, std::u16string_view name);
  // Grows sheets_ with null entries, and marks_ with new marks, to `count` entries.
  void GrowTo(size_t count);

  ICellStoreOwner* owner_;
  CWriteStamps& stamps_;
  CLookupCaches& caches_;
  std::vector<std::unique_ptr<SheetRecord>> sheets_;
  // marks_[i] is the mark of sheets_[i]: the two always have the same length and order.
  std::vector<SheetMark> marks_;
  // {case-folded name hash, sheet index} of every sheet, sorted: GetSheetIndex compares names
  // only for the sheets whose hash matches, lowest index first.
  std::vector<std::pair<uint64_t, int32_t>> names_;
};

}  // namespace sheet::storage
