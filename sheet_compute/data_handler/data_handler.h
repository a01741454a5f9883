// CDataHandler: the engine's public face.
//
// Owns no cells. Every write becomes a change request queued on the change manager, which the
// worker applies later (the call returns NoError at once); every read goes to the memory handler
// behind the read check (data_handler_guard.h): a read is refused with LongChangeRunning while a
// structural change is queued or running, unless the caller holds a current consistency guard;
// flags bit 0 makes the read wait for consistency instead. A thread holding a guard reads with
// flags 0 at once.
//
// Writes given an action holder build the matching undoable action (actions.h), store it in the
// holder and answer ActionPending; nothing is queued until the action's Do.
//
// The operations are listed in the order of the interface's slots. Each forwards to the
// component that does its job (declared last); the components share the handler's partners.
//
// Threads: any thread may call; writes never wait for the worker (except DeleteCells with a
// holder, which resolves its ranges against the store as it stands). A guard must be released
// on the thread that took it.
#pragma once

#include <cstdint>
#include <string>

#include "data_handler/cell_contents.h"
#include "data_handler/changes/change_manager.h"
#include "data_handler/changes/engine_parts.h"
#include "data_handler/client_objects.h"
#include "data_handler/data_handler_actions.h"
#include "data_handler/data_handler_attributes.h"
#include "data_handler/data_handler_clipboard.h"
#include "data_handler/data_handler_component.h"
#include "data_handler/data_handler_document.h"
#include "data_handler/data_handler_edits.h"
#include "data_handler/data_handler_guard.h"
#include "data_handler/data_handler_interface.h"
#include "data_handler/data_handler_objects.h"
#include "data_handler/data_handler_storage.h"
#include "data_handler/data_handler_values.h"
#include "data_handler/handle_target.h"
#include "data_handler/paste/paste_sources.h"
#include "data_handler/paste/selected_data_view.h"
#include "platform/variant.h"

namespace sheet::data_handler {

class CDataHandler final : public base::CReferenceCountImpl<IHandleTarget> {
 public:
  CDataHandler();
  ~CDataHandler() override;

  // Stores one counted reference to each partner; called once before any other operation.
  void Initialize(RefPtr<formula::CCalculationEngine> engine,
                  RefPtr<storage::CMemoryHandler> memory, RefPtr<CChangeManager> manager);
  RefPtr<CChangeManager> GetChangeManager() const override { return partners_.manager; }
  RefPtr<storage::CMemoryHandler> GetMemoryHandler() const override { return partners_.memory; }
  RefPtr<formula::CCalculationEngine> GetCalculationEngine() const override {
    return partners_.engine;
  }

  // ---- slots 4 to 8: storage and journal (storage_, actions_), with a backing storage set on
  // the memory handler (NoTarget without one). Each waits for the queued changes and holds the
  // worker off while it runs; called by the host while nothing else uses the engine.
  // Load replaces the document by the stored one and compiles its formulas again;
  // InvalidArgument when the storage does not load (the document is then empty).
  //
  // What the host still holds of the replaced document is detached at the load, and never
  // touches the loaded one: before the old stores go, every data backup and selection backup
  // (of undoable actions, of the clipboard, of selected-data views) gives back all it held, and
  // from then on holds nothing of the memory handler. So an action built before the load answers
  // NoTarget to Do and Undo and queues nothing, the clipboard pastes nothing (PasteCells answers
  // NoTarget and empties it), a view keeps showing its snapshot's values and texts (formulas are
  // not shown any more) and PasteDataObject of it answers NoTarget; releasing any of them
  // afterwards changes nothing. A replay of the journal is such a load too.
  EErrorValue Load() { return storage_.Load(); }
  // A full write to the storage's pending state; InvalidArgument when a write failed.
  EErrorValue Save(int32_t unused) { return storage_.Save(unused); }
  // Makes the last full write's positions the stored ones (or drops them); InvalidArgument for a
  // commit with no full write finished since the last SaveChanges.
  EErrorValue SaveChanges(bool commit) { return storage_.SaveChanges(commit); }
  // Ends the storage update that the host began.
  EErrorValue ResetStorage() { return storage_.ResetStorage(); }
  // Reloads the stored content (a load, with all it detaches) and queues again the changes of
  // the stored journal (the committed records of actions built with this storage) onto it. The
  // whole journal is read and decoded before anything changes: a damaged journal is refused with
  // InvalidArgument (and the reason) and the document stays as it was; one whose operands do not
  // fit the reloaded content is refused the same way with that content loaded and nothing
  // queued; a content that does not load answers as Load does. Moves of sheets and cells, pastes
  // and selection and snapshot records are left out. NoError once queued; the reload drops
  // every journal record listed or queued before it.
  EErrorValue ReplayActionJournal(std::string* reason = nullptr) {
    return actions_.ReplayActionJournal(reason);
  }

