// Reading arguments the way the text, comparison and information functions take them.
#pragma once

#include <string>

#include "formula/function_plugin.h"

namespace sheet::formula::functions {

// For a Range argument (of any size), the value of its first cell: Empty, Text, Integer or the
// number kind. A formula cell gives its computed value, never its formula text. Logical FALSE
// when the address has no cell object. Any other argument is returned as it is.
FormulaValue ReadArgumentValue(IFormulaContext* context, const CellAddress& formulaCell,
                               const FormulaValue& argument);

// ToText of ReadArgumentValue; the empty text when there is no such conversion.
std::u16string ReadArgumentText(IFormulaContext* context, const CellAddress& formulaCell,
                                const FormulaValue& argument);

// A Range over exactly one cell: NoError with the cell, or NoError with a null cell when the
// address has no cell object; ErrorRef for any other range. Any other argument: ErrorForm.
EErrorValue ReadSingleCell(IFormulaContext* context, const CellAddress& formulaCell,
                           const FormulaValue& argument, Ptr<IFormulaCell>& cell);

}  // namespace sheet::formula::functions
