// The formula store's hand-off of replaced formulas to another thread for release.
#include <gtest/gtest.h>

#include "formula/calculation_engine.h"
#include "formula/fake_formula_context.h"

namespace sheet::formula {
namespace {

class RetiredFormulasTest : public ::testing::Test {
 protected:
  RetiredFormulasTest() { engine_->Update(&context_); }
  Ptr<CFormulaRep> Compiled(const char16_t* text) {
    Ptr<CFormulaRep> formula;
    engine_->CompileFormula(text, {0, 1, 1}, formula, false);
    return formula;
  }
  testing::FakeFormulaContext context_;
  Ptr<CCalculationEngine> engine_ = MakeRef<CCalculationEngine>();
};

TEST_F(RetiredFormulasTest, OnlyFormulasNothingElseHoldsWaitForRelease) {
  engine_->SetFormulaRep(1, Compiled(u"=1"));
  Ptr<CFormulaRep> held = Compiled(u"=2");
  engine_->SetFormulaRep(2, held);
  Ptr<CFormulaRep> evaluating = Compiled(u"=3");
  engine_->SetFormulaRep(3, evaluating);
  evaluating->BeginEvaluation();
  evaluating.reset();

  engine_->SetFormulaRep(1, Compiled(u"=4"));  // only the store held "=1": retired
  engine_->SetFormulaRep(2, Compiled(u"=5"));  // still held here: just let go
  engine_->SetFormulaRep(3, Compiled(u"=6"));  // mid-evaluation: released (and ended) at once
  EXPECT_EQ(engine_->RetiredFormulaCount(), 1u);
  EXPECT_EQ(held->GetRefCount(), 1);
  EXPECT_EQ(held->GetText({0, 1, 1}), u"=2");

  engine_->ReleaseRetiredFormulas(2);  // fewer than asked for: kept
  EXPECT_EQ(engine_->RetiredFormulaCount(), 1u);
  engine_->ReleaseRetiredFormulas();
  EXPECT_EQ(engine_->RetiredFormulaCount(), 0u);
  EXPECT_EQ(engine_->GetFormulaRep(1)->GetText({0, 1, 1}), u"=4");
}

TEST_F(RetiredFormulasTest, BeyondTheBoundTheReplacingThreadReleases) {
  for (size_t i = 0; i <= CCalculationEngine::kMaxRetired + 1; ++i) {
    engine_->SetFormulaRep(9, Compiled(u"=1+2"));
  }
  EXPECT_EQ(engine_->RetiredFormulaCount(), CCalculationEngine::kMaxRetired);
  engine_->ReleaseRetiredFormulas();
  EXPECT_EQ(engine_->RetiredFormulaCount(), 0u);
}

}  // namespace
}  // namespace sheet::formula