  // ---- slots 9 to 29: values and formulas (values_)
  EErrorValue SetValue(int32_t flags, const CellAddress* cell, const platform::VARIANT& value,
                       ActionHolder* action) override {
    return values_.SetValue(flags, cell, value, action);
  }
  EErrorValue SetNumberKind(int32_t flags, const CellAddress* cell, double value, uint32_t kind,
                            ActionHolder* action) override {
    return values_.SetNumberKind(flags, cell, value, kind, action);
  }
  EErrorValue SetNumber(int32_t flags, const CellAddress* cell, double value,
                        ActionHolder* action) override {
    return values_.SetNumber(flags, cell, value, action);
  }
  EErrorValue SetInteger(int32_t flags, const CellAddress* cell, int32_t value,
                         ActionHolder* action) override {
    return values_.SetInteger(flags, cell, value, action);
  }
  EErrorValue SetInteger64(int32_t flags, const CellAddress* cell, int64_t value,
                           ActionHolder* action) override {
    return values_.SetInteger64(flags, cell, value, action);
  }
  EErrorValue SetString(int32_t flags, const CellAddress* cell, const std::u16string& text,
                        ActionHolder* action) override {
    return values_.SetString(flags, cell, text, action);
  }
  EErrorValue SetFormula(int32_t flags, const CellAddress* cell, const std::u16string& formula,
                         ActionHolder* action) override {
    return values_.SetFormula(flags, cell, formula, action);
  }
  // Compiled on the calling thread as the worker would compile it for the cell; the worker takes
  // it when its sheet names still name the same sheets. Never throws: null when it cannot.
  RefPtr<IPreparedFormula> PrepareFormula(const CellAddress& cell,
                                          const std::u16string& formula) override {
    return values_.PrepareFormula(cell, formula);
  }
  RefPtr<IPreparedFormula> PrepareFormulaLike(const CellAddress& cell,
                                              const std::u16string& formula,
                                              IPreparedFormula* like) override {
    return values_.PrepareFormulaLike(cell, formula, like);
  }
  EErrorValue SetPreparedFormula(int32_t flags, const CellAddress* cell,
                                 const std::u16string& formula, IPreparedFormula* prepared,
                                 ActionHolder* action) override {
    return values_.SetPreparedFormula(flags, cell, formula, prepared, action);
  }
  EErrorValue GetValue(int32_t flags, const CellAddress* cell, platform::VARIANT* value) override {
    return values_.GetValue(flags, cell, value);
  }
  // Kind, value, formula text and the attributes whose area holds the cell; EmptyCell without
  // a value. An error cell reports kind 1 with its error text.
  EErrorValue GetCellContents(int32_t flags, const CellAddress* cell,
                              CellContents* contents) override {
    return values_.GetCellContents(flags, cell, contents);
  }
  EErrorValue GetValueType(int32_t flags, const CellAddress* cell, int32_t* kind) override {
    return values_.GetValueType(flags, cell, kind);
  }
  EErrorValue GetNumberAndKind(int32_t flags, const CellAddress* cell, int32_t* kind,
                               double* value) override {
    return values_.GetNumberAndKind(flags, cell, kind, value);
  }
  EErrorValue GetNumber(int32_t flags, const CellAddress* cell, double* value) override {
    return values_.GetNumber(flags, cell, value);
  }
  EErrorValue GetInteger(int32_t flags, const CellAddress* cell, int32_t* value) override {
    return values_.GetInteger(flags, cell, value);
  }
  EErrorValue GetInteger64(int32_t flags, const CellAddress* cell, int64_t* value) override {
    return values_.GetInteger64(flags, cell, value);
  }
  EErrorValue GetText(int32_t flags, const CellAddress* cell, std::u16string* text) override {
    return values_.GetText(flags, cell, text);
  }
  EErrorValue GetFormula(int32_t flags, const CellAddress* cell, std::u16string* text) override {
    return values_.GetFormula(flags, cell, text);
  }
  // The cell's format code: its "CellFormat" attribute, else "General". Takes no guard.
  EErrorValue GetCellFormat(int32_t flags, const CellAddress* cell, std::u16string* text) {
    return values_.GetCellFormat(flags, cell, text);
  }
  // The cell's value as its format code shows it (a text cell's text, empty without a value).
  // With flags bit 0 the read waits for consistency; without it no read check is made, so the
  // caller holds a guard or reads on the worker.
  EErrorValue GetFormattedText(int32_t flags, const CellAddress* cell, std::u16string* text) {
    return values_.GetFormattedText(flags, cell, text);
  }
  EErrorValue IsEmpty(int32_t flags, const CellAddress* cell, bool* empty) override {
    return values_.IsEmpty(flags, cell, empty);
  }
  EErrorValue HasFormula(int32_t flags, const CellAddress* cell, bool* hasFormula) override {
    return values_.HasFormula(flags, cell, hasFormula);
  }
  // One read check and one cell-record read for everything the output shows of the cell.
  EErrorValue ReadCellOutput(int32_t flags, const CellAddress& cell, CellOutput& out) override {
    return values_.ReadCellOutput(flags, cell, out);
  }
  // Compiles the text for {0, 0, 0} and answers the compile status; nothing is stored.
  EErrorValue CheckFormula(int32_t flags, const std::u16string& formula) {
    return values_.CheckFormula(flags, formula);
  }

