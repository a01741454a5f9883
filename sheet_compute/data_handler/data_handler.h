// CDataHandler: the engine's public face.
//
// Owns no cells. Every write becomes a change request queued on the change manager, which the
// worker applies later (the call returns NoError at once); every read goes to the memory handler
// behind the read check: a read is refused with LongChangeRunning while a structural change is
// queued or running, unless the caller holds a current consistency guard; flags bit 0 makes the
// read wait for consistency instead. A thread holding a guard reads with flags 0 at once.
//
// Writes given an action holder build the matching undoable action (actions.h), store it in the
// holder and answer ActionPending; nothing is queued until the action's Do.
//
// Threads: any thread may call; writes never wait for the worker (except DeleteCells with a
// holder, which resolves its ranges against the store as it stands). A guard must be released
// on the thread that took it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "data_handler/cell_contents.h"
#include "data_handler/change_manager.h"
#include "data_handler/client_objects.h"
#include "data_handler/data_handler_interface.h"
#include "data_handler/paste_sources.h"
#include "data_handler/selected_data_view.h"
#include "platform/variant.h"

namespace sheet::data_handler {

// The guard of slot 30 and of every guarded read: while it holds a current marker, the state
// it reads stays fixed.
class CConsistentAccessGuard final
    : public base::CReferenceCountImpl<data_handler::IConsistentAccessGuard> {
 public:
  // Asks the manager for a marker with the flags (bit 0: wait); blocks as the manager decides.
  CConsistentAccessGuard(int32_t flags, RefPtr<CChangeManager> manager);
  ~CConsistentAccessGuard() override;

  bool HasToken() const { return token_ != nullptr; }
  bool IsCurrent() const { return manager_->IsGuardCurrent(token_.get()); }

 private:
  int32_t flags_;
  RefPtr<CChangeManager> manager_;
  RefPtr<CConsistencyRequestNode> token_;
};

class CDataHandler final : public base::CReferenceCountImpl<data_handler::IDataHandler> {
 public:
  CDataHandler() = default;
  ~CDataHandler() override;

  // Stores one counted reference to each partner; called once before any other operation.
  void Initialize(RefPtr<formula::CCalculationEngine> engine,
                  RefPtr<storage::CMemoryHandler> memory, RefPtr<CChangeManager> manager);
  RefPtr<CChangeManager> GetChangeManager() const { return manager_; }
  RefPtr<storage::CMemoryHandler> GetMemoryHandler() const { return memory_; }
  RefPtr<formula::CCalculationEngine> GetCalculationEngine() const { return engine_; }

  // ---- values and formulas
  EErrorValue SetValue(int32_t flags, const CellAddress* cell, const platform::VARIANT& value,
                       ActionHolder* action) override;
  EErrorValue SetNumberKind(int32_t flags, const CellAddress* cell, double value, uint32_t kind,
                            ActionHolder* action);
  EErrorValue SetNumber(int32_t flags, const CellAddress* cell, double value,
                        ActionHolder* action) override;
  EErrorValue SetInteger(int32_t flags, const CellAddress* cell, int32_t value,
                         ActionHolder* action);
  EErrorValue SetInteger64(int32_t flags, const CellAddress* cell, int64_t value,
                           ActionHolder* action);
  EErrorValue SetString(int32_t flags, const CellAddress* cell, const std::u16string& text,
                        ActionHolder* action) override;
  EErrorValue SetFormula(int32_t flags, const CellAddress* cell, const std::u16string& formula,
                         ActionHolder* action) override;
  // Compiled on the calling thread as the worker would compile it for the cell; the worker takes
  // it when its sheet names still name the same sheets. Never throws: null when it cannot.
  RefPtr<data_handler::IPreparedFormula> PrepareFormula(const CellAddress& cell,
                                                        const std::u16string& formula) override;
  RefPtr<data_handler::IPreparedFormula> PrepareFormulaLike(
      const CellAddress& cell, const std::u16string& formula,
      data_handler::IPreparedFormula* like) override;
  EErrorValue SetPreparedFormula(int32_t flags, const CellAddress* cell,
                                 const std::u16string& formula,
                                 data_handler::IPreparedFormula* prepared,
                                 ActionHolder* action) override;
  // Takes a consistency guard and releases it.
  void WaitForQueuedChanges() override;
  void HoldRecalculation(bool hold) override;
  RefPtr<data_handler::IRecalculationPoint> QueueRecalculationPoint() override;
  void WaitForRecalculationPoint(data_handler::IRecalculationPoint* point) override;

