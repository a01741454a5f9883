// The part of the engine's public interface that the compute request calls. The engine's data
// handler implements it (its full interface extends this one). Writes and the guard are called
// on the main thread, PrepareFormula on any thread. Writes without an action holder only queue a
// change for the worker and return NoError at once; reads with flags 0 do not wait, so the caller
// holds a consistency guard (GetConsistentAccessGuard) while it reads results; while it holds
// one, reads with flags 0 may also come from other threads, several at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/cell_address.h"
#include "base/error_value.h"
#include "base/reference_count.h"
#include "data_handler/spreadsheet_action.h"
#include "platform/variant.h"

namespace sheet::data_handler {

using base::CellAddress;
using base::EErrorValue;
using base::IReferenceCount;
using base::RefPtr;

// An undoable action handed back by a write that was given an action holder; the frame never
// passes a holder.
using ActionHolder = RefPtr<ISpreadsheetAction>;

// While a guard lives, the engine's state stays fixed: every change queued before it has been
// applied and every formula computed. Released through its reference count.
class IConsistentAccessGuard : public IReferenceCount {};

// A formula compiled ahead of its write by PrepareFormula, for one cell and one text. Opaque
// outside the handler that made it; released through its reference count on any thread.
class IPreparedFormula : public IReferenceCount {};

// A place in the handler's queue of changes (IDataHandler::QueueRecalculationPoint).
class IRecalculationPoint : public IReferenceCount {};

// What a handler keeps with a CellOutput from one call to the next (its render buffers, say).
// Made, used and replaced by the handler alone.
class CellOutputScratch {
 public:
  virtual ~CellOutputScratch() = default;
};

// What the output shows of one cell (IDataHandler::ReadCellOutput). Reused from cell to cell,
// so its texts keep their buffers.
struct CellOutput {
  enum class Value { None, Text, Integer, Number };
  bool empty = true;  // no value
  bool hasFormula = false;
  Value value = Value::None;  // which of the members below holds the cell's value
  std::u16string text;        // a text, or the text of an error value
  std::int64_t integer = 0;
  double number = 0;
  bool hasFormulaText = false;
  std::u16string formula;  // display text of the formula, when hasFormulaText
  std::unique_ptr<CellOutputScratch> scratch;
};

class IDataHandler : public IReferenceCount {
 public:
  // Values and formulas.
  virtual EErrorValue SetValue(std::int32_t flags, const CellAddress* cell,
                               const platform::VARIANT& value, ActionHolder* action) = 0;
  virtual EErrorValue SetNumber(std::int32_t flags, const CellAddress* cell, double value,
                                ActionHolder* action) = 0;
  virtual EErrorValue SetString(std::int32_t flags, const CellAddress* cell,
                                const std::u16string& text, ActionHolder* action) = 0;
  // `formula` includes the leading "=".
  virtual EErrorValue SetFormula(std::int32_t flags, const CellAddress* cell,
                                 const std::u16string& formula, ActionHolder* action) = 0;