  // ---- slot 30 and the queue's places (data_handler.cpp)
  RefPtr<IConsistentAccessGuard> GetConsistentAccessGuard() override;
  // Takes a consistency guard and releases it.
  void WaitForQueuedChanges() override;
  void HoldRecalculation(bool hold) override;
  RefPtr<IRecalculationPoint> QueueRecalculationPoint(std::int32_t firstSheetToCome) override;
  void WaitForRecalculationPoint(IRecalculationPoint* point) override;

  // ---- slots 31 to 37: selections, cell handles and iterators (objects_)
  EErrorValue CreateSelection(int32_t flags, RefPtr<ISelection>* selection) {
    return objects_.CreateSelection(flags, selection);
  }
  EErrorValue CloneSelection(int32_t flags, ISelection* source, RefPtr<ISelection>* selection) {
    return objects_.CloneSelection(flags, source, selection);
  }
  EErrorValue GetSelectionCount(int32_t flags, int32_t* count) {
    return objects_.GetSelectionCount(flags, count);
  }
  EErrorValue GetSelection(int32_t flags, int32_t index, RefPtr<ISelection>* selection) {
    return objects_.GetSelection(flags, index, selection);
  }
  EErrorValue GetCell(int32_t flags, const CellAddress* cell, RefPtr<ICell>* out) override {
    return objects_.GetCell(flags, cell, out);
  }
  EErrorValue CreateRangeIterator(int32_t flags, const CellRange* range,
                                  RefPtr<ICellIterator>* out) {
    return objects_.CreateRangeIterator(flags, range, out);
  }
  EErrorValue CreateSelectionIterator(int32_t flags, ISelection* selection,
                                      RefPtr<ICellIterator>* out) {
    return objects_.CreateSelectionIterator(flags, selection, out);
  }
  // The reads behind a selection handle's GetFlags and GetRange.
  EErrorValue GetSelectionFlags(int32_t flags, int32_t selectionId,
                                int32_t* selectionFlags) override {
    return objects_.GetSelectionFlags(flags, selectionId, selectionFlags);
  }
  EErrorValue GetSelectionRanges(int32_t flags, int32_t selectionId, RangeList* ranges) override {
    return objects_.GetSelectionRanges(flags, selectionId, ranges);
  }