  EErrorValue GetValue(int32_t flags, const CellAddress* cell, platform::VARIANT* value);
  EErrorValue GetValueType(int32_t flags, const CellAddress* cell, int32_t* kind) override;
  EErrorValue GetNumberAndKind(int32_t flags, const CellAddress* cell, int32_t* kind,
                               double* value);
  EErrorValue GetNumber(int32_t flags, const CellAddress* cell, double* value) override;
  EErrorValue GetInteger(int32_t flags, const CellAddress* cell, int32_t* value) override;
  EErrorValue GetInteger64(int32_t flags, const CellAddress* cell, int64_t* value) override;
  EErrorValue GetText(int32_t flags, const CellAddress* cell, std::u16string* text) override;
  EErrorValue GetFormula(int32_t flags, const CellAddress* cell, std::u16string* text) override;
  EErrorValue IsEmpty(int32_t flags, const CellAddress* cell, bool* empty) override;
  EErrorValue HasFormula(int32_t flags, const CellAddress* cell, bool* hasFormula) override;
  // The cell's format code: its "CellFormat" attribute, else "General". Takes no guard.
  EErrorValue GetCellFormat(int32_t flags, const CellAddress* cell, std::u16string* text);
  // The cell's value as its format code shows it (a text cell's text, empty without a value).
  // With flags bit 0 the read waits for consistency; without it no read check is made, so the
  // caller holds a guard or reads on the worker.
  EErrorValue GetFormattedText(int32_t flags, const CellAddress* cell, std::u16string* text);
  // One read check and one cell-record read for everything the output shows of the cell.
  EErrorValue ReadCellOutput(int32_t flags, const CellAddress& cell,
                             data_handler::CellOutput& out) override;
  // Compiles the text for {0, 0, 0} and answers the compile status; nothing is stored.
  EErrorValue CheckFormula(int32_t flags, const std::u16string& formula);
  RefPtr<data_handler::IConsistentAccessGuard> GetConsistentAccessGuard() override;

  // ---- sheets
  EErrorValue GetSheetCount(int32_t flags, int32_t* count);
  EErrorValue GetSheetName(int32_t flags, int32_t sheet, std::u16string* name) override;
  EErrorValue GetSheetIndex(int32_t flags, const std::u16string& name, int32_t* sheet) override;
  EErrorValue SetSheetName(int32_t flags, int32_t sheet, const std::u16string& name,
                           ActionHolder* action) override;
  EErrorValue InsertSheets(int32_t flags, int32_t position, int32_t count,
                           ActionHolder* action) override;
  EErrorValue DeleteSheets(int32_t flags, int32_t first, int32_t count, ActionHolder* action);

  // ---- structural cell edits (data_handler_edits.cpp). Each queues its change and returns
  // NoError; an impossible edit fails when applied (ChangeFailed). Shift mode 1: the following
  // cells move down (up), 0: right (left). A selection form takes the selection's ranges when
  // the change is applied and answers NoTarget for an id without a selection. With a holder,
  // DeleteCells waits for the queued changes to resolve its range (LongChangeRunning when the
  // worker has stopped).
  EErrorValue InsertCells(int32_t flags, int32_t shiftMode, const CellRange& range,
                          ActionHolder* action);
  EErrorValue InsertCellsInSelection(int32_t flags, int32_t shiftMode, int32_t selectionId,
                                     ActionHolder* action);
  EErrorValue DeleteCells(int32_t flags, int32_t shiftMode, const CellRange& range,
                          ActionHolder* action);
  EErrorValue DeleteCellsInSelection(int32_t flags, int32_t shiftMode, int32_t selectionId,
                                     ActionHolder* action);
  EErrorValue MoveCells(int32_t flags, int32_t shiftMode, const CellRange& range,
                        const CellAddress& target, ActionHolder* action);
  EErrorValue MoveCellsInSelection(int32_t flags, int32_t shiftMode, int32_t selectionId,
                                   const CellAddress& target, ActionHolder* action);
  EErrorValue ClearCells(int32_t flags, const CellRange& range, ActionHolder* action);
  EErrorValue ClearCellsInSelection(int32_t flags, int32_t selectionId, ActionHolder* action);
  // Exists only as an action: InvalidArgument without a holder. The action's request changes
  // nothing; its backup keeps the range's cells as the worker finds them, for its undo.
  EErrorValue TakeSnapShot(int32_t flags, const CellRange& range, ActionHolder* action);
  EErrorValue MoveSheets(int32_t flags, int32_t first, int32_t count, int32_t target,
                         ActionHolder* action);

