#include "formula/functions/logical_functions.h"

#include "formula/fake_cell.h"
#include "formula/function_families.h"
#include "formula/functions/function_results.h"
#include "formula/functions/text_case.h"

namespace sheet::formula::functions {

namespace {

bool FakeCellIsFalse(const FormulaValue& value) { return MakeRef<CFakeCell>(value)->IsFalse(); }

}  // namespace

// ---------------------------------------------------------------- IF, NOT, EXACT

class CIfFunctionPlugin final : public CFunctionPlugin {
 public:
  CIfFunctionPlugin() : CFunctionPlugin(0x80211044u) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.size() < 3) return EErrorValue::ErrorForm;
    const FormulaValue& condition = arguments[0];
    bool isTrue = false;
    if (condition.Is(FormulaValueType::Range)) {
      Ptr<IFormulaCell> cell;
      if (EErrorValue code = ReadReferencedCell(context, formulaCell, condition, cell);
          code != EErrorValue::NoError) {
        return code;
      }
      isTrue = !cell->IsFalse();
    } else if (condition.Is(FormulaValueType::Logical)) {
      isTrue = condition.logicalValue;
    } else {
      isTrue = !FakeCellIsFalse(condition);
    }
    result = arguments[isTrue ? 1 : 2];
    return EErrorValue::NoError;
  }
};

class CNotFunctionPlugin final : public CFunctionPlugin {
 public:
  CNotFunctionPlugin() : CFunctionPlugin(0x80211045u) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.empty()) return EErrorValue::ErrorForm;
    const FormulaValue& value = arguments[0];
    if (value.Is(FormulaValueType::Logical)) return Logical(result, !value.logicalValue);
    if (!value.Is(FormulaValueType::Range)) return Logical(result, FakeCellIsFalse(value));
    Ptr<IFormulaCell> cell;
    if (EErrorValue code = ReadReferencedCell(context, formulaCell, value, cell);
        code != EErrorValue::NoError) {
      return code;
    }
    switch (CellValueKind(*cell)) {
      case 1:
        return Logical(result, cell->GetText().empty());
      case 2:
        return Logical(result, cell->GetInteger() == 0);
      case 3:
        return Logical(result, cell->GetNumber() == 0.0);
      default:
        return Logical(result, true);
    }
  }
};

class CExactFunctionPlugin final : public CFunctionPlugin {
 public:
  CExactFunctionPlugin() : CFunctionPlugin(0x8021105Bu) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.size() < 2) return EErrorValue::ErrorForm;
    const FormulaValue a = ReadCellAsValue(context, formulaCell, arguments[0]);
    const FormulaValue b = ReadCellAsValue(context, formulaCell, arguments[1]);
    if (a.Is(FormulaValueType::Error)) return a.errorCode;
    if (b.Is(FormulaValueType::Error)) return b.errorCode;
    const bool aLogical = a.Is(FormulaValueType::Logical);
    const bool bLogical = b.Is(FormulaValueType::Logical);
    if (aLogical && bLogical) return Logical(result, a.logicalValue == b.logicalValue);
    if (aLogical || bLogical) return Logical(result, false);
    if (a.Is(FormulaValueType::Text) || b.Is(FormulaValueType::Text)) {
      std::u16string aText, bText;
      if (!a.ToText(aText) || !b.ToText(bText)) return EErrorValue::ErrorForm;
      return Logical(result, TextEquals(aText, bText));
    }
    if (a.Is(FormulaValueType::Real)) {
      double y = 0;
      if (!b.ToDouble(y)) return EErrorValue::ErrorValue;
      return Logical(result, a.realValue == y);
    }
    if (a.Is(FormulaValueType::Integer)) {
      int64_t y = 0;
      if (!b.ToInt64(y)) return EErrorValue::ErrorForm;
      return Logical(result, a.integerValue == y);
    }
    if (a.Is(FormulaValueType::Empty)) return Logical(result, b.Is(FormulaValueType::Empty));
    return EErrorValue::ErrorForm;
  }
};

// ---------------------------------------------------------------- information

