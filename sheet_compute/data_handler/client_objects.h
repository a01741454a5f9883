// The handles the data handler gives its clients: a cell (ICell), a selection (ISelection) and a
// cell iterator (ICellIterator).
//
// A handle holds only an identity (an address, a selection id, an iterator position); every
// operation forwards to the data handler that made it, so reads pass its read check and writes
// are queued (or, with an action holder, built as undoable actions) exactly as there. None of them
// keeps the data handler alive: the client keeps the handler for as long as it uses a handle. A
// handle that outlives edits of the document stays valid: it names its cell or selection id,
// whatever is there now. Releasing a selection handle leaves the selection itself in the memory
// handler. Reference counts are atomic; the handles carry no lock of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/cell_address.h"
#include "base/error_value.h"
#include "base/reference_count.h"
#include "data_handler/cell_contents.h"
#include "data_handler/data_handler_interface.h"
#include "data_handler/handle_target.h"
#include "platform/variant.h"
#include "storage/references/cell_range.h"
#include "storage/interfaces/set_interfaces.h"

namespace sheet::data_handler {

using storage::CellRange;

class ICell : public base::IReferenceCount {
 public:
  virtual EErrorValue SetValue(int32_t flags, const platform::VARIANT& value,
                               ActionHolder* action) = 0;
  virtual EErrorValue SetNumberKind(int32_t flags, double value, uint32_t kind,
                                    ActionHolder* action) = 0;
  virtual EErrorValue SetNumber(int32_t flags, double value, ActionHolder* action) = 0;
  virtual EErrorValue SetInteger(int32_t flags, int32_t value, ActionHolder* action) = 0;
  virtual EErrorValue SetInteger64(int32_t flags, int64_t value, ActionHolder* action) = 0;
  virtual EErrorValue SetString(int32_t flags, const std::u16string& text,
                                ActionHolder* action) = 0;
  virtual EErrorValue SetFormula(int32_t flags, const std::u16string& formula,
                                 ActionHolder* action) = 0;
  virtual EErrorValue GetValue(int32_t flags, platform::VARIANT* value) = 0;
  virtual EErrorValue GetCellContents(int32_t flags, CellContents* contents) = 0;
  virtual EErrorValue GetValueType(int32_t flags, int32_t* kind) = 0;
  virtual EErrorValue GetNumberAndKind(int32_t flags, int32_t* kind, double* value) = 0;
  virtual EErrorValue GetNumber(int32_t flags, double* value) = 0;
  virtual EErrorValue GetInteger(int32_t flags, int32_t* value) = 0;
  virtual EErrorValue GetInteger64(int32_t flags, int64_t* value) = 0;
  virtual EErrorValue GetText(int32_t flags, std::u16string* text) = 0;
  virtual EErrorValue GetFormula(int32_t flags, std::u16string* text) = 0;
  virtual EErrorValue IsEmpty(int32_t flags, bool* empty) = 0;
  virtual EErrorValue HasFormula(int32_t flags, bool* hasFormula) = 0;
  virtual EErrorValue GetAddress(CellAddress* address) = 0;
};

class ISelection : public base::IReferenceCount {
 public:
  virtual EErrorValue SetFlags(int32_t flags, int32_t selectionFlags, ActionHolder* action) = 0;
  virtual EErrorValue GetFlags(int32_t flags, int32_t* selectionFlags) = 0;
  virtual EErrorValue Clear(int32_t flags, ActionHolder* action) = 0;
  // The add forms extend the ranges, the set forms replace them; a null other selection gives
  // NoTarget.
  virtual EErrorValue AddSelection(int32_t flags, ISelection* other, ActionHolder* action) = 0;
  virtual EErrorValue AddRanges(int32_t flags, const std::vector<CellRange>& ranges,
                                ActionHolder* action) = 0;
  virtual EErrorValue AddRange(int32_t flags, const CellRange& range, ActionHolder* action) = 0;
  virtual EErrorValue SetSelection(int32_t flags, ISelection* other, ActionHolder* action) = 0;
  virtual EErrorValue SetRanges(int32_t flags, const std::vector<CellRange>& ranges,
                                ActionHolder* action) = 0;
  virtual EErrorValue SetRange(int32_t flags, const CellRange& range, ActionHolder* action) = 0;
  virtual EErrorValue GetRangeCount(int32_t flags, int32_t* count) = 0;
  // InvalidArgument, out untouched, unless 0 <= index < count.
  virtual EErrorValue GetRange(int32_t flags, int32_t index, CellRange* range) = 0;
};

// Walks the cells of a list of ranges, each range column by column, each column top to bottom.
// Loop: IsDone; if false, GetAddress or GetCell, then Next.
class ICellIterator : public base::IReferenceCount {
 public:
  // A new cell handle for the current address; null when done.
  virtual base::RefPtr<ICell> GetCell() = 0;
  virtual CellAddress GetAddress() = 0;
  virtual void Next() = 0;
  virtual bool IsDone() = 0;
};

class CCell final : public base::CReferenceCountImpl<ICell> {
 public:
  CCell(IHandleTarget* handler, const CellAddress& address)
      : handler_(handler), address_(address) {}

