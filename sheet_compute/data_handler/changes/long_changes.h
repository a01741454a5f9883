// CLongChanges: how the worker applies the long requests (types 12 to 22), the changes of the
// engine's structure: inserting, deleting and clearing cells, inserting, deleting and moving
// sheets, pasting and restoring.
//
// A structural change runs in this order: the formulas that refer to moved cells are rewritten
// while they are still at their old places, and their new texts deferred (AdjustReferencesFor*,
// ReparseFormula, MoveFormulaCell); the pending cells and the selections follow
// (ShiftPending*); the store moves the cells; then the deferred formula texts are applied at the
// new places (ApplyDeferredFormulaUpdates).
//
// Threads: the thread that applies requests only (the worker, or the inline caller), with the
// structure lock held for writing for the whole change. The deferred formula updates and the
// log of rewritten formulas are that thread's alone, no lock.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data_handler/changes/change_manager_formula_host.h"
#include "data_handler/changes/change_manager_notifier.h"
#include "data_handler/changes/change_request.h"
#include "data_handler/changes/deleted_rows.h"
#include "data_handler/changes/formula_cell_blocks.h"
#include "data_handler/changes/pending_shift.h"
#include "data_handler/recalculation/cell_address_hash.h"
#include "formula/calculation_engine.h"
#include "storage/cells/cell_record.h"
#include "storage/cells/sheet_list.h"
#include "storage/common/sync_aliases.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

class CCellChanges;
class CDependencyGraph;
class CRecalculator;

class CLongChanges {
 public:
  // `host` is handed to the store and the paste source for the formulas of the cells they write
  // or clear. All borrowed from the owner.
  CLongChanges(CDependencyGraph& graph, CRecalculator& recalculator, CCellChanges& cells,
               CChangeNotifier& notifier, storage::QueuingRwMutex& structureLock,
               IFormulaHost& host)
      : graph_(graph),
        recalculator_(recalculator),
        cells_(cells),
        notifier_(notifier),
        structureLock_(structureLock),
        host_(host) {}
  CLongChanges(const CLongChanges&) = delete;
  CLongChanges& operator=(const CLongChanges&) = delete;

  // The engine and the store (borrowed); once, before any request.
  void Attach(formula::CCalculationEngine* engine, storage::CMemoryHandler* memory) {
    engine_ = engine;
    memory_ = memory;
  }

  // The store's list of sheets (worker only).
  const storage::CSheetList& Sheets() const { return memory_->CellStore().Sheets(); }
  // Applies the long request with the structure lock held for writing; the changed ranges.
  // Notifications raised inside the change go to `notices`.
  RangeList ApplyLongChange(CChangeRequestNode& node, std::vector<ChangeNotice>& notices);
  // Before the causing action backs up the request: a clear first takes out the damaged blocks
  // it covers whole (as its application does), so that the backup, which cannot read their
  // records, keeps nothing of them; the undo of the clear leaves their cells empty. A block the
  // clear meets that cannot be read otherwise fails the request here, before anything changes.
  // A deletion of cells does the same with the damaged blocks it removes whole
  // (TakeOutDeletedLostBlocks). Other requests: nothing.
  void PrepareBackup(const CChangeRequestNode& node);
  // A deferred formula update of the change under way, applied at its end.
  void QueueUpdateFormula(const CellAddress& cell, std::u16string text,
                          RefPtr<formula::CFormulaRep> formula);
  // Drops the deferred updates (teardown).
  void ClearDeferred() { deferred_.clear(); }

  // ---- reference adjustment (mode 0 insert, 1 delete; for sheets also 2 move): rewrites the
  // formulas whose references or cells the change moves, deferring their new texts, and answers
  // the rewritten cells' new places. From/to -1 leave the other axis open.
  RangeList AdjustReferencesForRows(int32_t sheet, int32_t firstRow, int32_t count,
                                    int32_t fromColumn, int32_t toColumn, int mode);
  RangeList AdjustReferencesForColumns(int32_t sheet, int32_t firstColumn, int32_t count,
                                       int32_t fromRow, int32_t toRow, int mode);
  // target: the first moved sheet's new index. `rewritten`, when given, logs every formula cell
  // the change keeps but whose text it rewrites, with its text before.
  RangeList AdjustReferencesForSheets(int32_t first, int32_t count, int32_t target, int mode,
                                      RewrittenFormulas* rewritten = nullptr);

