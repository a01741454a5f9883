// CDataBackup: a frozen copy of the cells of a range list, for the undo of clearing, pasting and
// deleting cells and for copy and paste inside one memory handler.
//
// It copies no records: it pins the blocks that hold the cells and the row-property blocks of
// their rows (a pinned block is never written again, writers copy it first) and keeps one
// reference on every string, formula entry and per-cell attribute set those records name, so
// their ids stay valid while it lives. Restore writes the frozen state back where it came from;
// Paste writes it at another place.
//
// Made, restored, pasted and released on the memory handler's writer (the change manager's
// worker) or while the writer is held off (a consistency guard); it points into its memory
// handler without keeping it alive, so it must go before the handler.
//
// A load detaches it (document_holders.h): it gives back every pin and reference at once, and
// from then on Restore and Paste write nothing and report no range, TargetRanges is empty, and
// its release touches nothing. The copied texts (DetachTexts) stay readable.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/cells/sheet_list.h"
#include "storage/common/document_holders.h"
#include "storage/memory_handler.h"

namespace sheet::storage {

class CDataBackup final : public base::CReferenceCount, private IDocumentHolder {
 public:
  // `ranges` are resolved against their sheets' extents. With `deletion` the backup serves the
  // undo of deleting those ranges: counts are clipped to the rows that hold records (ranges left
  // with none are dropped), and on every sheet the ranges name, whole row bands around them are
  // kept, down to the sheet's last band when a range shifts cells up or left, so that Restore
  // can rebuild the rows the deletion removed or moved.
  static RefPtr<CDataBackup> Create(CMemoryHandler& memory, const RangeList& ranges, bool deletion);
  ~CDataBackup() override;
  CDataBackup(const CDataBackup&) = delete;
  CDataBackup& operator=(const CDataBackup&) = delete;

  // The backed-up ranges (for a deletion: the kept row bands of each sheet, whole rows).
  const RangeList& Ranges() const { return ranges_; }

  // Before Restore and the queries below: finds every sheet it restores on (for a deletion: keeps
  // rows of) by its mark, wherever sheets inserted, deleted or moved since have put it, and names
  // the places there from now on. False, with nothing changed, when one of those sheets is gone.
  bool FollowSheets();
  // The mark keys of the document's sheets when the backup was made, by their numbers then (the
  // numbers its formula texts name).
  const std::vector<uint64_t>& SheetKeysMadeOn() const { return keysMadeOn_; }
  // Whether FollowSheets last found a sheet gone, or RefuseRestore was called since (a restore
  // refused for another sheet it needs).
  bool RestoreRefused() const { return refused_.load(std::memory_order_acquire); }
  // After FollowSheets: where the sheet that stood at `madeOn` when the backup was made stands
  // now, for every sheet the ranges it was made with name (a deletion's lines go back on it
  // even where it keeps no cell there); `madeOn` itself for another sheet, or one gone.
  int32_t SheetNowOf(int32_t madeOn) const;
  void RefuseRestore() { refused_.store(true, std::memory_order_release); }

  // Puts the backed-up state back and appends the restored ranges to `out`. The cells that held
  // the ranges until now lose their string and formula links first (`observer`, may be null,
  // hears of each formula cell dropped). For a deletion it assumes the deletion was made: the
  // rows it removed are inserted again and every later row moves down by as many; the named
  // attributes of the deleted ranges come back and every other one stays where it is (a deletion
  // moves none); a row property set since on a row it rebuilds moves with its row. Otherwise the
  // named attributes come back over the ranges at the sheet numbers the backup found them at
  // (they do not move with sheets).
  void Restore(RangeList& out, IFormulaUnlinkObserver* observer);

  // Writes the backed-up cells with their smallest corner at `target` into `memory` (this
  // backup's own handler when null) and appends the written ranges to `out`. The targets are
  // cleared first. In the own handler the records keep their ids (with references of their
  // own); into another handler texts are interned there and formulas go through `paste`
  // (dropped without), and no id of this handler is carried. Unless the texts were detached, the
  // other handler's copy reads this handler's strings, so its writer must be held off meanwhile.
  void Paste(RangeList& out, const CellAddress& target, CMemoryHandler* memory,
             IFormulaUnlinkObserver* observer, IPasteFormulaCallback* paste);