  EErrorValue SetValue(int32_t flags, const platform::VARIANT& value,
                       ActionHolder* action) override;
  EErrorValue SetNumberKind(int32_t flags, double value, uint32_t kind,
                            ActionHolder* action) override;
  EErrorValue SetNumber(int32_t flags, double value, ActionHolder* action) override;
  EErrorValue SetInteger(int32_t flags, int32_t value, ActionHolder* action) override;
  EErrorValue SetInteger64(int32_t flags, int64_t value, ActionHolder* action) override;
  EErrorValue SetString(int32_t flags, const std::u16string& text, ActionHolder* action) override;
  EErrorValue SetFormula(int32_t flags, const std::u16string& formula,
                         ActionHolder* action) override;
  EErrorValue GetValue(int32_t flags, platform::VARIANT* value) override;
  EErrorValue GetCellContents(int32_t flags, CellContents* contents) override;
  EErrorValue GetValueType(int32_t flags, int32_t* kind) override;
  EErrorValue GetNumberAndKind(int32_t flags, int32_t* kind, double* value) override;
  EErrorValue GetNumber(int32_t flags, double* value) override;
  EErrorValue GetInteger(int32_t flags, int32_t* value) override;
  EErrorValue GetInteger64(int32_t flags, int64_t* value) override;
  EErrorValue GetText(int32_t flags, std::u16string* text) override;
  EErrorValue GetFormula(int32_t flags, std::u16string* text) override;
  EErrorValue IsEmpty(int32_t flags, bool* empty) override;
  EErrorValue HasFormula(int32_t flags, bool* hasFormula) override;
  EErrorValue GetAddress(CellAddress* address) override;

 private:
  IHandleTarget* handler_;
  CellAddress address_;
};

class CSelection final : public base::CReferenceCountImpl<ISelection> {
 public:
  CSelection(IHandleTarget* handler, int32_t selectionId)
      : handler_(handler), selectionId_(selectionId) {}

  // The memory handler's 1-based id of the selection.
  int32_t GetId() const { return selectionId_; }

  EErrorValue SetFlags(int32_t flags, int32_t selectionFlags, ActionHolder* action) override;
  EErrorValue GetFlags(int32_t flags, int32_t* selectionFlags) override;
  EErrorValue Clear(int32_t flags, ActionHolder* action) override;
  EErrorValue AddSelection(int32_t flags, ISelection* other, ActionHolder* action) override;
  EErrorValue AddRanges(int32_t flags, const std::vector<CellRange>& ranges,
                        ActionHolder* action) override;
  EErrorValue AddRange(int32_t flags, const CellRange& range, ActionHolder* action) override;
  EErrorValue SetSelection(int32_t flags, ISelection* other, ActionHolder* action) override;
  EErrorValue SetRanges(int32_t flags, const std::vector<CellRange>& ranges,
                        ActionHolder* action) override;
  EErrorValue SetRange(int32_t flags, const CellRange& range, ActionHolder* action) override;
  EErrorValue GetRangeCount(int32_t flags, int32_t* count) override;
  EErrorValue GetRange(int32_t flags, int32_t index, CellRange* range) override;

 private:
  IHandleTarget* handler_;
  int32_t selectionId_;
};

class CCellIterator final : public base::CReferenceCountImpl<ICellIterator> {
 public:
  // `cells` walks concrete ranges only (made with every open extent already resolved), so the
  // walk never reads the memory handler again.
  CCellIterator(IHandleTarget* handler, base::RefPtr<storage::IAreaSetIterator> cells)
      : handler_(handler), cells_(std::move(cells)) {}

  base::RefPtr<ICell> GetCell() override;
  CellAddress GetAddress() override { return cells_->GetAddress(); }
  void Next() override { cells_->Next(); }
  bool IsDone() override { return cells_->IsDone(); }

 private:
  IHandleTarget* handler_;
  base::RefPtr<storage::IAreaSetIterator> cells_;
};

// The selection id behind a handle made by a data handler; 0 for null or a foreign handle.
int32_t SelectionIdOf(const ISelection* selection);

}  // namespace sheet::data_handler
