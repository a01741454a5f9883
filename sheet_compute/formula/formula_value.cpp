/*
 * Builds the evaluator's tagged values, fills them from cells and converts them to numbers and
 * text. valueType decides which field counts, so code must test it before reading any other field.
 * A Range value becomes useful for conversion once SetReferenceContext has given it a context and
 * base cell; the conversions then read the single cell it refers to, while ResolveRange replaces
 * the value with that cell's content. The conversions report failure through their bool result and
 * leave the output untouched in that case.
 */
#include "formula/formula_value.h"

#include <cmath>

#include "formula/number_text.h"

namespace sheet::formula {

FormulaValue FormulaValue::MakeText(std::u16string text) {
  FormulaValue v;
  v.valueType = FormulaValueType::Text;
  v.textValue = std::move(text);
  return v;
}

FormulaValue FormulaValue::MakeFormulaText(std::u16string text) {
  FormulaValue v;
  v.valueType = FormulaValueType::FormulaText;
  v.textValue = std::move(text);
  return v;
}

FormulaValue FormulaValue::MakeInteger(int64_t value) {
  FormulaValue v;
  v.valueType = FormulaValueType::Integer;
  v.integerValue = value;
  return v;
}

// The kind is stored unchecked, so the caller must pass Real or a date or time kind; for any other
// kind the readers here would look in a different field.
FormulaValue FormulaValue::MakeReal(double value, FormulaValueType kind) {
  FormulaValue v;
  v.valueType = kind;
  v.realValue = value;
  return v;
}

FormulaValue FormulaValue::MakeLogical(bool value) {
  FormulaValue v;
  v.valueType = FormulaValueType::Logical;
  v.logicalValue = value;
  return v;
}

FormulaValue FormulaValue::MakeError(EErrorValue code) {
  FormulaValue v;
  v.valueType = FormulaValueType::Error;
  v.errorCode = code;
  return v;
}

FormulaValue FormulaValue::MakeArgumentMarker() {
  FormulaValue v;
  v.valueType = FormulaValueType::ArgumentMarker;
  return v;
}

FormulaValue FormulaValue::FromRangeSet(Ptr<IFormulaRangeSet> rangeSet) {
  FormulaValue v;
  v.valueType = FormulaValueType::Range;
  v.rangeSet = std::move(rangeSet);
  return v;
}

// Resets every payload field but not valueType, so each caller must set the type afterwards.
// Letting go of rangeSet also drops this value's share of the range set.
void FormulaValue::ClearFields() {
  textValue.clear();
  realValue = 0.0;
  integerValue = 0;
  logicalValue = false;
  rangeSet.reset();
  errorCode = EErrorValue::NoError;
  context = nullptr;
  baseCell = CellAddress{0, 0, 0};
}

// The argument is a copy, so passing the value's own integerValue still works although the fields
// are cleared first.
void FormulaValue::AssignInteger(int64_t value) {
  ClearFields();
  valueType = FormulaValueType::Integer;
  integerValue = value;
}

void FormulaValue::AssignReal(double value, FormulaValueType kind) {
  ClearFields();
  valueType = kind;
  realValue = value;
}

void FormulaValue::AssignLogical(bool value) {
  ClearFields();
  valueType = FormulaValueType::Logical;
  logicalValue = value;
}

FormulaValue FormulaValue::FromCellData(IFormulaCell& cell) {
  FormulaValue v;
  v.SetFromCell(cell, true);
  return v;
}

// Writes valueType and at most one payload field and leaves the rest as they were, so a reused
// value may still hold an old text, range set or context. The order of the tests matters: an
// integer or text result wins over the formula text even when withFormula is true, and the kind is
// ignored for a cell without a value.
void FormulaValue::SetFromCell(IFormulaCell& cell, bool withFormula) {
  double number = 0;
  int64_t integer = 0;
  const int32_t kind = cell.ReadValue(number, integer);
  if (!cell.HasValue()) {
    valueType = FormulaValueType::Empty;
  } else if (kind == 2) {
    valueType = FormulaValueType::Integer;
    integerValue = integer;
  } else if (kind == 1) {
    valueType = FormulaValueType::Text;
    textValue = cell.GetText();
  } else if (withFormula && cell.HasFormula()) {
    valueType = FormulaValueType::FormulaText;
    textValue = cell.GetFormulaText();
  } else if (kind >= 3 && kind <= 7) {
    // The cast works because cell kinds 3 to 7 have the same numbers as the enumerators Real to
    // DateTime.
    valueType = static_cast<FormulaValueType>(kind);
    realValue = number;
  } else {
    // Reached by kinds outside 1 to 7, including 8 when no formula text was asked for or the cell
    // has no formula.
    valueType = FormulaValueType::Empty;
  }
}

void FormulaValue::SetReferenceContext(IFormulaContext* newContext, const CellAddress& base) {
  context = newContext;
  baseCell = base;
}

// False means there is no cell, and value is then unchanged. A cell that exists but holds nothing
// gives true with type Empty.
bool IFormulaContext::ReadCellValue(const CellAddress& address, FormulaValue& value) {
  Ptr<IFormulaCell> cell = GetCellData(address);
  if (!cell) return false;
  value.SetFromCell(*cell, false);
  return true;
}

bool IFormulaContext::ReadValueOf(const CellAddress& address, CellValueRead& out) {
  Ptr<IFormulaCell> cell = GetCellData(address);
  if (!cell) return false;
  // Reset first so that numbers from an earlier read cannot show through when the cell has no
  // value. For text only the kind is reported, as the text itself is not fetched.
  out = CellValueRead{};
  out.hasValue = cell->HasValue();
  if (out.hasValue) out.kind = cell->ReadValue(out.number, out.integer);
  return true;
}

// False leaves the value as it was, which is the result for non-ranges, ranges of several cells
// and a null context. True is returned even when the cell does not exist; the value is then Empty.
bool FormulaValue::ResolveRange(IFormulaContext* newContext, const CellAddress& base) {
  if (valueType != FormulaValueType::Range || !rangeSet || !rangeSet->IsSingleCell() ||
      newContext == nullptr) {
    return false;
  }
  // The address is worked out from rangeSet before the call overwrites this same value.
  if (!newContext->ReadCellValue(rangeSet->GetFirstAddress(base), *this)) {
    valueType = FormulaValueType::Empty;
  }
  SetReferenceContext(newContext, base);
  return true;
}

// Null unless the value is a single-cell Range that already has its context. Relative references
// are resolved against baseCell, so the base must be that of the formula being evaluated.
Ptr<IFormulaCell> FormulaValue::ReferencedCell() const {
  if (valueType != FormulaValueType::Range || !rangeSet || context == nullptr ||
      !rangeSet->IsSingleCell()) {
    return nullptr;
  }
  return context->GetCellData(rangeSet->GetFirstAddress(baseCell));
}

namespace {
// The kind of a referenced cell, 0 when it has no value.
int32_t KindOf(IFormulaCell& cell) { return cell.HasValue() ? cell.GetValueType() : 0; }

// The value of the cell a single-cell Range with a context refers to, for the conversions:
// false when there is no cell or it holds no value, so that a reference to an empty cell
// converts to nothing.
bool ReadReferencedValue(const FormulaValue& reference, FormulaValue& value) {
  if (!reference.rangeSet || reference.context == nullptr || !reference.rangeSet->IsSingleCell()) {
    return false;
  }
  // ReadCellValue, as defined above, never yields a Range, so a conversion that calls itself on
  // the result goes only one level deep.
  return reference.context->ReadCellValue(reference.rangeSet->GetFirstAddress(reference.baseCell),
                                          value) &&
         !value.Is(FormulaValueType::Empty);
}
}  // namespace

bool FitsInt64(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The upper bound is exclusive because the largest int64_t is 2^63 - 1, while -2^63 is itself
  // valid. NaN fails both comparisons and so does not fit.
  return value >= -kLimit && value < kLimit;
}

int64_t TruncateToInt64(double value) {
  // The check comes first because casting a double outside the range is undefined behaviour.
  // Fractions are cut toward zero, so -2.7 gives -2; NaN and 1e20 give INT64_MIN.
  return FitsInt64(value) ? static_cast<int64_t>(value) : INT64_MIN;
}

// A value that is not a Range reports its own type, even Error or ArgumentMarker. For a reference,
// a cell without a value counts as Empty, but a missing cell or a kind outside 1 to 7 gives false.
bool FormulaValue::GetScalarType(FormulaValueType& type) const {
  if (valueType != FormulaValueType::Range) {
    type = valueType;
    return true;
  }
  Ptr<IFormulaCell> cell = ReferencedCell();
  if (!cell) return false;
  const int32_t kind = KindOf(*cell);
  if (kind == 0) {
    type = FormulaValueType::Empty;
  } else if (kind >= 1 && kind <= 7) {
    type = static_cast<FormulaValueType>(kind);
  } else {
    return false;
  }
  return true;
}

// Text is not parsed and fails, as do errors and markers. An Empty value converts to 0, whereas a
// reference to an empty cell returns false, so callers can tell the two apart.
bool FormulaValue::ToDouble(double& out) const {
  switch (valueType) {
    case FormulaValueType::Integer:
      out = static_cast<double>(integerValue);
      return true;
    case FormulaValueType::Real:
    case FormulaValueType::Date:
    case FormulaValueType::TimeSpan:
    case FormulaValueType::Time:
    case FormulaValueType::DateTime:
      out = realValue;
      return true;
    case FormulaValueType::Logical:
      out = logicalValue ? 1.0 : 0.0;
      return true;
    case FormulaValueType::Empty:
      out = 0.0;
      return true;
    case FormulaValueType::Range: {
      FormulaValue value;
      return ReadReferencedValue(*this, value) && value.ToDouble(out);
    }
    default:
      return false;
  }
}

bool FormulaValue::ToInt64(int64_t& out) const {
  switch (valueType) {
    case FormulaValueType::Integer:
      out = integerValue;
      return true;
    case FormulaValueType::Real:
    case FormulaValueType::Date:
    case FormulaValueType::TimeSpan:
    case FormulaValueType::Time:
    case FormulaValueType::DateTime:
      // Still counts as success when the number is out of range, so INT64_MIN may stand for a
      // value that did not fit.
      out = TruncateToInt64(realValue);
      return true;
    case FormulaValueType::Logical:
      out = logicalValue ? 1 : 0;
      return true;
    case FormulaValueType::Empty:
      out = 0;
      return true;
    case FormulaValueType::Range: {
      FormulaValue value;
      return ReadReferencedValue(*this, value) && value.ToInt64(out);
    }
    default:
      return false;
  }
}

bool FormulaValue::ToInt32(int32_t& out) const {
  int64_t wide = 0;
  if (!ToInt64(wide)) return false;
  // Keeps the low 32 bits instead of clamping: 4294967297 becomes 1 and 2147483648 becomes
  // -2147483648. A real of 1e20 arrives as INT64_MIN, whose low half is zero, and so ends as 0.
  out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
  return true;
}

// Accepts more than the numeric conversions: text passes through and an error gives its literal.
// Among the declared types only ArgumentMarker, or a Range that cannot be read, fails.
bool FormulaValue::ToText(std::u16string& out) const {
  switch (valueType) {
    case FormulaValueType::Text:
    case FormulaValueType::FormulaText:
      out = textValue;
      return true;
    case FormulaValueType::Integer:
      out = FormatInteger(integerValue);
      return true;
    case FormulaValueType::Real:
    case FormulaValueType::Date:
    case FormulaValueType::TimeSpan:
    case FormulaValueType::Time:
    case FormulaValueType::DateTime:
      // Dates and times come out as their plain serial number, because no date format is applied
      // here.
      out = FormatGeneralNumber(realValue);
      return true;
    case FormulaValueType::Logical:
      out = logicalValue ? u"TRUE" : u"FALSE";
      return true;
    case FormulaValueType::Empty:
      out.clear();
      return true;
    case FormulaValueType::Error:
      out = std::u16string(ErrorTextFromCode(errorCode));
      return true;
    case FormulaValueType::Range: {
      FormulaValue value;
      return ReadReferencedValue(*this, value) && value.ToText(out);
    }
    default:
      return false;
  }
}

}  // namespace sheet::formula