  // Copies the texts of the backed-up text cells and the stored texts (bracket form) of their
  // formula entries into the backup; a Paste into another handler then reads nothing of this
  // handler's tables and needs no hold on its writer. Called as Create is, right after it.
  void DetachTexts();
  // The backup of whole sheets about to be deleted (`count` sheets from `first`): keeps, of each,
  // the row-property kinds it declares and the blocks of their records, so that Restore, onto the
  // sheet brought back, declares the kinds again and writes the records back where they were (a
  // sheet holding no cell included). Called as Create is, right after it.
  void KeepRowPropertiesOfSheets(int32_t first, int32_t count);
  // After DetachTexts: the stored text of a formula entry of the backed-up cells, and the text of
  // a string of theirs, by this handler's id; empty for an id the backup does not hold.
  std::u16string StoredFormulaText(int32_t formulaId) const;
  std::u16string DetachedText(int32_t stringId) const;

  // Whether Restore puts back the record of this cell as it was when the backup was made: a
  // cell of the ranges, or, for a deletion, of the row bands it rebuilds.
  bool RebuildsCell(const CellAddress& cell) const;
  // A deletion's backup: the rows Restore puts back on the sheet (it moves the rows below the
  // ones it rebuilds down by them); -1 when it changes nothing there.
  int64_t RowsPutBack(int32_t sheet) const;
  // Where Restore moves the record that stands at `cell` now, before the restore: the same
  // place when it stays; none when Restore rebuilds that place (or would push it past the last
  // row).
  std::optional<CellAddress> PlaceAfterRestore(const CellAddress& cell) const;

  // A deletion's backup, right after the deletion was applied: remembers what it left in the
  // rows that stand for the kept bands now (pins, as the backup's own), so that CellsWrittenSince
  // can tell the cells written there since. Each application of the deletion notes it afresh.
  void NoteWhatDeletionLeft();
  // Before Restore: the cells of the rows it rebuilds whose records differ from what the
  // deletion left there (NoteWhatDeletionLeft): a number, text or formula written, or the cell
  // cleared since; then, on a sheet where it deleted blocks only, every cell below those rows
  // that holds something (all written since: the rows rebuilt reach the sheet's last band as
  // the deletion found it). By their places now, rows outer. None on a sheet that moved or whose
  // lines were inserted, deleted or restored since (their places are not known), or when
  // nothing was noted.
  std::vector<CellAddress> CellsWrittenSince() const;

  // The ranges a Paste at `target` writes.
  RangeList TargetRanges(const CellAddress& target) const;

  CMemoryHandler& Memory() const { return *memory_; }

  // Whether a load detached it from its document.
  bool IsDetached() const { return cut_.load(std::memory_order_acquire); }

 private:
  explicit CDataBackup(CMemoryHandler& memory) : memory_(&memory) {}
  void DetachFromDocument() override;
  // FollowSheets of a backup that is not a deletion's: renames the ranges and blocks it puts
  // back (not its named attributes, which stay at their sheet numbers when sheets move).
  bool FollowRangeSheets();
  // Paste, with or without the named attributes.
  void PasteCells(RangeList& out, const CellAddress& target, CMemoryHandler* memory,
                  IFormulaUnlinkObserver* observer, IPasteFormulaCallback* paste,
                  bool withAttributes);
  // One block of what a deletion left: columns firstColumn..lastColumn of its row band.
  struct LeftBlock {
    int32_t firstColumn = 0;
    int32_t lastColumn = 0;
    RefPtr<CReadOnlyLock<CCellBlock>> pin;
  };
  struct LeftBand {
    int32_t firstRow = 0;
    int32_t lastRow = 0;
    std::vector<LeftBlock> blocks;
    // One pin per row-property kind (on no block where the band has none).
    std::vector<RefPtr<CReadOnlyLock<CRowPropertyBlock>>> properties{};
  };
  // A row property of a row the restore rebuilds, set since the deletion: its kind, the row it
  // goes to and its bytes.
  struct PropertySetSince {
    int32_t kind = 0;
    int32_t row = 0;
    std::vector<unsigned char> bytes;
  };
  // The kept row bands of one sheet of a deletion: from row coverFirstRow, coverRows rows, of
  // which the deletion removes removedRows.
  struct KeptBands {
    int32_t sheet = -1;
    uint64_t key = 0;          // the sheet's mark key, by which FollowSheets finds it
    int32_t sheetMadeOn = -1;  // its number when the backup was made (that of `attributes`)
    // The ranges it deletes there, as given (whole rows and columns to the sheet's end, not to
    // the extent its cells reach), with the named attributes over them; the whole-row ones as
    // {first row, count}, in the order deleted.
    RangeList deleted;
    std::vector<RefPtr<IAttribute>> attributes;
    std::vector<std::pair<int32_t, int32_t>> deletedRows;
    int32_t coverFirstRow = 0;
    int64_t coverRows = 0;
    int64_t removedRows = 0;
    bool shiftsCells = false;  // a block (or whole columns) shifting cells up or left
    std::vector<CMemoryHandlerCellStore::PinnedBand> bands;
    // NoteWhatDeletionLeft: the sheet's mark once the deletion was made, and the row bands
    // then holding the rows that stand for the kept ones.
    bool leftNoted = false;
    SheetMark leftMark;
    std::vector<LeftBand> left;
  };
  // The record a deletion left at `cell` (empty where it left no block); false when the block's
  // bytes are not at hand. `damaged`, when given, tells a block whose stored bytes are damaged
  // (true is answered: its records are lost, whatever they were).
  static bool ReadLeftRecord(const KeptBands& kept, const CellAddress& cell, CellRecord& out,
                             bool* damaged = nullptr);
  // The row properties of the rows standing for the kept bands that differ from what the
  // deletion left there, with the rows Restore moves them to; none where that is not known.
  std::vector<PropertySetSince> PropertiesSetSince(const KeptBands& kept) const;

