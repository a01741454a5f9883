// The 93 function plug-ins, one class per function, grouped as the functions are built.
//
// Each class answers its identity, argument counts, hint and category from the function table;
// its computation lives in its family hook or its own Evaluate. Functions whose computation is
// not built yet answer kNotBuiltStatus when called.
#pragma once

#include "formula/function_families.h"

namespace sheet::formula {

// Declares a plug-in class whose computation is still its family's default.
#define SHEET_FORMULA_PLUGIN(Class, Base, Id) \
  class Class final : public Base {           \
   public:                                    \
    Class() : Base(Id) {}                     \
  };

// Mathematical functions.
SHEET_FORMULA_PLUGIN(CFalseFunctionPlugin, CNoParameterFunctionPlugin, 0x80211001u)
SHEET_FORMULA_PLUGIN(CTrueFunctionPlugin, CNoParameterFunctionPlugin, 0x80211002u)
SHEET_FORMULA_PLUGIN(CPiFunctionPlugin, CNoParameterFunctionPlugin, 0x80211003u)
SHEET_FORMULA_PLUGIN(CRandFunctionPlugin, CNoParameterFunctionPlugin, 0x80211004u)
SHEET_FORMULA_PLUGIN(CAbsFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211005u)
SHEET_FORMULA_PLUGIN(CACosFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211006u)
SHEET_FORMULA_PLUGIN(CACosHFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211007u)
SHEET_FORMULA_PLUGIN(CASinFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211008u)
SHEET_FORMULA_PLUGIN(CASinHFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211009u)
SHEET_FORMULA_PLUGIN(CATanFunctionPlugin, CSingleNumberFunctionPlugin, 0x8021100Au)
SHEET_FORMULA_PLUGIN(CATanHFunctionPlugin, CSingleNumberFunctionPlugin, 0x8021100Bu)
SHEET_FORMULA_PLUGIN(CCosFunctionPlugin, CSingleNumberFunctionPlugin, 0x8021100Cu)
SHEET_FORMULA_PLUGIN(CEvenFunctionPlugin, CSingleNumberFunctionPlugin, 0x8021100Du)
SHEET_FORMULA_PLUGIN(CExpFunctionPlugin, CSingleNumberFunctionPlugin, 0x8021100Eu)
SHEET_FORMULA_PLUGIN(CFactFunctionPlugin, CSingleNumberFunctionPlugin, 0x8021100Fu)
SHEET_FORMULA_PLUGIN(CIntFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211010u)
SHEET_FORMULA_PLUGIN(CLnFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211011u)
SHEET_FORMULA_PLUGIN(CLog10FunctionPlugin, CSingleNumberFunctionPlugin, 0x80211012u)
SHEET_FORMULA_PLUGIN(COddFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211013u)
SHEET_FORMULA_PLUGIN(CSignFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211014u)
SHEET_FORMULA_PLUGIN(CSinFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211015u)
SHEET_FORMULA_PLUGIN(CSinHFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211016u)
SHEET_FORMULA_PLUGIN(CSqrtFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211017u)
SHEET_FORMULA_PLUGIN(CTanFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211018u)
SHEET_FORMULA_PLUGIN(CTanHFunctionPlugin, CSingleNumberFunctionPlugin, 0x80211019u)
SHEET_FORMULA_PLUGIN(CAtan2FunctionPlugin, CTwoNumberFunctionPlugin, 0x8021101Au)
SHEET_FORMULA_PLUGIN(CFloorFunctionPlugin, CTwoNumberFunctionPlugin, 0x8021101Bu)
SHEET_FORMULA_PLUGIN(CModFunctionPlugin, CTwoNumberFunctionPlugin, 0x8021101Cu)
SHEET_FORMULA_PLUGIN(CLogFunctionPlugin, CFunctionPlugin, 0x8021101Du)
SHEET_FORMULA_PLUGIN(CRoundFunctionPlugin, CTwoNumberFunctionPlugin, 0x8021101Eu)
SHEET_FORMULA_PLUGIN(CRoundDownFunctionPlugin, CTwoNumberFunctionPlugin, 0x8021101Fu)
SHEET_FORMULA_PLUGIN(CRoundUpFunctionPlugin, CTwoNumberFunctionPlugin, 0x80211020u)
SHEET_FORMULA_PLUGIN(CCosHFunctionPlugin, CSingleNumberFunctionPlugin, 0x8021105Cu)
SHEET_FORMULA_PLUGIN(CCeilingFunctionPlugin, CTwoNumberFunctionPlugin, 0x8021105Du)

// Aggregate functions.
SHEET_FORMULA_PLUGIN(CAndFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x8021102Cu)
SHEET_FORMULA_PLUGIN(CAverageFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x8021102Du)
SHEET_FORMULA_PLUGIN(CCountFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x8021102Eu)
SHEET_FORMULA_PLUGIN(CCountAFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x8021102Fu)
SHEET_FORMULA_PLUGIN(CMaxFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x80211030u)
SHEET_FORMULA_PLUGIN(CMinFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x80211031u)
SHEET_FORMULA_PLUGIN(COrFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x80211032u)
SHEET_FORMULA_PLUGIN(CProductFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x80211033u)
SHEET_FORMULA_PLUGIN(CStDevFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x80211034u)
SHEET_FORMULA_PLUGIN(CStDevPFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x80211035u)
SHEET_FORMULA_PLUGIN(CSumFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x80211036u)
SHEET_FORMULA_PLUGIN(CSumSqFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x80211037u)
SHEET_FORMULA_PLUGIN(CVarFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x80211038u)
SHEET_FORMULA_PLUGIN(CVarPFunctionPlugin, CSingleRangeIteratorFunctionPlugin, 0x80211039u)

// Text functions.
SHEET_FORMULA_PLUGIN(CLenFunctionPlugin, CSingleStringFunctionPlugin, 0x80211026u)
SHEET_FORMULA_PLUGIN(CLowerFunctionPlugin, CSingleStringFunctionPlugin, 0x80211027u)
SHEET_FORMULA_PLUGIN(CProperFunctionPlugin, CSingleStringFunctionPlugin, 0x80211028u)
SHEET_FORMULA_PLUGIN(CTrimFunctionPlugin, CSingleStringFunctionPlugin, 0x80211029u)
SHEET_FORMULA_PLUGIN(CUpperFunctionPlugin, CSingleStringFunctionPlugin, 0x8021102Au)
SHEET_FORMULA_PLUGIN(CValueFunctionPlugin, CSingleStringFunctionPlugin, 0x8021102Bu)
SHEET_FORMULA_PLUGIN(CConcatenateFunctionPlugin, CFunctionPlugin, 0x80211048u)
SHEET_FORMULA_PLUGIN(CFindFunctionPlugin, CFunctionPlugin, 0x80211049u)
SHEET_FORMULA_PLUGIN(CLeftFunctionPlugin, CFunctionPlugin, 0x8021104Au)
SHEET_FORMULA_PLUGIN(CMidFunctionPlugin, CFunctionPlugin, 0x8021104Bu)
SHEET_FORMULA_PLUGIN(CReplaceFunctionPlugin, CFunctionPlugin, 0x8021104Cu)
SHEET_FORMULA_PLUGIN(CReptFunctionPlugin, CFunctionPlugin, 0x8021104Du)
SHEET_FORMULA_PLUGIN(CRightFunctionPlugin, CFunctionPlugin, 0x8021104Eu)
SHEET_FORMULA_PLUGIN(CSearchFunctionPlugin, CFunctionPlugin, 0x8021104Fu)
SHEET_FORMULA_PLUGIN(CSubstituteFunctionPlugin, CFunctionPlugin, 0x80211050u)

// Logical, information and conditional functions.
SHEET_FORMULA_PLUGIN(CColumnFunctionPlugin, CSingleRangeFunctionPlugin, 0x80211021u)
SHEET_FORMULA_PLUGIN(CColumnsFunctionPlugin, CSingleRangeFunctionPlugin, 0x80211022u)
SHEET_FORMULA_PLUGIN(CIsBlankFunctionPlugin, CSingleRangeFunctionPlugin, 0x80211023u)
SHEET_FORMULA_PLUGIN(CRowFunctionPlugin, CSingleRangeFunctionPlugin, 0x80211024u)
SHEET_FORMULA_PLUGIN(CRowsFunctionPlugin, CSingleRangeFunctionPlugin, 0x80211025u)
SHEET_FORMULA_PLUGIN(CIsErrFunctionPlugin, CExpressionFunctionPlugin, 0x8021103Au)
SHEET_FORMULA_PLUGIN(CIsErrorFunctionPlugin, CExpressionFunctionPlugin, 0x8021103Bu)
SHEET_FORMULA_PLUGIN(CIsNAFunctionPlugin, CExpressionFunctionPlugin, 0x8021103Cu)
SHEET_FORMULA_PLUGIN(CIsLogicalFunctionPlugin, CExpressionFunctionPlugin, 0x8021103Du)
SHEET_FORMULA_PLUGIN(CIsNonTextFunctionPlugin, CExpressionFunctionPlugin, 0x8021103Eu)
SHEET_FORMULA_PLUGIN(CIsNumberFunctionPlugin, CExpressionFunctionPlugin, 0x8021103Fu)
SHEET_FORMULA_PLUGIN(CIsRefFunctionPlugin, CExpressionFunctionPlugin, 0x80211040u)
SHEET_FORMULA_PLUGIN(CIsTextFunctionPlugin, CExpressionFunctionPlugin, 0x80211041u)
SHEET_FORMULA_PLUGIN(CNFunctionPlugin, CExpressionFunctionPlugin, 0x80211042u)
SHEET_FORMULA_PLUGIN(CTFunctionPlugin, CExpressionFunctionPlugin, 0x80211043u)
SHEET_FORMULA_PLUGIN(CIfFunctionPlugin, CFunctionPlugin, 0x80211044u)
SHEET_FORMULA_PLUGIN(CNotFunctionPlugin, CFunctionPlugin, 0x80211045u)
SHEET_FORMULA_PLUGIN(CCountIfFunctionPlugin, CFunctionPlugin, 0x80211046u)
SHEET_FORMULA_PLUGIN(CSumIfFunctionPlugin, CFunctionPlugin, 0x80211047u)
SHEET_FORMULA_PLUGIN(CExactFunctionPlugin, CFunctionPlugin, 0x8021105Bu)

// Date and time functions.
SHEET_FORMULA_PLUGIN(CDateFunctionPlugin, CFunctionPlugin, 0x80211051u)
SHEET_FORMULA_PLUGIN(CDayFunctionPlugin, CFunctionPlugin, 0x80211052u)
SHEET_FORMULA_PLUGIN(CHourFunctionPlugin, CFunctionPlugin, 0x80211053u)
SHEET_FORMULA_PLUGIN(CMinuteFunctionPlugin, CFunctionPlugin, 0x80211054u)
SHEET_FORMULA_PLUGIN(CMonthFunctionPlugin, CFunctionPlugin, 0x80211055u)
SHEET_FORMULA_PLUGIN(CSecondFunctionPlugin, CFunctionPlugin, 0x80211056u)
SHEET_FORMULA_PLUGIN(CTimeFunctionPlugin, CFunctionPlugin, 0x80211057u)
SHEET_FORMULA_PLUGIN(CWeekdayFunctionPlugin, CFunctionPlugin, 0x80211058u)
SHEET_FORMULA_PLUGIN(CYearFunctionPlugin, CFunctionPlugin, 0x80211059u)

#undef SHEET_FORMULA_PLUGIN

// PARENTHESIS, the call that the parser makes for a parenthesised expression. It displays
// without a name, so the call reads as a bare parenthesised expression.
class CParenthesisFunctionPlugin final : public CExpressionFunctionPlugin {
 public:
  CParenthesisFunctionPlugin() : CExpressionFunctionPlugin(kParenthesisId) {}
  std::u16string_view GetDisplayName() override { return {}; }
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

// A new plug-in object for a function of the table (one reference held by the result); null
// for an identifier outside it.
Ptr<IFunctionPlugin> CreateFunctionPlugin(CAFId id);

}  // namespace sheet::formula
