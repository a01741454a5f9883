// The logical and information functions: IF, NOT, EXACT, ISERR, ISERROR, ISLOGICAL, ISNA,
// ISNONTEXT, ISNUMBER, ISREF, ISTEXT, N and T. All are stateless. Each plug-in is built from its
// row of the function table.
#pragma once

#include "formula/function_families.h"
#include "formula/functions/function_results.h"

namespace sheet::formula::functions {

// ---------------------------------------------------------------- IF, NOT, EXACT

class CIfFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  // Needs three arguments; with fewer it answers #FORM!. The result is a copy of the second or
  // third.
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

// Negates a logical directly and judges other literals by the value-cell truth rule that IF also
// uses. A referenced cell is judged by its value kind instead.
class CNotFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

class CExactFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  // The sides are not interchangeable for numbers: the left one's kind decides how the right one
  // is converted.
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

// ---------------------------------------------------------------- information

// The IS functions of one argument: an Error value, one referenced cell, or any other value.
class CIsFunctionPlugin : public CExpressionFunctionPlugin {
 public:
  using CExpressionFunctionPlugin::CExpressionFunctionPlugin;
  // Final, so that a new IS function supplies only the hooks below and shares the argument check,
  // the error handling and the cell lookup.
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) final;

 protected:
  // Some OfCell overrides also pass it the result of CellError, so it has to answer correctly for
  // NoError too.
  virtual bool OfError(EErrorValue code) = 0;
  // Called only with an existing cell, and only when ReadsCell() is true.
  virtual bool OfCell(IFormulaCell& cell) = 0;
  // Any other argument; a Range too when the function reads no cell.
  virtual bool OfValue(const FormulaValue& value) = 0;
  // Returning false sends a Range to OfValue, which skips the lookup and with it the #REF! for
  // several cells.
  virtual bool ReadsCell() { return true; }
};

// The error value of a cell: its flagged code, or else the code its text names.
EErrorValue CellError(IFormulaCell& cell);

// True for error values other than #N/A.
class CIsErrFunctionPlugin final : public CIsFunctionPlugin {
 public:
  using CIsFunctionPlugin::CIsFunctionPlugin;

 protected:
  bool OfError(EErrorValue code) override {
    // Both tests are needed: an ordinary cell yields NoError, which also differs from ErrorNA.
    return IsErrorValue(code) && code != EErrorValue::ErrorNA;
  }
  bool OfCell(IFormulaCell& cell) override { return OfError(CellError(cell)); }
  // Errors have already gone to OfError, so what arrives here is none. A literal text "#N/A" is
  // therefore FALSE, although a cell holding that text counts as an error.
  bool OfValue(const FormulaValue&) override { return false; }
};

class CIsErrorFunctionPlugin final : public CIsFunctionPlugin {
 public:
  using CIsFunctionPlugin::CIsFunctionPlugin;

 protected:
  bool OfError(EErrorValue code) override { return IsErrorValue(code); }
  bool OfCell(IFormulaCell& cell) override {
    // The flag is asked first, so a flagged cell counts whatever code it carries; the second test
    // finds texts that name an error.
    return cell.IsError() || IsErrorValue(CellError(cell));
  }
  bool OfValue(const FormulaValue&) override { return false; }
};

class CIsNAFunctionPlugin final : public CIsFunctionPlugin {
 public:
  using CIsFunctionPlugin::CIsFunctionPlugin;

 protected:
  bool OfError(EErrorValue code) override { return code == EErrorValue::ErrorNA; }
  // An ordinary cell gives NoError, which is not ErrorNA, so the plain comparison is enough.
  bool OfCell(IFormulaCell& cell) override { return OfError(CellError(cell)); }
  bool OfValue(const FormulaValue&) override { return false; }
};

// Accepts only a logical value itself. A reference is FALSE whatever its cells hold, and a range
// of several cells is FALSE too, not #REF!.
class CIsLogicalFunctionPlugin final : public CIsFunctionPlugin {
 public:
  using CIsFunctionPlugin::CIsFunctionPlugin;

 protected:
  bool OfError(EErrorValue) override { return false; }
  // Evaluate never gets here while ReadsCell() is false; the body exists because the base declares
  // the hook pure.
  bool OfCell(IFormulaCell&) override { return false; }
  bool OfValue(const FormulaValue& value) override { return value.Is(FormulaValueType::Logical); }
  bool ReadsCell() override { return false; }
};

// Answers from the kind of the argument alone, so the reference may span several cells or have no
// cell object.
class CIsRefFunctionPlugin final : public CIsFunctionPlugin {
 public:
  using CIsFunctionPlugin::CIsFunctionPlugin;

 protected:
  bool OfError(EErrorValue) override { return false; }
  bool OfCell(IFormulaCell&) override { return true; }
  bool OfValue(const FormulaValue& value) override { return value.Is(FormulaValueType::Range); }
  bool ReadsCell() override { return false; }
};

// The opposite of ISTEXT for values and existing cells. For an address without a cell object both
// are FALSE, since Evaluate answers before any hook.
class CIsNonTextFunctionPlugin final : public CIsFunctionPlugin {
 public:
  using CIsFunctionPlugin::CIsFunctionPlugin;

 protected:
  bool OfError(EErrorValue) override { return true; }
  // An empty cell holds no text, so ISNONTEXT of it is TRUE.
  bool OfCell(IFormulaCell& cell) override { return !cell.IsText(); }
  bool OfValue(const FormulaValue& value) override { return !value.Is(FormulaValueType::Text); }
};

class CIsNumberFunctionPlugin final : public CIsFunctionPlugin {
 public:
  using CIsFunctionPlugin::CIsFunctionPlugin;

 protected:
  bool OfError(EErrorValue) override { return false; }
  bool OfCell(IFormulaCell& cell) override { return cell.IsNumeric(); }
  bool OfValue(const FormulaValue& value) override {
    // A literal date has its own kind and is no number here: serial 43831 as a Date gives FALSE.
    return value.Is(FormulaValueType::Integer) || value.Is(FormulaValueType::Real);
  }
};

class CIsTextFunctionPlugin final : public CIsFunctionPlugin {
 public:
  using CIsFunctionPlugin::CIsFunctionPlugin;

 protected:
  bool OfError(EErrorValue) override { return false; }
  // The cell's own IsText() decides, so a cell flagged with #N/A can answer TRUE although an error
  // passed as a value is FALSE.
  bool OfCell(IFormulaCell& cell) override { return cell.IsText(); }
  bool OfValue(const FormulaValue& value) override { return value.Is(FormulaValueType::Text); }
};

// Gives a number for any argument it can read; text, logical and date literals become 0.
class CNFunctionPlugin final : public CExpressionFunctionPlugin {
 public:
  using CExpressionFunctionPlugin::CExpressionFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

// Reads a reference through its first cell, so a range of several cells is accepted here, unlike
// in N.
class CTFunctionPlugin final : public CExpressionFunctionPlugin {
 public:
  using CExpressionFunctionPlugin::CExpressionFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

}  // namespace sheet::formula::functions
