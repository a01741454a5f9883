/*
 * Reads all that is needed to output one cell in a single call, built from the interface's own
 * single-purpose getters. It settles first whether there is anything to read, then picks one value
 * form, then adds the formula text.
 */
#include "data_handler/data_handler_interface.h"

namespace sheet::data_handler {

using base::CellAddress;
using base::CellHoldsError;
using base::EErrorValue;
using base::NoError;

namespace {
constexpr std::int32_t kOutputKindText = 1;
constexpr std::int32_t kOutputKindInteger = 2;
}  // namespace

EErrorValue IDataHandler::ReadCellOutput(std::int32_t flags, const CellAddress& cell,
                                         CellOutput& out) {
  // The text, number and integer fields are not reset here, so they mean something only when value
  // names them.
  out.empty = true;
  out.hasFormula = false;
  out.value = CellOutput::Value::None;
  out.hasFormulaText = false;
  IsEmpty(flags, &cell, &out.empty);
  HasFormula(flags, &cell, &out.hasFormula);
  if (out.empty && !out.hasFormula) return NoError;

  std::int32_t kind = 0;
  const EErrorValue status = GetValueType(flags, &cell, &kind);
  // An error comes before the empty test and the kind, and is delivered as text.
  if (status == CellHoldsError) {
    out.text.clear();
    GetText(flags, &cell, &out.text);
    out.value = CellOutput::Value::Text;
  } else if (!out.empty) {
    if (kind == kOutputKindText) {
      out.text.clear();
      // A getter that fails leaves value at None, and the call still returns NoError.
      if (GetText(flags, &cell, &out.text) == NoError) out.value = CellOutput::Value::Text;
    } else if (kind == kOutputKindInteger) {
      if (GetInteger64(flags, &cell, &out.integer) == NoError) {
        out.value = CellOutput::Value::Integer;
      }
    } else if (GetNumber(flags, &cell, &out.number) == NoError) {
      out.value = CellOutput::Value::Number;
    }
  }
  if (out.hasFormula) {
    out.formula.clear();
    out.hasFormulaText = GetFormula(flags, &cell, &out.formula) == NoError;
  }
  return NoError;
}

}  // namespace sheet::data_handler
