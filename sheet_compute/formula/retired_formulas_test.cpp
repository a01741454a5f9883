// The formula store's hand-off of replaced formulas to another thread for release.
#include <gtest/gtest.h>

#include <thread>

#include "formula/calculation_engine.h"
#include "sheet/fake_formula_context.h"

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

// The count of a token every compiled "=SUM(1,2)" shares: it falls as those formulas are freed.
int32_t SharedTokenHolders(CCalculationEngine& engine) {
  return engine.ArgumentSeparatorToken()->GetRefCount();
}

TEST_F(RetiredFormulasTest, InTheBackgroundFullBatchesAreFreedOnAnotherThread) {
  engine_->ReleaseRetiredInBackground();
  const int32_t before = SharedTokenHolders(*engine_);
  const size_t replaced = CCalculationEngine::kRetiredBatch * 2 + 3;
  for (size_t i = 0; i <= replaced; ++i) engine_->SetFormulaRep(4, Compiled(u"=SUM(1,2)"));
  // Two full batches went to the background thread; the rest waits for the next batch.
  EXPECT_EQ(engine_->RetiredFormulaCount(), 3u);
  engine_->WaitForBackgroundRelease();
  EXPECT_EQ(SharedTokenHolders(*engine_), before + 1 + 3);  // the stored formula and the 3 left
  engine_->ReleaseRetiredFormulas();
  EXPECT_EQ(SharedTokenHolders(*engine_), before + 1);
  EXPECT_TRUE(engine_->GetFormulaRep(4));
}

TEST_F(RetiredFormulasTest, AnEngineFreesWhatItsBackgroundThreadStillHolds) {
  // Replaced from several threads in turn (as inline callers do), then dropped at once: the
  // destructor finishes the background work before the engine's own parts go.
  engine_->ReleaseRetiredInBackground();
  for (int t = 0; t < 4; ++t) {
    std::thread([&] {
      for (size_t i = 0; i < CCalculationEngine::kRetiredBatch; ++i) {
        engine_->SetFormulaRep(static_cast<int32_t>(i % 3) + 1, Compiled(u"=SUM(1,2)"));
      }
    }).join();
  }
  engine_.reset();
}

TEST_F(RetiredFormulasTest, TheWriterReadsTheTableItWrote) {
  Ptr<CFormulaRep> formula = Compiled(u"=7");
  engine_->SetFormulaRep(5, formula);
  EXPECT_EQ(engine_->GetFormulaRepOnWriter(5), formula);
  EXPECT_FALSE(engine_->GetFormulaRepOnWriter(6));
}

}  // namespace
}  // namespace sheet::formula