  // ---- copy and paste (data_handler_clipboard.cpp). The copies are made under a consistency
  // guard of their own (they wait for the queued changes) unless the caller holds one or is the
  // worker; LongChangeRunning when the read check refuses or the worker has stopped.
  // The clipboard keeps the ranges (counts resolved) and a backup of their cells; a later
  // PasteCells queues a paste of it at the target (nothing when nothing was copied).
  EErrorValue CopyCells(int32_t flags, const CellRange& range);
  EErrorValue CopyCellsInSelection(int32_t flags, int32_t selectionId);
  EErrorValue PasteCells(int32_t flags, const CellAddress& target, ActionHolder* action);
  // Queues a paste of the object's data with its source range; NoTarget for a null object.
  EErrorValue PasteDataObject(int32_t flags, const CellAddress& target, IPasteDataObject* source,
                              ActionHolder* action);
  // A self-contained copy of the range's cells that any engine's PasteDataObject takes.
  EErrorValue CreateCopiedCells(int32_t flags, const CellRange& range,
                                RefPtr<IPasteDataObject>* out);
  // A backup of the ranges for an undo (deletion: made just before those ranges are deleted);
  // on the worker or under a consistency guard only.
  RefPtr<IDataBackup> CreateDataBackup(const RangeList& ranges, bool deletion);
  // IMemoryHandler::ResolveRanges once the queued changes are applied (a guard of its own unless
  // the caller holds one or is the worker); LongChangeRunning when the worker has stopped.
  EErrorValue ResolveRangesHeldOff(const RangeList& ranges, RangeList* resolved);

  // ---- selections, cell handles, iterators and the selected-data view
  // (data_handler_objects.cpp). Selection forms answer NoTarget for a null selection (or one
  // made by another kind of object). A selection handle names its selection by id; writes
  // through it are queued like every write.
  EErrorValue CreateSelection(int32_t flags, RefPtr<ISelection>* selection);
  // A new selection with the source's ranges and flags (never the source itself).
  EErrorValue CloneSelection(int32_t flags, ISelection* source, RefPtr<ISelection>* selection);
  EErrorValue GetSelectionCount(int32_t flags, int32_t* count);
  // InvalidArgument for an index outside 0..count-1 or a removed selection.
  EErrorValue GetSelection(int32_t flags, int32_t index, RefPtr<ISelection>* selection);
  EErrorValue GetCell(int32_t flags, const CellAddress* cell, RefPtr<ICell>* out);
  // The iterators resolve open extents (to the sheet's allocated size) when they are made.
  EErrorValue CreateRangeIterator(int32_t flags, const CellRange* range,
                                  RefPtr<ICellIterator>* out);
  EErrorValue CreateSelectionIterator(int32_t flags, ISelection* selection,
                                      RefPtr<ICellIterator>* out);
  // Reads of one selection entry, behind the read check; NoTarget when there is no entry.
  EErrorValue GetSelectionFlags(int32_t flags, int32_t selectionId, int32_t* selectionFlags);
  EErrorValue GetSelectionRanges(int32_t flags, int32_t selectionId, RangeList* ranges);
  // Kind, value, formula text and the attributes whose area holds the cell; EmptyCell without
  // a value. An error cell reports kind 1 with its error text.
  EErrorValue GetCellContents(int32_t flags, const CellAddress* cell, CellContents* contents);
  // Waits for consistency; throws XOVM when it cannot be had. Returns the view with one
  // reference for the caller.
  EErrorValue CreateSelectedDataObject(int32_t flags, const CellRange* range,
                                       RefPtr<IOVMSpreadsheetData>* out, bool showFormulas);

  // ---- named attributes (data_handler_attributes.cpp). Lookups without a match: EmptyCell.
  EErrorValue GetAttribute(int32_t flags, const std::u16string& name,
                           RefPtr<storage::CAttributeValue>* value);
  EErrorValue GetCellAttribute(int32_t flags, const CellAddress* cell, const std::u16string& name,
                               RefPtr<storage::CAttributeValue>* value);
  EErrorValue GetDocumentAttributes(int32_t flags, AttributeList* out);
  EErrorValue GetCellAttributes(int32_t flags, const CellAddress* cell, AttributeList* out);
  EErrorValue GetAttributesInRange(int32_t flags, const CellRange* range, AttributeList* out);
  EErrorValue GetAttributesInSelection(int32_t flags, ISelection* selection, AttributeList* out);
  EErrorValue AddDocumentAttributeData(int32_t flags, const std::u16string& name, int32_t size,
                                       const void* bytes, ActionHolder* action);
  EErrorValue AddDocumentAttributeText(int32_t flags, const std::u16string& name,
                                       const std::u16string& text, ActionHolder* action);
  EErrorValue AddRangeAttributeData(int32_t flags, const CellRange* range,
                                    const std::u16string& name, int32_t size, const void* bytes,
                                    ActionHolder* action);
  EErrorValue AddRangeAttributeText(int32_t flags, const CellRange* range,
                                    const std::u16string& name, const std::u16string& text,
                                    ActionHolder* action);
  EErrorValue AddSelectionAttributeData(int32_t flags, ISelection* selection,
                                        const std::u16string& name, int32_t size, const void* bytes,
                                        ActionHolder* action);
  EErrorValue AddSelectionAttributeText(int32_t flags, ISelection* selection,
                                        const std::u16string& name, const std::u16string& text,
                                        ActionHolder* action);
  EErrorValue AddCellAttributeData(int32_t flags, const CellAddress* cell,
                                   const std::u16string& name, int32_t size, const void* bytes,
                                   ActionHolder* action);
  EErrorValue AddCellAttributeText(int32_t flags, const CellAddress* cell,
                                   const std::u16string& name, const std::u16string& text,
                                   ActionHolder* action);
  EErrorValue RemoveDocumentAttribute(int32_t flags, const std::u16string& name,
                                      ActionHolder* action);
  EErrorValue RemoveRangeAttribute(int32_t flags, const CellRange* range,
                                   const std::u16string& name, ActionHolder* action);
  EErrorValue RemoveSelectionAttribute(int32_t flags, ISelection* selection,
                                       const std::u16string& name, ActionHolder* action);
  EErrorValue RemoveCellAttribute(int32_t flags, const CellAddress* cell,
                                  const std::u16string& name, ActionHolder* action);