// The IS functions of one argument: an Error value, one referenced cell, or any other value.
class CIsFunctionPlugin : public CExpressionFunctionPlugin {
 public:
  using CExpressionFunctionPlugin::CExpressionFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) final {
    if (arguments.empty()) return EErrorValue::ErrorForm;
    const FormulaValue& value = arguments[0];
    if (value.Is(FormulaValueType::Error)) return Logical(result, OfError(value.errorCode));
    if (!value.Is(FormulaValueType::Range) || !ReadsCell()) return Logical(result, OfValue(value));
    Ptr<IFormulaCell> cell;
    // A reference over several cells is "#REF!"; an address without a cell object is no value.
    if (ReadReferencedCell(context, formulaCell, value, cell) == EErrorValue::ErrorRef) {
      return EErrorValue::ErrorRef;
    }
    return Logical(result, cell ? OfCell(*cell) : false);
  }

 protected:
  virtual bool OfError(EErrorValue code) = 0;
  virtual bool OfCell(IFormulaCell& cell) = 0;
  // Any other argument; a Range too when the function reads no cell.
  virtual bool OfValue(const FormulaValue& value) = 0;
  virtual bool ReadsCell() { return true; }
};

namespace {
// The error value of a cell: its flagged code, or else the code its text names.
EErrorValue CellError(IFormulaCell& cell) {
  if (cell.IsError()) return cell.GetErrorCode();
  if (cell.IsText()) return ErrorCodeFromText(cell.GetText());
  return EErrorValue::NoError;
}
}  // namespace

class CIsErrFunctionPlugin final : public CIsFunctionPlugin {
 public:
  CIsErrFunctionPlugin() : CIsFunctionPlugin(0x8021103Au) {}

 protected:
  bool OfError(EErrorValue code) override {
    return IsErrorValue(code) && code != EErrorValue::ErrorNA;
  }
  bool OfCell(IFormulaCell& cell) override { return OfError(CellError(cell)); }
  bool OfValue(const FormulaValue&) override { return false; }
};

class CIsErrorFunctionPlugin final : public CIsFunctionPlugin {
 public:
  CIsErrorFunctionPlugin() : CIsFunctionPlugin(0x8021103Bu) {}

 protected:
  bool OfError(EErrorValue code) override { return IsErrorValue(code); }
  bool OfCell(IFormulaCell& cell) override {
    return cell.IsError() || IsErrorValue(CellError(cell));
  }
  bool OfValue(const FormulaValue&) override { return false; }
};

class CIsNAFunctionPlugin final : public CIsFunctionPlugin {
 public:
  CIsNAFunctionPlugin() : CIsFunctionPlugin(0x8021103Cu) {}

 protected:
  bool OfError(EErrorValue code) override { return code == EErrorValue::ErrorNA; }
  bool OfCell(IFormulaCell& cell) override { return OfError(CellError(cell)); }
  bool OfValue(const FormulaValue&) override { return false; }
};

class CIsLogicalFunctionPlugin final : public CIsFunctionPlugin {
 public:
  CIsLogicalFunctionPlugin() : CIsFunctionPlugin(0x8021103Du) {}

 protected:
  bool OfError(EErrorValue) override { return false; }
  bool OfCell(IFormulaCell&) override { return false; }
  bool OfValue(const FormulaValue& value) override { return value.Is(FormulaValueType::Logical); }
  bool ReadsCell() override { return false; }
};

class CIsRefFunctionPlugin final : public CIsFunctionPlugin {
 public:
  CIsRefFunctionPlugin() : CIsFunctionPlugin(0x80211040u) {}

 protected:
  bool OfError(EErrorValue) override { return false; }
  bool OfCell(IFormulaCell&) override { return true; }
  bool OfValue(const FormulaValue& value) override { return value.Is(FormulaValueType::Range); }
  bool ReadsCell() override { return false; }
};

class CIsNonTextFunctionPlugin final : public CIsFunctionPlugin {
 public:
  CIsNonTextFunctionPlugin() : CIsFunctionPlugin(0x8021103Eu) {}

 protected:
  bool OfError(EErrorValue) override { return true; }
  bool OfCell(IFormulaCell& cell) override { return !cell.IsText(); }
  bool OfValue(const FormulaValue& value) override { return !value.Is(FormulaValueType::Text); }
};