  // ---- slots 38 to 46: structural cell edits and the snapshot (edits_)
  EErrorValue InsertCells(int32_t flags, int32_t shiftMode, const CellRange& range,
                          ActionHolder* action) {
    return edits_.InsertCells(flags, shiftMode, range, action);
  }
  EErrorValue InsertCellsInSelection(int32_t flags, int32_t shiftMode, int32_t selectionId,
                                     ActionHolder* action) {
    return edits_.InsertCellsInSelection(flags, shiftMode, selectionId, action);
  }
  EErrorValue DeleteCells(int32_t flags, int32_t shiftMode, const CellRange& range,
                          ActionHolder* action) {
    return edits_.DeleteCells(flags, shiftMode, range, action);
  }
  EErrorValue DeleteCellsInSelection(int32_t flags, int32_t shiftMode, int32_t selectionId,
                                     ActionHolder* action) {
    return edits_.DeleteCellsInSelection(flags, shiftMode, selectionId, action);
  }
  EErrorValue MoveCells(int32_t flags, int32_t shiftMode, const CellRange& range,
                        const CellAddress& target, ActionHolder* action) {
    return edits_.MoveCells(flags, shiftMode, range, target, action);
  }
  EErrorValue MoveCellsInSelection(int32_t flags, int32_t shiftMode, int32_t selectionId,
                                   const CellAddress& target, ActionHolder* action) {
    return edits_.MoveCellsInSelection(flags, shiftMode, selectionId, target, action);
  }
  EErrorValue ClearCells(int32_t flags, const CellRange& range, ActionHolder* action) {
    return edits_.ClearCells(flags, range, action);
  }
  EErrorValue ClearCellsInSelection(int32_t flags, int32_t selectionId, ActionHolder* action) {
    return edits_.ClearCellsInSelection(flags, selectionId, action);
  }
  EErrorValue TakeSnapShot(int32_t flags, const CellRange& range, ActionHolder* action) {
    return edits_.TakeSnapShot(flags, range, action);
  }

  // ---- slots 47 to 50: copy and paste (clipboard_)
  EErrorValue CopyCells(int32_t flags, const CellRange& range) {
    return clipboard_.CopyCells(flags, range);
  }
  EErrorValue CopyCellsInSelection(int32_t flags, int32_t selectionId) {
    return clipboard_.CopyCellsInSelection(flags, selectionId);
  }
  EErrorValue PasteCells(int32_t flags, const CellAddress& target, ActionHolder* action) {
    return clipboard_.PasteCells(flags, target, action);
  }
  EErrorValue PasteDataObject(int32_t flags, const CellAddress& target, IOVMSpreadsheetData* source,
                              ActionHolder* action) {
    return clipboard_.PasteDataObject(flags, target, source, action);
  }