  // ---- row properties and the function catalogue (data_handler_document.cpp). The row
  // property writes go straight to the store, with the worker held off.
  EErrorValue DefineRowProperty(int32_t flags, int32_t sheet, int32_t kind, int32_t size);
  EErrorValue SetRowProperty(int32_t flags, CellAddress key, const void* bytes);
  EErrorValue GetRowProperty(int32_t flags, CellAddress key, void* buffer);
  EErrorValue GetFunctionCatalog(std::u16string* xml);

  // ---- storage and journal (data_handler_storage.cpp), with a backing storage set on the
  // memory handler (NoTarget without one). Each waits for the queued changes and holds the
  // worker off while it runs; called by the host while nothing else uses the engine.
  // Load replaces the document by the stored one and compiles its formulas again;
  // InvalidArgument when the storage does not load (the document is then empty).
  EErrorValue Load();
  // A full write to the storage's pending state; InvalidArgument when a write failed.
  EErrorValue Save(int32_t unused);
  // Commits (or drops) the pending writes; InvalidArgument when the storage refused the commit.
  EErrorValue SaveChanges(bool commit);
  // Ends the storage update that the host began.
  EErrorValue ResetStorage();
  // Queues again the changes of the stored journal (the committed records of actions built
  // with this storage) onto the document, which must be the stored content the journal was
  // written against (Load it first). The whole journal is read and checked before anything is
  // queued: a damaged journal, or one whose operands do not fit the document, is refused with
  // InvalidArgument (and the reason) and nothing changes. Moves of sheets and cells, pastes and
  // selection and snapshot records are left out. NoError once queued; the records that
  // ResetContent listed are dropped, records of this session not yet written stay.
  EErrorValue ReplayActionJournal(std::string* reason = nullptr);

  // ---- document flags, extents and state
  EErrorValue GetFlag(int32_t flags, int32_t bit, bool* value);
  EErrorValue SetFlag(int32_t flags, int32_t bit, bool value, ActionHolder* action);
  EErrorValue GetLastUsedRow(int32_t* row, int32_t sheet, int32_t firstColumn, int32_t lastColumn);
  EErrorValue GetLastUsedColumn(int32_t* column, int32_t sheet, int32_t firstRow, int32_t lastRow);
  EErrorValue IsCellPending(const CellAddress* cell, bool* pending);
  EErrorValue IsBusy(bool* busy);
  EErrorValue SetChangeCallback(ChangeCallback callback);
  EErrorValue IsModified(bool* modified);
  EErrorValue SetModified(bool modified);

 private:
  // Runs read(), which returns the status, behind the read check of the flags.
  template <class Read>
  EErrorValue Guarded(int32_t flags, Read&& read);
  // Runs read() under the structure lock for reading (the worker holds it already); refused
  // while a long change runs on another thread.
  template <class Read>
  EErrorValue StructureRead(Read&& read);
  // Guarded for the class's other files.
  EErrorValue ReadChecked(int32_t flags, const std::function<EErrorValue()>& read);
  // Value, error and kind checks shared by the getters; NoError when the cell has a value.
  EErrorValue CheckValue(const CellAddress& cell);

  RefPtr<storage::CMemoryHandler> memory_;
  RefPtr<formula::CCalculationEngine> engine_;
  RefPtr<CChangeManager> manager_;
  // Runs f while the worker is held off (see the copy operations).
  template <class F>
  EErrorValue WhileHeldOff(int32_t flags, F&& f);
  // Drops the clipboard's data while the worker is held off (its pins belong to the store).
  void ReleaseClipboard();
  RangeList clipboardRanges_;
  RefPtr<IPasteSource> clipboardData_;
};

// Converts a variant's type to the value kind of a set-value request (0 when none).
uint32_t ValueKindFromVariant(const platform::VARIANT& value);

}  // namespace sheet::data_handler
