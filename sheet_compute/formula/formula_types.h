// Small enumerations shared by the formula engine: value kinds, token classes and subtypes,
// operator codes and function identifiers.
#pragma once

#include <cstdint>

namespace sheet::formula {

// The kind held by a FormulaValue. 1 to 8 are the cell value kinds, so a cell's kind copies
// into a value unchanged; 4 to 7 are the date and time kinds (a date serial tagged by kind).
enum class FormulaValueType : int32_t {
  Text = 1,
  Integer = 2,
  Real = 3,
  Date = 4,
  TimeSpan = 5,
  Time = 6,
  DateTime = 7,
  FormulaText = 8,
  Logical = 9,
  Range = 10,
  Empty = 11,
  ArgumentMarker = 12,
  Error = 13,
};

// Real or one of the date and time kinds 4 to 7.
constexpr bool IsNumberKind(FormulaValueType t) {
  return t >= FormulaValueType::Real && t <= FormulaValueType::DateTime;
}
constexpr bool IsDateKind(FormulaValueType t) {
  return t >= FormulaValueType::Date && t <= FormulaValueType::DateTime;
}

enum class TokenClass : int32_t {
  Operand = 0,
  Function = 1,
  ArgumentSeparator = 3,
  PrefixOperator = 4,
  BinaryOperator = 5,
  PostfixOperator = 6,
};

enum class TokenSubtype : int32_t {
  None = 0,  // argument separator; "derive from the text" for operator construction
  Open = 1,
  Close = 2,
  Text = 3,
  Number = 4,
  Logical = 5,
  Comparison = 5,
  Error = 6,
  Range = 7,
  Arithmetic = 8,
  Concatenation = 9,
};

enum class OperatorCode : int32_t {
  Add = 0,
  Negate = 1,
  Subtract = 2,
  Multiply = 3,
  Divide = 4,
  Power = 5,
  Concatenate = 6,
  Equal = 7,
  Greater = 8,
  Less = 9,
  Percent = 10,
  GreaterEqual = 11,
  LessEqual = 12,
  NotEqual = 13,
};

// Function identifier. Stored formula texts carry it in unsigned decimal, so the values never
// change. The functions' identifiers are named here and nowhere else.
using CAFId = uint32_t;
enum class FunctionId : CAFId {
  None = 0x80211000u,  // no function: the marker where a call's arguments begin
  False = 0x80211001u,
  True = 0x80211002u,
  Pi = 0x80211003u,
  Rand = 0x80211004u,
  Abs = 0x80211005u,
  Acos = 0x80211006u,
  Acosh = 0x80211007u,
  Asin = 0x80211008u,
  Asinh = 0x80211009u,
  Atan = 0x8021100Au,
  Atanh = 0x8021100Bu,
  Cos = 0x8021100Cu,
  Even = 0x8021100Du,
  Exp = 0x8021100Eu,
  Fact = 0x8021100Fu,
  Int = 0x80211010u,
  Ln = 0x80211011u,
  Log10 = 0x80211012u,
  Odd = 0x80211013u,
  Sign = 0x80211014u,
  Sin = 0x80211015u,
  Sinh = 0x80211016u,
  Sqrt = 0x80211017u,
  Tan = 0x80211018u,
  Tanh = 0x80211019u,
  Atan2 = 0x8021101Au,
  Floor = 0x8021101Bu,
  Mod = 0x8021101Cu,
  Log = 0x8021101Du,
  Round = 0x8021101Eu,
  RoundDown = 0x8021101Fu,
  RoundUp = 0x80211020u,
  Column = 0x80211021u,
  Columns = 0x80211022u,
  IsBlank = 0x80211023u,
  Row = 0x80211024u,
  Rows = 0x80211025u,
  Len = 0x80211026u,
  Lower = 0x80211027u,
  Proper = 0x80211028u,
  Trim = 0x80211029u,
  Upper = 0x8021102Au,
  Value = 0x8021102Bu,
  And = 0x8021102Cu,
  Average = 0x8021102Du,
  Count = 0x8021102Eu,
  CountA = 0x8021102Fu,
  Max = 0x80211030u,
  Min = 0x80211031u,
  Or = 0x80211032u,
  Product = 0x80211033u,
  StDev = 0x80211034u,
  StDevP = 0x80211035u,
  Sum = 0x80211036u,
  SumSq = 0x80211037u,
  Var = 0x80211038u,
  VarP = 0x80211039u,
  IsErr = 0x8021103Au,
  IsError = 0x8021103Bu,
  IsNA = 0x8021103Cu,
  IsLogical = 0x8021103Du,
  IsNonText = 0x8021103Eu,
  IsNumber = 0x8021103Fu,
  IsRef = 0x80211040u,
  IsText = 0x80211041u,
  N = 0x80211042u,
  T = 0x80211043u,
  If = 0x80211044u,
  Not = 0x80211045u,
  CountIf = 0x80211046u,
  SumIf = 0x80211047u,
  Concatenate = 0x80211048u,
  Find = 0x80211049u,
  Left = 0x8021104Au,
  Mid = 0x8021104Bu,
  Replace = 0x8021104Cu,
  Rept = 0x8021104Du,
  Right = 0x8021104Eu,
  Search = 0x8021104Fu,
  Substitute = 0x80211050u,
  Date = 0x80211051u,
  Day = 0x80211052u,
  Hour = 0x80211053u,
  Minute = 0x80211054u,
  Month = 0x80211055u,
  Second = 0x80211056u,
  Time = 0x80211057u,
  Weekday = 0x80211058u,
  Year = 0x80211059u,
  Parenthesis = 0x8021105Au,
  Exact = 0x8021105Bu,
  Cosh = 0x8021105Cu,
  Ceiling = 0x8021105Du,
};
constexpr CAFId ToCAFId(FunctionId id) { return static_cast<CAFId>(id); }

inline constexpr CAFId kNoFunctionId = ToCAFId(FunctionId::None);
inline constexpr CAFId kFirstFunctionId = ToCAFId(FunctionId::False);
inline constexpr CAFId kParenthesisId = ToCAFId(FunctionId::Parenthesis);

enum class FunctionCategory : int32_t {
  DateTime = 1,
  Information = 2,
  Logical = 3,
  Reference = 4,
  Mathematical = 5,
  Statistical = 6,
  Text = 7,
  Internal = 8,
};

}  // namespace sheet::formula
