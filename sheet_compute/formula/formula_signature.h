// The relative signature of a formula text at its cell: the items of its infix token list as the
// parser reads them (formula_scanner.h), each reference written as the CellReference it parses
// to at that cell (offsets for its relative parts) instead of its A1 text. The parser makes its
// tokens from exactly these items, so two texts with equal signatures (each at its own cell,
// with the same sheet-name answers) compile to the same token list and one compiled formula
// serves both: "=A1+B1" at C1 and "=A2+B2" at C2, or "=$A$1" anywhere; not "=A1" at C1 and C2.
//
// Thread-free; reads only the engine's function list, which is fixed after construction.
#pragma once

#include <string>
#include <string_view>

#include "formula/calculation_engine.h"
#include "storage/references/cell_reference.h"

namespace sheet::formula {

// Writes the signature of `text` (beginning with "=") at `base` into `signature` (its content
// replaced), with sheet names read through `sheetIndex` as the compile reads them. False, with
// `signature` unspecified, for a text whose compile fails (it has no signature: the caller
// compiles it). `scratch` is a buffer that a caller signing many texts keeps.
bool FormulaSignature(CCalculationEngine& engine, std::u16string_view text, const CellAddress& base,
                      const storage::SheetIndexLookup& sheetIndex, std::u16string& signature,
                      std::u16string& scratch);

}  // namespace sheet::formula