  // Formulas compiled ahead, so that the thread that writes them does not compile them.
  // PrepareFormula may run on any thread, beside every other call. Sheet names in the formula are
  // read as the handler's state stands then, so it prepares best once the sheet changes queued
  // before are applied (WaitForQueuedChanges); a prepared formula whose names changed since is
  // compiled again when it is written, so the result never depends on that. Null when nothing
  // can be prepared (by default: a handler that compiles nothing ahead).
  virtual RefPtr<IPreparedFormula> PrepareFormula(const CellAddress& /*cell*/,
                                                  const std::u16string& /*formula*/) {
    return nullptr;
  }
  // PrepareFormula for a formula that may well be `like` (prepared before by this handler, may
  // be null), such as the same formula as the cell above: the handler may share the compiled
  // form when both compile to the same formula relative to their cells. The result is used
  // exactly as PrepareFormula's, with the same outcome. By default PrepareFormula.
  virtual RefPtr<IPreparedFormula> PrepareFormulaLike(const CellAddress& cell,
                                                      const std::u16string& formula,
                                                      IPreparedFormula* /*like*/) {
    return PrepareFormula(cell, formula);
  }
  // SetFormula with the same checks, statuses and effects, using `prepared` when it was made by
  // this handler for this cell and text and not used before (otherwise, or when null, it is
  // ignored and the formula is compiled as SetFormula does).
  virtual EErrorValue SetPreparedFormula(std::int32_t flags, const CellAddress* cell,
                                         const std::u16string& formula,
                                         IPreparedFormula* /*prepared*/, ActionHolder* action) {
    return SetFormula(flags, cell, formula, action);
  }
  // Returns once every change queued before the call has been applied (by default at once: a
  // handler that applies its writes as they are made).
  virtual void WaitForQueuedChanges() {}
  // For loading many cells at once. While held, queued changes are applied but formulas are
  // computed only at recalculation points and once the hold ends, so that the order of
  // computing follows from the input alone (where formulas read a cycle, that order decides what
  // they show); WaitForQueuedChanges then waits for the changes only. Nothing by default.
  virtual void HoldRecalculation(bool /*hold*/) {}
  // A point behind the changes queued so far, at which every pending formula is computed before
  // anything queued later is applied, but for those that read sheet `firstSheetToCome` or a later
  // one (their cells are still to come), directly or through formulas that wait: they wait for a
  // later point or the end of the hold, so that none is computed before its inputs are there.
  // Null by default: nothing to wait for.
  virtual RefPtr<IRecalculationPoint> QueueRecalculationPoint(std::int32_t /*firstSheetToCome*/) {
    return nullptr;
  }
  // Returns once the point has been passed; at once for null.
  virtual void WaitForRecalculationPoint(IRecalculationPoint* /*point*/) {}
  // The kind of the cell's value (1 text, 2 integer, 3 number, 4..7 date and time);
  // CellHoldsError when the cell holds an error value.
  virtual EErrorValue GetValueType(std::int32_t flags, const CellAddress* cell,
                                   std::int32_t* kind) = 0;
  virtual EErrorValue GetNumber(std::int32_t flags, const CellAddress* cell, double* value) = 0;
  virtual EErrorValue GetInteger(std::int32_t flags, const CellAddress* cell,
                                 std::int32_t* value) = 0;
  virtual EErrorValue GetInteger64(std::int32_t flags, const CellAddress* cell,
                                   std::int64_t* value) = 0;
  // Text of a text cell; for an error cell the error text and CellHoldsError.
  virtual EErrorValue GetText(std::int32_t flags, const CellAddress* cell,
                              std::u16string* text) = 0;
  // Display text of the cell's formula.
  virtual EErrorValue GetFormula(std::int32_t flags, const CellAddress* cell,
                                 std::u16string* text) = 0;
  virtual EErrorValue IsEmpty(std::int32_t flags, const CellAddress* cell, bool* empty) = 0;
  virtual EErrorValue HasFormula(std::int32_t flags, const CellAddress* cell, bool* hasFormula) = 0;
  // The cell as the output shows it, in one call: the same answers as IsEmpty, HasFormula,
  // GetValueType, then the value's getter (GetText for text and error values, GetInteger64 for
  // kind 2, GetNumber for the others) and GetFormula, with these flags. A cell that is empty
  // and has no formula (or that cannot be read) gets `empty` set and nothing else. A handler
  // may answer it with fewer reads; by default it makes those calls.
  virtual EErrorValue ReadCellOutput(std::int32_t flags, const CellAddress& cell, CellOutput& out);
  // Blocks until every queued change is applied and every formula recalculated; the guard is
  // handed out with one reference held by the result.
  virtual RefPtr<IConsistentAccessGuard> GetConsistentAccessGuard() = 0;

  // Sheets.
  virtual EErrorValue GetSheetName(std::int32_t flags, std::int32_t sheet,
                                   std::u16string* name) = 0;
  // -1 when no sheet has that name (names match regardless of letter case).
  virtual EErrorValue GetSheetIndex(std::int32_t flags, const std::u16string& name,
                                    std::int32_t* sheet) = 0;
  virtual EErrorValue SetSheetName(std::int32_t flags, std::int32_t sheet,
                                   const std::u16string& name, ActionHolder* action) = 0;
  virtual EErrorValue InsertSheets(std::int32_t flags, std::int32_t position, std::int32_t count,
                                   ActionHolder* action) = 0;
};

}  // namespace sheet::data_handler