  // ---- pending cells, remembered circular cells and selections follow the change (every
  // selection but the skipped one; SelectionChanged for those that moved goes to `notices`).
  void ShiftPendingRows(int32_t sheet, int32_t firstRow, int32_t count, int32_t fromColumn,
                        int32_t toColumn, bool remove, int32_t skippedSelectionId,
                        std::vector<ChangeNotice>& notices);
  void ShiftPendingColumns(int32_t sheet, int32_t firstColumn, int32_t count, int32_t fromRow,
                           int32_t toRow, bool remove, int32_t skippedSelectionId,
                           std::vector<ChangeNotice>& notices);
  void ShiftPendingSheets(int32_t first, int32_t count, int32_t target, int mode);

 private:
  // The dispatch of ApplyLongChange, with the structure lock held for writing.
  RangeList ApplyLongChangeLocked(CChangeRequestNode& node, std::vector<ChangeNotice>& notices);
  RangeList ApplyClearCells(const RangeList& ranges, int32_t selectionId);
  // The damaged blocks the cleared ranges cover whole are taken out, and the formula cells
  // their records held are let go: those cells are lost already. A damaged block they take only
  // part of is first cut at their edges (its band split, the other blocks of the band with their
  // records): the parts inside are taken out so, the parts outside stay damaged. A block met
  // that cannot be read for the moment fails the clear first.
  void DropLostBlocks(const RangeList& cleared);
  // A deletion of cells whose ranges together remove every place of a damaged block (its place
  // in the bands): once every other block of the edited sheets and every formula cell the
  // deletion may move or rewrite has been read (XOVM, nothing changed, when one cannot be), those
  // blocks are taken out as DropLostBlocks does, and the deletion goes on as on a whole document.
  // A deletion of whole rows first cuts a damaged block it takes part of at its edges (as
  // DropLostBlocks does), takes out the parts inside, and leaves the damaged blocks and parts
  // outside its rows unread: they move up with their bands. Other requests, and deletions that
  // remove no damaged block or part whole: nothing.
  void TakeOutDeletedLostBlocks(const CChangeRequestNode& node);
  // Takes the blocks at these places out and lets go the formula cells their records held.
  void DropBlocks(const RangeList& lost);
  // The compiled formulas of the engine, by entry id, for the reads before a change.
  FormulaRepOf CompiledFormulas();
  RangeList ApplyRestoreSelection(const CRestoreSelectionRequestNode& node,
                                  std::vector<ChangeNotice>& notices);

  // ---- sheets (sheet_changes.cpp)
  // `backup` (may be null) refills the new sheets; `formulas`, a deletion's log, get their old
  // texts back at the places the insertion gives them.
  RangeList ApplySheetInsertion(int32_t first, int32_t count, IDataBackup* backup,
                                const RewrittenFormulas& formulas);
  // An action's deletion tells it the formulas on the other sheets that it rewrote.
  RangeList ApplySheetDeletion(int32_t first, int32_t count, IInternalSpreadsheetAction* action);
  RangeList ApplySheetMove(int32_t first, int32_t count, int32_t target);

  // ---- rows, columns and blocks of cells (cell_shift_changes.cpp)
  RangeList InsertRowsColumns(const CInsertCellsRequestNode& node,
                              std::vector<ChangeNotice>& notices);
  RangeList DeleteRowsColumns(const CDeleteCellsRequestNode& node,
                              std::vector<ChangeNotice>& notices);
  // Throws before anything changes when the ranges' inserts would push stored cells past the
  // last row or column.
  void CheckRoomForInserts(int32_t shiftMode, const RangeList& ranges, size_t count);
  // Reads every stored block of the ranges' sheets not read yet, before anything changes: the
  // edit then sees every record, and a block that cannot be read fails the change (XOVM) while
  // nothing has moved. With `damagedStay` a block whose stored bytes are damaged stays unread
  // (an edit that moves it only with its band).
  void ReadBlocksOfSheets(const RangeList& ranges, bool damagedStay = false);
  // Whether a deletion's ranges (in shift mode `mode`) are all whole rows.
  static bool WholeRowsOnly(const RangeList& ranges, int32_t mode);
  // A deletion's row counts resolved in place by how they came to be (EDeletedRows): counts
  // that reach beyond the last used row end there (except for the inverse of an insertion).
  // Answers, range by range, whether it deletes whole columns.
  std::vector<bool> ResolveDeletedRows(RangeList& ranges, int32_t mode, EDeletedRows how);
  // The last row of the sheet holding a value or a formula not computed yet (0 when none).
  int64_t LastRowInUse(int32_t sheet);
  // One range's lines inserted or deleted (rows: lines are rows): the formulas' references
  // follow (their rewritten cells appended to `changed`), then the pending cells and every
  // selection but the request's own.
  void FollowLineShift(bool rows, const RowColumnShift& shift, int32_t selectionId,
                       RangeList& changed, std::vector<ChangeNotice>& notices);
  // AdjustReferencesForRows (rows) or ...Columns: lines are rows and from/to columns, or the
  // other way round.
  RangeList AdjustReferencesForLines(bool rows, const RowColumnShift& shift);
  void ShiftPendingLines(bool rows, const RowColumnShift& shift, int32_t skippedSelectionId,
                         std::vector<ChangeNotice>& notices);
  // The part of the area inside the sheet's extent (none or one range).
  RangeList ClipToSheet(const CellRange& area);
  // Logs (rewritten_) a formula cell that AdjustReferencesForLines rewrites or moves; `moves`
  // gathers the new places, which take effect once the pass is over.
  void NoteRewritten(const CellAddress& cell, const std::optional<CellAddress>& moved,
                     const storage::CFormulaData& entry,
                     std::vector<std::pair<CellAddress, size_t>>& moves);