  // ---- slots 51 to 68: named attributes (attributes_)
  EErrorValue GetAttribute(int32_t flags, const std::u16string& name,
                           RefPtr<storage::CAttributeValue>* value) {
    return attributes_.GetAttribute(flags, name, value);
  }
  EErrorValue GetCellAttribute(int32_t flags, const CellAddress* cell, const std::u16string& name,
                               RefPtr<storage::CAttributeValue>* value) {
    return attributes_.GetCellAttribute(flags, cell, name, value);
  }
  EErrorValue GetDocumentAttributes(int32_t flags, AttributeList* out) {
    return attributes_.GetDocumentAttributes(flags, out);
  }
  EErrorValue GetCellAttributes(int32_t flags, const CellAddress* cell, AttributeList* out) {
    return attributes_.GetCellAttributes(flags, cell, out);
  }
  EErrorValue GetAttributesInRange(int32_t flags, const CellRange* range, AttributeList* out) {
    return attributes_.GetAttributesInRange(flags, range, out);
  }
  EErrorValue GetAttributesInSelection(int32_t flags, ISelection* selection, AttributeList* out) {
    return attributes_.GetAttributesInSelection(flags, selection, out);
  }
  EErrorValue AddDocumentAttributeData(int32_t flags, const std::u16string& name, int32_t size,
                                       const void* bytes, ActionHolder* action) {
    return attributes_.AddDocumentAttributeData(flags, name, size, bytes, action);
  }
  EErrorValue AddDocumentAttributeText(int32_t flags, const std::u16string& name,
                                       const std::u16string& text, ActionHolder* action) {
    return attributes_.AddDocumentAttributeText(flags, name, text, action);
  }
  EErrorValue AddRangeAttributeData(int32_t flags, const CellRange* range,
                                    const std::u16string& name, int32_t size, const void* bytes,
                                    ActionHolder* action) {
    return attributes_.AddRangeAttributeData(flags, range, name, size, bytes, action);
  }
  EErrorValue AddRangeAttributeText(int32_t flags, const CellRange* range,
                                    const std::u16string& name, const std::u16string& text,
                                    ActionHolder* action) {
    return attributes_.AddRangeAttributeText(flags, range, name, text, action);
  }
  EErrorValue AddSelectionAttributeData(int32_t flags, ISelection* selection,
                                        const std::u16string& name, int32_t size, const void* bytes,
                                        ActionHolder* action) {
    return attributes_.AddSelectionAttributeData(flags, selection, name, size, bytes, action);
  }
  EErrorValue AddSelectionAttributeText(int32_t flags, ISelection* selection,
                                        const std::u16string& name, const std::u16string& text,
                                        ActionHolder* action) {
    return attributes_.AddSelectionAttributeText(flags, selection, name, text, action);
  }
  EErrorValue AddCellAttributeData(int32_t flags, const CellAddress* cell,
                                   const std::u16string& name, int32_t size, const void* bytes,
                                   ActionHolder* action) {
    return attributes_.AddCellAttributeData(flags, cell, name, size, bytes, action);
  }
  EErrorValue AddCellAttributeText(int32_t flags, const CellAddress* cell,
                                   const std::u16string& name, const std::u16string& text,
                                   ActionHolder* action) {
    return attributes_.AddCellAttributeText(flags, cell, name, text, action);
  }
  EErrorValue RemoveDocumentAttribute(int32_t flags, const std::u16string& name,
                                      ActionHolder* action) {
    return attributes_.RemoveDocumentAttribute(flags, name, action);
  }
  EErrorValue RemoveRangeAttribute(int32_t flags, const CellRange* range,
                                   const std::u16string& name, ActionHolder* action) {
    return attributes_.RemoveRangeAttribute(flags, range, name, action);
  }
  EErrorValue RemoveSelectionAttribute(int32_t flags, ISelection* selection,
                                       const std::u16string& name, ActionHolder* action) {
    return attributes_.RemoveSelectionAttribute(flags, selection, name, action);
  }
  EErrorValue RemoveCellAttribute(int32_t flags, const CellAddress* cell,
                                  const std::u16string& name, ActionHolder* action) {
    return attributes_.RemoveCellAttribute(flags, cell, name, action);
  }