  void PinCells(const RangeList& ranges);
  // One reference on the string and the formula entry the record names, kept in the lists.
  void PinTexts(const CellRecord& r, std::vector<RefPtr<IString>>& strings,
                std::vector<RefPtr<IFormula>>& formulas);
  void PinRowProperties(const RangeList& ranges);
  // Restore of KeepRowPropertiesOfSheets: the kinds a sheet lacks are declared, and the saved
  // records of a kind declared with the same size are written.
  void RestoreRowPropertiesOfSheets();
  void RestoreBands(const KeptBands& kept, IFormulaUnlinkObserver* observer);
  // Gives every place of the sheet's restored bands that holds one of the `shared` blocks a copy
  // of its own (the copy-on-write of a write, while the pins last).
  void UnshareBlocks(const KeptBands& kept, const std::unordered_set<const void*>& shared);
  // Gives back every reference the record holds (string, formula entry, attribute set).
  void DropReferences(const CellAddress& cell, IFormulaUnlinkObserver* observer);
  // The records of rows [r0, r1] of the sheet, every column: one reference each is taken.
  void TakeReferences(int32_t sheet, int64_t r0, int64_t r1);

  struct SavedBlock {
    CellAddress origin;
    SheetSize size;
    RefPtr<CReadOnlyLock<CCellBlock>> pin;
  };

  CMemoryHandler* memory_;
  RangeList ranges_;
  std::vector<SavedBlock> blocks_;
  std::vector<RefPtr<CReadOnlyLock<CRowPropertyBlock>>> propertyPins_;
  std::vector<RefPtr<IAttribute>> attributes_;
  std::vector<RefPtr<IFormula>> formulaPins_;
  std::vector<RefPtr<IString>> stringPins_;
  std::vector<RefPtr<CRangeSetData>> attributeSetPins_;
  // NoteWhatDeletionLeft: the strings and formula entries of the records it left, so that their
  // ids name the same texts until the undo compares them.
  std::vector<RefPtr<IFormula>> leftFormulaPins_;
  std::vector<RefPtr<IString>> leftStringPins_;
  // DetachTexts: by this handler's string and formula ids.
  bool detached_ = false;
  std::unordered_map<int32_t, std::u16string> texts_;
  std::unordered_map<int32_t, std::u16string> formulaTexts_;
  // Not a deletion: each sheet the ranges name, by its mark key and its number it is named by now.
  struct FollowedSheet {
    uint64_t key = 0;
    int32_t sheet = -1;
  };
  std::vector<FollowedSheet> sheets_;
  // Every sheet the ranges it was made with name, by its mark key and where FollowSheets last
  // found it (-1: gone); they start at their numbers then.
  struct NamedSheet {
    uint64_t key = 0;
    int32_t madeOn = -1;
    int32_t now = -1;
  };
  std::vector<NamedSheet> named_;
  void FollowNamedSheets();
  // KeepRowPropertiesOfSheets: per sheet (by its mark key), the declared sizes by kind and a pin
  // on every record block, with the rows it held.
  struct KeptPropertyBlock {
    int32_t kind = 0;
    int32_t firstRow = 0;
    int32_t rows = 0;
    RefPtr<CReadOnlyLock<CRowPropertyBlock>> pin;
  };
  struct KeptRowProperties {
    uint64_t key = 0;
    int32_t sheet = -1;  // its number then, where Restore finds it unless the ranges follow it
    std::vector<int32_t> sizes;
    std::vector<KeptPropertyBlock> blocks;
  };
  std::vector<KeptRowProperties> sheetProperties_;
  RangeList rangesMade_;  // the ranges as the backup was made
  std::vector<uint64_t> keysMadeOn_;
  // Deletion only: the kept bands, one entry per sheet in the order the ranges name them.
  bool deletion_ = false;
  std::vector<KeptBands> kept_;
  std::atomic<bool> cut_{false};  // detached by a load
  std::atomic<bool> refused_{false};
};

}  // namespace sheet::storage