  // ---- formulas of moved cells
  // The formula of `oldCell` (an entry's cell) gets `text` at `newCell`: its links at the old
  // place go, and the text compiled in its stored form (none when that fails) is deferred.
  void ReparseFormula(storage::IFormula& entry, formula::CFormulaRep& formula,
                      const std::u16string& text, const CellAddress& oldCell,
                      const CellAddress& newCell);
  // The unchanged formula of `oldCell` moves to `newCell`: registered and linked there again.
  void MoveFormulaCell(storage::IFormula& entry, formula::CFormulaRep* formula,
                       const CellAddress& oldCell, const CellAddress& newCell);
  void ApplyDeferredFormulaUpdates(RangeList& changed);
  // The cell's formula replaced by one of a stored text, its old links and evaluation ended.
  void ReplaceWithStoredFormula(const CellAddress& cell, const std::u16string& storedText,
                                RangeList& changed);
  // Every cell of a formula entry's cell list.
  static std::vector<CellAddress> ExpandCells(const storage::IAreaSet& cells);

  // ---- paste and restore (paste_changes.cpp)
  RangeList ApplyPaste(const CPasteDataRequestNode& node);
  // An undo first finds the sheets its backup was made on, wherever they stand now (sheets
  // inserted, deleted or moved since), and restores there; XOVM, with nothing changed, when one
  // of them is gone.
  RangeList ApplyRestoreData(CRestoreDataRequestNode& node);
  // A deletion of cells' undo, once the restore is over: on a sheet where its backup keeps no
  // rows (the sheet had none stored yet, nothing used) the deletion still took its lines (row 0
  // counts as the last used row of an empty sheet, and references moved); they are inserted
  // again, last deleted first, so that cells written since move as an insertion moves them.
  void ReinsertLinesNothingKept(const CRestoreDataRequestNode& node, RangeList& restored);

