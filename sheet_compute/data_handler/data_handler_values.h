// The data handler's values and formulas: the value setters, the getters behind the read check,
// formulas compiled ahead of their writes and the one-call read of what the output shows.
//
// Writes without an action holder queue their change and return NoError at once; with a holder
// they build the matching action and answer ActionPending. A null cell is InvalidArgument.
#pragma once

#include <cstdint>
#include <string>

#include "data_handler/cell_contents.h"
#include "data_handler/data_handler_component.h"
#include "data_handler/data_handler_interface.h"
#include "platform/variant.h"

namespace sheet::data_handler {

class CDataHandlerValues final : private CDataHandlerComponent {
 public:
  using CDataHandlerComponent::CDataHandlerComponent;

  EErrorValue SetValue(int32_t flags, const CellAddress* cell, const platform::VARIANT& value,
                       ActionHolder* action);
  EErrorValue SetNumberKind(int32_t flags, const CellAddress* cell, double value, uint32_t kind,
                            ActionHolder* action);
  EErrorValue SetNumber(int32_t flags, const CellAddress* cell, double value, ActionHolder* action);
  EErrorValue SetInteger(int32_t flags, const CellAddress* cell, int32_t value,
                         ActionHolder* action);
  EErrorValue SetInteger64(int32_t flags, const CellAddress* cell, int64_t value,
                           ActionHolder* action);
  EErrorValue SetString(int32_t flags, const CellAddress* cell, const std::u16string& text,
                        ActionHolder* action);
  EErrorValue SetFormula(int32_t flags, const CellAddress* cell, const std::u16string& formula,
                         ActionHolder* action);
  RefPtr<IPreparedFormula> PrepareFormula(const CellAddress& cell, const std::u16string& formula);
  RefPtr<IPreparedFormula> PrepareFormulaLike(const CellAddress& cell,
                                              const std::u16string& formula,
                                              IPreparedFormula* like);
  EErrorValue SetPreparedFormula(int32_t flags, const CellAddress* cell,
                                 const std::u16string& formula, IPreparedFormula* prepared,
                                 ActionHolder* action);

  EErrorValue GetValue(int32_t flags, const CellAddress* cell, platform::VARIANT* value);
  EErrorValue GetCellContents(int32_t flags, const CellAddress* cell, CellContents* contents);
  EErrorValue GetValueType(int32_t flags, const CellAddress* cell, int32_t* kind);
  EErrorValue GetNumberAndKind(int32_t flags, const CellAddress* cell, int32_t* kind,
                               double* value);
  EErrorValue GetNumber(int32_t flags, const CellAddress* cell, double* value);
  EErrorValue GetInteger(int32_t flags, const CellAddress* cell, int32_t* value);
  EErrorValue GetInteger64(int32_t flags, const CellAddress* cell, int64_t* value);
  EErrorValue GetText(int32_t flags, const CellAddress* cell, std::u16string* text);
  EErrorValue GetFormula(int32_t flags, const CellAddress* cell, std::u16string* text);
  EErrorValue GetCellFormat(int32_t flags, const CellAddress* cell, std::u16string* text);
  EErrorValue GetFormattedText(int32_t flags, const CellAddress* cell, std::u16string* text);
  EErrorValue IsEmpty(int32_t flags, const CellAddress* cell, bool* empty);
  EErrorValue HasFormula(int32_t flags, const CellAddress* cell, bool* hasFormula);
  EErrorValue ReadCellOutput(int32_t flags, const CellAddress& cell, CellOutput& out);
  EErrorValue CheckFormula(int32_t flags, const std::u16string& formula);

 private:
  // Value, error and kind checks shared by the getters; NoError when the cell has a value.
  EErrorValue CheckValue(const CellAddress& cell);
};

// Converts a variant's type to the value kind of a set-value request (0 when none).
uint32_t ValueKindFromVariant(const platform::VARIANT& value);

}  // namespace sheet::data_handler
