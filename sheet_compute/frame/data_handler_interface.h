// The part of the engine's public interface that the compute request calls. The engine's data
// handler implements it (its full interface extends this one). All calls here are made on the
// main thread. Writes without an action holder only queue a change for the worker and return
// NoError at once; reads with flags 0 do not wait, so the caller holds a consistency guard
// (GetConsistentAccessGuard) while it reads results.
#pragma once

#include <cstdint>
#include <string>

#include "frame/cell_address.h"
#include "frame/error_value.h"
#include "frame/reference_count.h"
#include "platform/variant.h"

namespace sheet::frame {

// An undoable action handed back by a write that was given an action holder. Defined by the
// engine's data handler; the frame never passes a holder.
class ISpreadsheetAction;
using ActionHolder = RefPtr<ISpreadsheetAction>;

// While a guard lives, the engine's state stays fixed: every change queued before it has been
// applied and every formula computed. Released through its reference count.
class IConsistentAccessGuard : public IReferenceCount {};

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

}  // namespace sheet::frame