class CIsNumberFunctionPlugin final : public CIsFunctionPlugin {
 public:
  CIsNumberFunctionPlugin() : CIsFunctionPlugin(0x8021103Fu) {}

 protected:
  bool OfError(EErrorValue) override { return false; }
  bool OfCell(IFormulaCell& cell) override { return cell.IsNumeric(); }
  bool OfValue(const FormulaValue& value) override {
    return value.Is(FormulaValueType::Integer) || value.Is(FormulaValueType::Real);
  }
};

class CIsTextFunctionPlugin final : public CIsFunctionPlugin {
 public:
  CIsTextFunctionPlugin() : CIsFunctionPlugin(0x80211041u) {}

 protected:
  bool OfError(EErrorValue) override { return false; }
  bool OfCell(IFormulaCell& cell) override { return cell.IsText(); }
  bool OfValue(const FormulaValue& value) override { return value.Is(FormulaValueType::Text); }
};

class CNFunctionPlugin final : public CExpressionFunctionPlugin {
 public:
  CNFunctionPlugin() : CExpressionFunctionPlugin(0x80211042u) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.empty()) return EErrorValue::ErrorForm;
    const FormulaValue& value = arguments[0];
    if (value.Is(FormulaValueType::Real)) return Real(result, value.realValue);
    if (value.Is(FormulaValueType::Integer)) {
      result = FormulaValue::MakeInteger(value.integerValue);
      return EErrorValue::NoError;
    }
    if (!value.Is(FormulaValueType::Range)) return Real(result, 0.0);
    Ptr<IFormulaCell> cell;
    if (EErrorValue code = ReadReferencedCell(context, formulaCell, value, cell);
        code != EErrorValue::NoError) {
      return code;
    }
    const int32_t kind = CellValueKind(*cell);
    if (kind == 1) return Real(result, ToUpperText(cell->GetText()) == u"TRUE" ? 1.0 : 0.0);
    if (kind == 2) return Real(result, static_cast<double>(cell->GetInteger()));
    if (kind >= 3 && kind <= 7) return Real(result, cell->GetNumber());
    return Real(result, 0.0);
  }
};

class CTFunctionPlugin final : public CExpressionFunctionPlugin {
 public:
  CTFunctionPlugin() : CExpressionFunctionPlugin(0x80211043u) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.empty()) return EErrorValue::ErrorForm;
    const FormulaValue& value = arguments[0];
    if (!value.Is(FormulaValueType::Text) && !value.Is(FormulaValueType::Range)) {
      result = FormulaValue::MakeEmpty();
      return EErrorValue::NoError;
    }
    const FormulaValue read = ReadCellAsValue(context, formulaCell, value);
    result =
        FormulaValue::MakeText(read.Is(FormulaValueType::Text) ? read.textValue : std::u16string());
    return EErrorValue::NoError;
  }
};

// ---------------------------------------------------------------- factory

Ptr<IFunctionPlugin> CreateLogicalFunctionPlugin(CAFId id) {
  switch (id) {
    case 0x80211044u:
      return MakeRef<CIfFunctionPlugin>();
    case 0x80211045u:
      return MakeRef<CNotFunctionPlugin>();
    case 0x8021105Bu:
      return MakeRef<CExactFunctionPlugin>();
    case 0x8021103Au:
      return MakeRef<CIsErrFunctionPlugin>();
    case 0x8021103Bu:
      return MakeRef<CIsErrorFunctionPlugin>();
    case 0x8021103Cu:
      return MakeRef<CIsNAFunctionPlugin>();
    case 0x8021103Du:
      return MakeRef<CIsLogicalFunctionPlugin>();
    case 0x8021103Eu:
      return MakeRef<CIsNonTextFunctionPlugin>();
    case 0x8021103Fu:
      return MakeRef<CIsNumberFunctionPlugin>();
    case 0x80211040u:
      return MakeRef<CIsRefFunctionPlugin>();
    case 0x80211041u:
      return MakeRef<CIsTextFunctionPlugin>();
    case 0x80211042u:
      return MakeRef<CNFunctionPlugin>();
    case 0x80211043u:
      return MakeRef<CTFunctionPlugin>();
    default:
      return nullptr;
  }
}

}  // namespace sheet::formula::functions
