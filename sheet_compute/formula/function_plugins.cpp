#include "formula/function_plugins.h"

#include "formula/functions/function_factory.h"

namespace sheet::formula {

EErrorValue CParenthesisFunctionPlugin::Evaluate(IFormulaContext* context,
                                                 const CellAddress& formulaCell,
                                                 FormulaValue& result, ArgumentList& arguments) {
  if (arguments.empty()) return EErrorValue::ErrorForm;
  const FormulaValue& x = arguments.front();
  if (IsNumberKind(x.valueType)) {
    result = FormulaValue::MakeReal(x.realValue);
    return EErrorValue::NoError;
  }
  if (x.Is(FormulaValueType::Integer)) {
    result = FormulaValue::MakeInteger(x.integerValue);
    return EErrorValue::NoError;
  }
  if (x.Is(FormulaValueType::Logical)) {
    result = FormulaValue::MakeLogical(x.logicalValue);
    return EErrorValue::NoError;
  }
  if (!x.Is(FormulaValueType::Range)) return EErrorValue::ErrorForm;
  Ptr<IFormulaCell> cell;
  if (EErrorValue code = ReadReferencedCell(context, formulaCell, x, cell);
      code != EErrorValue::NoError) {
    return code;
  }
  const int32_t kind = cell->HasValue() ? cell->GetValueType() : 0;
  switch (kind) {
    case 0:
      result = FormulaValue::MakeInteger(0);
      return EErrorValue::NoError;
    case 1:
      result = FormulaValue::MakeText(cell->GetText());
      return EErrorValue::NoError;
    case 2:
      result = FormulaValue::MakeInteger(cell->GetInteger());
      return EErrorValue::NoError;
    case 3:
      result = FormulaValue::MakeReal(cell->GetNumber());
      return EErrorValue::NoError;
    default:
      return EErrorValue::ErrorForm;
  }
}

Ptr<IFunctionPlugin> CreateFunctionPlugin(CAFId id) {
  // The functions' computations live in formula/functions/.
  if (Ptr<IFunctionPlugin> built = functions::CreateBuiltFunctionPlugin(id)) return built;
  switch (id) {
    case 0x80211001u:
      return MakeRef<CFalseFunctionPlugin>();
    case 0x80211002u:
      return MakeRef<CTrueFunctionPlugin>();
    case 0x80211003u:
      return MakeRef<CPiFunctionPlugin>();
    case 0x80211004u:
      return MakeRef<CRandFunctionPlugin>();
    case 0x80211005u:
      return MakeRef<CAbsFunctionPlugin>();
    case 0x80211006u:
      return MakeRef<CACosFunctionPlugin>();
    case 0x80211007u:
      return MakeRef<CACosHFunctionPlugin>();
    case 0x80211008u:
      return MakeRef<CASinFunctionPlugin>();
    case 0x80211009u:
      return MakeRef<CASinHFunctionPlugin>();
    case 0x8021100Au:
      return MakeRef<CATanFunctionPlugin>();
    case 0x8021100Bu:
      return MakeRef<CATanHFunctionPlugin>();
    case 0x8021100Cu:
      return MakeRef<CCosFunctionPlugin>();
    case 0x8021100Du:
      return MakeRef<CEvenFunctionPlugin>();
    case 0x8021100Eu:
      return MakeRef<CExpFunctionPlugin>();
    case 0x8021100Fu:
      return MakeRef<CFactFunctionPlugin>();
    case 0x80211010u:
      return MakeRef<CIntFunctionPlugin>();
    case 0x80211011u:
      return MakeRef<CLnFunctionPlugin>();
    case 0x80211012u:
      return MakeRef<CLog10FunctionPlugin>();
    case 0x80211013u:
      return MakeRef<COddFunctionPlugin>();
    case 0x80211014u:
      return MakeRef<CSignFunctionPlugin>();
    case 0x80211015u:
      return MakeRef<CSinFunctionPlugin>();
    case 0x80211016u:
      return MakeRef<CSinHFunctionPlugin>();
    case 0x80211017u:
      return MakeRef<CSqrtFunctionPlugin>();
    case 0x80211018u:
      return MakeRef<CTanFunctionPlugin>();
    case 0x80211019u:
      return MakeRef<CTanHFunctionPlugin>();
    case 0x8021101Au:
      return MakeRef<CAtan2FunctionPlugin>();
    case 0x8021101Bu:
      return MakeRef<CFloorFunctionPlugin>();
    case 0x8021101Cu:
      return MakeRef<CModFunctionPlugin>();
    case 0x8021101Du:
      return MakeRef<CLogFunctionPlugin>();
    case 0x8021101Eu:
      return MakeRef<CRoundFunctionPlugin>();
    case 0x8021101Fu:
      return MakeRef<CRoundDownFunctionPlugin>();
    case 0x80211020u:
      return MakeRef<CRoundUpFunctionPlugin>();
    case 0x80211021u:
      return MakeRef<CColumnFunctionPlugin>();
    case 0x80211022u:
      return MakeRef<CColumnsFunctionPlugin>();
    case 0x80211023u:
      return MakeRef<CIsBlankFunctionPlugin>();
    case 0x80211024u:
      return MakeRef<CRowFunctionPlugin>();
    case 0x80211025u:
      return MakeRef<CRowsFunctionPlugin>();
    case 0x80211026u:
      return MakeRef<CLenFunctionPlugin>();
    case 0x80211027u:
      return MakeRef<CLowerFunctionPlugin>();
    case 0x80211028u:
      return MakeRef<CProperFunctionPlugin>();
    case 0x80211029u:
      return MakeRef<CTrimFunctionPlugin>();
    case 0x8021102Au:
      return MakeRef<CUpperFunctionPlugin>();
    case 0x8021102Bu:
      return MakeRef<CValueFunctionPlugin>();
    case 0x8021102Cu:
      return MakeRef<CAndFunctionPlugin>();
    case 0x8021102Du:
      return MakeRef<CAverageFunctionPlugin>();
    case 0x8021102Eu:
      return MakeRef<CCountFunctionPlugin>();
    case 0x8021102Fu:
      return MakeRef<CCountAFunctionPlugin>();
    case 0x80211030u:
      return MakeRef<CMaxFunctionPlugin>();
    case 0x80211031u:
      return MakeRef<CMinFunctionPlugin>();
    case 0x80211032u:
      return MakeRef<COrFunctionPlugin>();
    case 0x80211033u:
      return MakeRef<CProductFunctionPlugin>();
    case 0x80211034u:
      return MakeRef<CStDevFunctionPlugin>();
    case 0x80211035u:
      return MakeRef<CStDevPFunctionPlugin>();
    case 0x80211036u:
      return MakeRef<CSumFunctionPlugin>();
    case 0x80211037u:
      return MakeRef<CSumSqFunctionPlugin>();
    case 0x80211038u:
      return MakeRef<CVarFunctionPlugin>();
    case 0x80211039u:
      return MakeRef<CVarPFunctionPlugin>();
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
    case 0x80211044u:
      return MakeRef<CIfFunctionPlugin>();
    case 0x80211045u:
      return MakeRef<CNotFunctionPlugin>();
    case 0x80211046u:
      return MakeRef<CCountIfFunctionPlugin>();
    case 0x80211047u:
      return MakeRef<CSumIfFunctionPlugin>();
    case 0x80211048u:
      return MakeRef<CConcatenateFunctionPlugin>();
    case 0x80211049u:
      return MakeRef<CFindFunctionPlugin>();
    case 0x8021104Au:
      return MakeRef<CLeftFunctionPlugin>();
    case 0x8021104Bu:
      return MakeRef<CMidFunctionPlugin>();
    case 0x8021104Cu:
      return MakeRef<CReplaceFunctionPlugin>();
    case 0x8021104Du:
      return MakeRef<CReptFunctionPlugin>();
    case 0x8021104Eu:
      return MakeRef<CRightFunctionPlugin>();
    case 0x8021104Fu:
      return MakeRef<CSearchFunctionPlugin>();
    case 0x80211050u:
      return MakeRef<CSubstituteFunctionPlugin>();
    case 0x80211051u:
      return MakeRef<CDateFunctionPlugin>();
    case 0x80211052u:
      return MakeRef<CDayFunctionPlugin>();
    case 0x80211053u:
      return MakeRef<CHourFunctionPlugin>();
    case 0x80211054u:
      return MakeRef<CMinuteFunctionPlugin>();
    case 0x80211055u:
      return MakeRef<CMonthFunctionPlugin>();
    case 0x80211056u:
      return MakeRef<CSecondFunctionPlugin>();
    case 0x80211057u:
      return MakeRef<CTimeFunctionPlugin>();
    case 0x80211058u:
      return MakeRef<CWeekdayFunctionPlugin>();
    case 0x80211059u:
      return MakeRef<CYearFunctionPlugin>();
    case 0x8021105Au:
      return MakeRef<CParenthesisFunctionPlugin>();
    case 0x8021105Bu:
      return MakeRef<CExactFunctionPlugin>();
    case 0x8021105Cu:
      return MakeRef<CCosHFunctionPlugin>();
    case 0x8021105Du:
      return MakeRef<CCeilingFunctionPlugin>();
    default:
      return nullptr;
  }
}

}  // namespace sheet::formula