  // ---- slots 69 to 86: row properties, sheets, document flags, the function catalogue, used
  // extents and the change manager's state (document_). The row-property writes go straight to
  // the store, with the worker held off.
  EErrorValue DefineRowProperty(int32_t flags, int32_t sheet, int32_t kind, int32_t size) {
    return document_.DefineRowProperty(flags, sheet, kind, size);
  }
  EErrorValue SetRowProperty(int32_t flags, CellAddress key, const void* bytes) {
    return document_.SetRowProperty(flags, key, bytes);
  }
  EErrorValue GetRowProperty(int32_t flags, CellAddress key, void* buffer) {
    return document_.GetRowProperty(flags, key, buffer);
  }
  EErrorValue GetSheetCount(int32_t flags, int32_t* count) {
    return document_.GetSheetCount(flags, count);
  }
  EErrorValue GetSheetName(int32_t flags, int32_t sheet, std::u16string* name) override {
    return document_.GetSheetName(flags, sheet, name);
  }
  EErrorValue GetSheetIndex(int32_t flags, const std::u16string& name, int32_t* sheet) override {
    return document_.GetSheetIndex(flags, name, sheet);
  }
  EErrorValue SetSheetName(int32_t flags, int32_t sheet, const std::u16string& name,
                           ActionHolder* action) override {
    return document_.SetSheetName(flags, sheet, name, action);
  }
  EErrorValue InsertSheets(int32_t flags, int32_t position, int32_t count,
                           ActionHolder* action) override {
    return document_.InsertSheets(flags, position, count, action);
  }
  EErrorValue DeleteSheets(int32_t flags, int32_t first, int32_t count, ActionHolder* action) {
    return document_.DeleteSheets(flags, first, count, action);
  }
  EErrorValue MoveSheets(int32_t flags, int32_t first, int32_t count, int32_t target,
                         ActionHolder* action) {
    return document_.MoveSheets(flags, first, count, target, action);
  }
  EErrorValue GetFlag(int32_t flags, int32_t bit, bool* value) {
    return document_.GetFlag(flags, bit, value);
  }
  EErrorValue SetFlag(int32_t flags, int32_t bit, bool value, ActionHolder* action) {
    return document_.SetFlag(flags, bit, value, action);
  }
  EErrorValue GetFunctionCatalog(std::u16string* xml) { return document_.GetFunctionCatalog(xml); }
  EErrorValue GetLastUsedRow(int32_t* row, int32_t sheet, int32_t firstColumn, int32_t lastColumn) {
    return document_.GetLastUsedRow(row, sheet, firstColumn, lastColumn);
  }
  EErrorValue GetLastUsedColumn(int32_t* column, int32_t sheet, int32_t firstRow, int32_t lastRow) {
    return document_.GetLastUsedColumn(column, sheet, firstRow, lastRow);
  }
  EErrorValue IsCellPending(const CellAddress* cell, bool* pending) {
    return document_.IsCellPending(cell, pending);
  }
  EErrorValue IsBusy(bool* busy) { return document_.IsBusy(busy); }
  EErrorValue SetChangeCallback(ChangeCallback callback) {
    return document_.SetChangeCallback(std::move(callback));
  }

  // ---- slots 87 and 88: the modified flag (storage_)
  EErrorValue IsModified(bool* modified) { return storage_.IsModified(modified); }
  EErrorValue SetModified(bool modified) { return storage_.SetModified(modified); }

  // ---- slot 89: the selected-data view (objects_)
  // Waits for consistency; throws XOVM when it cannot be had. Returns the view with one
  // reference for the caller.
  EErrorValue CreateSelectedDataObject(int32_t flags, const CellRange* range,
                                       RefPtr<IOVMSpreadsheetData>* out, bool showFormulas) {
    return objects_.CreateSelectedDataObject(flags, range, out, showFormulas);
  }

  // ---- for undoable actions (actions_)
  // A backup of the ranges for an undo (deletion: made just before those ranges are deleted);
  // on the worker or under a consistency guard only.
  RefPtr<IDataBackup> CreateDataBackup(const RangeList& ranges, bool deletion) {
    return actions_.CreateDataBackup(ranges, deletion);
  }

 private:
  DataHandlerPartners partners_;
  // One component per job; each reaches the partners above.
  CDataHandlerStorage storage_;
  CDataHandlerActions actions_;
  CDataHandlerValues values_;
  CDataHandlerObjects objects_;
  CDataHandlerEdits edits_;
  CDataHandlerClipboard clipboard_;  // the clipboard: ranges and data of the last copy
  CDataHandlerAttributes attributes_;
  CDataHandlerDocument document_;
};

}  // namespace sheet::data_handler