  // ---- formulas a deletion rewrote, given back by its undo (rewritten_restore.cpp)
  // What a deletion of cells' undo writes, once the restore is over, at the place of one
  // formula cell that the backup does not rebuild: a formula of its log that still holds what
  // the deletion left gets its old text; any other formula what an insertion of the deleted
  // lines gives it (PlanReinsertedLines).
  struct LoggedFormulaUndo {
    CellAddress cell;  // its place once the restore is over
    std::u16string text;
  };
  // A cell of the rows a deletion's backup rebuilds that was written (or cleared) since the
  // deletion: where it stands, its place once the restore is over (where an insertion of the
  // deleted lines moves it), and what it holds (a text cell's text with it).
  struct WrittenSinceCell {
    CellAddress now;
    bool rebuilt = true;  // false: below the rows the restore rebuilds, which it leaves alone
    CellAddress place;
    storage::CellRecord record;
    std::u16string text;
  };
  // A deletion of cells' undo, before anything changes: the backup and the deleted lines of
  // its log name the places of the sheets they were made on, wherever those stand now. False,
  // with nothing changed, when one of them is gone.
  bool FollowDeletedSheets(CRestoreDataRequestNode& node);
  // Completes a deletion's log once the deletion is over: what it left at each kept cell and
  // the marks of the sheets.
  void NoteWhatDeletionLeft(RewrittenFormulas& log);
  // The deleted lines of a deletion of cells that its undo puts back, last deleted first: those
  // of the sheets where the restore puts back the rows the deletion took (a sheet it restores
  // nothing on moves no cell); `sheets`, when given, receives those sheets.
  std::vector<const DeletedLines*> LinesPutBack(const CRestoreDataRequestNode& node,
                                                std::vector<int32_t>* sheets);
  // A deletion of cells' undo, before anything changes: the cells written since the deletion in
  // the rows the restore rebuilds, whose places the restore rebuilds too.
  std::vector<WrittenSinceCell> CellsWrittenSince(const CRestoreDataRequestNode& node);
  // Once the restore is over: the cells the restore left alone emptied, then the numbers and
  // texts of every one written at its place, the places of cleared cells and of formulas (which
  // the plan writes) emptied; the cells and places are appended to `restored`.
  void PutBackWrittenSince(const std::vector<WrittenSinceCell>& cells, RangeList& restored);
  // A deletion of cells' undo: the formulas of its log unlinked where they stand, before the
  // restore, and what each gets once the restore is over.
  std::vector<LoggedFormulaUndo> UnlinkRewrittenFormulas(
      const CRestoreDataRequestNode& node, const std::vector<WrittenSinceCell>& written);
  // The rest of that plan: every formula cell the log's texts leave alone and the backup does
  // not rebuild (written since, or never touched by the deletion), and every formula written
  // since in the rows it rebuilds (`written`), gets its references and place as an insertion of
  // the deleted lines, last deleted first, gives them; those that change are unlinked where they
  // stand and appended to the plan.
  void PlanReinsertedLines(const CRestoreDataRequestNode& node,
                           const std::vector<WrittenSinceCell>& written,
                           std::vector<LoggedFormulaUndo>& plan);
  // Once the restore is over, where sheets were inserted, deleted or moved since the deletion:
  // every formula the backup put back in `rebuilt` (its texts name sheets by their numbers at the
  // deletion's time) and the plan does not write yet reads the same sheets at their places now
  // ("=#REF!" where one is gone).
  void PlanRestoredSheetNumbers(const CRestoreDataRequestNode& node, const RangeList& rebuilt,
                                std::vector<LoggedFormulaUndo>& plan);
  void ReapplyRewrittenFormulas(const std::vector<LoggedFormulaUndo>& plan, RangeList& restored);
  // A deletion of sheets' undo, once the sheets first..first + count - 1 are back: the formulas
  // of its log that still hold what the deletion left get their old texts, their sheet numbers
  // following the sheets' moves since.
  void GiveBackSheetDeletionFormulas(int32_t first, int32_t count, const RewrittenFormulas& log,
                                     RangeList& changed);
  // Before a deletion or insertion of cells: the sheets the ranges name, with their lineEdits
  // now as `before`; LineEditsAfter fills in `after` once it is over.
  std::vector<LineEditedSheet> LineEditsBefore(const RangeList& ranges);
  void LineEditsAfter(std::vector<LineEditedSheet>& sheets);
  // Before an undo of such a change: the lineEdits each of its sheets has now (0: gone). Once
  // the undo is over, ReturnLineEdits gives each sheet that stood as the change left it its
  // value from before the change.
  std::vector<uint64_t> LineEditsAtUndo(const std::vector<LineEditedSheet>& sheets);
  void ReturnLineEdits(const std::vector<LineEditedSheet>& sheets,
                       const std::vector<uint64_t>& atUndo);
  // True when the cell's formula has the stored text `text` (never for an empty text).
  bool HoldsStoredText(const CellAddress& cell, const std::u16string& text);

  // The owner's.
  CDependencyGraph& graph_;
  CRecalculator& recalculator_;
  CCellChanges& cells_;
  CChangeNotifier& notifier_;
  storage::QueuingRwMutex& structureLock_;
  IFormulaHost& host_;
  // Set once by Attach, before any request; borrowed.
  formula::CCalculationEngine* engine_ = nullptr;
  storage::CMemoryHandler* memory_ = nullptr;
  // The thread that applies requests only, no lock:
  std::vector<RefPtr<CUpdateFormulaRequestNode>> deferred_;
  // While a deletion of cells for an action runs: the formulas AdjustReferencesForLines
  // rewrites or moves, and where each stands now (index into it).
  std::vector<RewrittenFormula>* rewritten_ = nullptr;
  boost::unordered_flat_map<CellAddress, size_t, CellAddressHash> rewrittenAt_;
};

}  // namespace sheet::data_handler
