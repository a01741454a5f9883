#include "data_handler/recalculation/recalculator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/xovm.h"
#include "data_handler/changes/change_manager.h"
#include "sheet/engine_test_support.h"
#include "sheet/graph_test_support.h"
#include "sheet/seed_list.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::GraphFixture;
using testing::TestEngine;

TEST(RecalculatorTest, ChangedCellRecomputesItsReadersInDependencyOrder) {
  GraphFixture f;
  f.Number(At("A1"), 1);
  f.Formula(At("B1"), u"=A1+1");
  f.Formula(At("C1"), u"=B1*2");
  f.Formula(At("D1"), u"=A1+C1");
  f.Recalculate();
  EXPECT_EQ(f.NumberAt(At("D1")), 5);

  f.Number(At("A1"), 5);
  EXPECT_EQ(f.Recalculate(), (std::vector<CellAddress>{At("B1"), At("C1"), At("D1")}));
  EXPECT_EQ(f.NumberAt(At("D1")), 17);
}

// COUNTIF takes a step per cell of its range: asked to give way, the evaluation stops, keeps the
// cell at the front and later resumes where it stopped instead of starting again.
TEST(RecalculatorTest, EvaluationThatGivesWayResumesWhereItStopped) {
  GraphFixture f;
  for (int row = 0; row < 20; ++row) f.Number({0, 0, row}, row);
  f.Recalculate();
  f.Formula(At("B1"), u"=COUNTIF(A1:A20,\">4\")");
  const uint64_t evaluations = f.recalculator.EvaluationCount();
  f.giveWay = true;
  for (int step = 0; step < 5; ++step) EXPECT_FALSE(f.recalculator.Recalculate()) << step;
  EXPECT_EQ(f.recalculator.FindPendingCell(At("B1")), CPendingCells::Lookup::Pending);
  f.giveWay = false;
  EXPECT_EQ(f.Recalculate(), (std::vector<CellAddress>{At("B1")}));
  EXPECT_EQ(f.NumberAt(At("B1")), 15);
  EXPECT_EQ(f.recalculator.EvaluationCount(), evaluations + 1);
}

// A cell whose evaluation gave way and that must then wait for a changed cell it reads starts
// its evaluation again behind that cell, and so do evaluations that a structural change abandons.
TEST(RecalculatorTest, ParkedEvaluationStartsAgainWhenRequeuedOrAbandoned) {
  GraphFixture f;
  for (int row = 0; row < 20; ++row) f.Number({0, 0, row}, row);
  f.Formula(At("B1"), u"=COUNTIF(A1:A20,\">4\")");
  f.Recalculate();
  const uint64_t evaluations = f.recalculator.EvaluationCount();

  f.Number(At("A1"), 100);
  f.giveWay = true;
  f.recalculator.Recalculate();                // queues B1 behind A1
  f.recalculator.Recalculate();                // A1: no formula
  EXPECT_FALSE(f.recalculator.Recalculate());  // B1 gives way
  f.Number(At("A2"), 100);
  f.giveWay = false;
  EXPECT_EQ(f.Recalculate(), (std::vector<CellAddress>{At("B1")}));
  EXPECT_EQ(f.NumberAt(At("B1")), 17);
  EXPECT_EQ(f.recalculator.EvaluationCount(), evaluations + 2);

  f.Number(At("A3"), 100);
  f.giveWay = true;
  f.recalculator.Recalculate();
  f.recalculator.Recalculate();
  EXPECT_FALSE(f.recalculator.Recalculate());
  f.recalculator.AbandonPartialEvaluations();
  f.giveWay = false;
  EXPECT_EQ(f.Recalculate(), (std::vector<CellAddress>{At("B1")}));
  EXPECT_EQ(f.NumberAt(At("B1")), 18);
  EXPECT_EQ(f.recalculator.EvaluationCount(), evaluations + 4);
}

// The store's view for evaluation, except that reading one cell raises the engine's exception.
class CFaultyCellContext final : public formula::IFormulaContext {
 public:
  CFaultyCellContext(formula::IFormulaContext& store, const CellAddress& faulty)
      : store_(store), faulty_(faulty) {}
  formula::Ptr<formula::IFormulaRangeSet> ParseRangeSet(std::u16string_view text,
                                                        const CellAddress& base,
                                                        bool storedForm) override {
    return store_.ParseRangeSet(text, base, storedForm);
  }
  formula::Ptr<formula::IFormulaCell> GetCellData(const CellAddress& address) override {
    if (address == faulty_) throw base::XOVM(u"Invalid sheet requested");
    return store_.GetCellData(address);
  }
  formula::Ptr<formula::IFormulaRangeIterator> CreateRangeIterator(
      formula::IFormulaRangeSet& rangeSet, const CellAddress& base) override {
    return store_.CreateRangeIterator(rangeSet, base);
  }
  bool ReadCellValue(const CellAddress& address, formula::FormulaValue& value) override {
    if (address == faulty_) throw base::XOVM(u"Invalid sheet requested");
    return store_.ReadCellValue(address, value);
  }

 private:
  formula::IFormulaContext& store_;
  CellAddress faulty_;
};

// An evaluation that raises an exception leaves #VALUE! in its cell, and the first fault of each
// cell goes to the log with the cell and the exception's message; recalculating it again adds no
// line.
TEST(RecalculatorTest, FaultStoresValueErrorAndIsLoggedOncePerCell) {
  GraphFixture f(2);
  f.memory->SetSheetName(1, u"Data");
  CFaultyCellContext faulty(*f.context, At("A1", 1));
  f.recalculator.Attach(f.memory.get(), f.engine.get(), &faulty);
  std::vector<std::string> lines;
  f.recalculator.SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  f.Number(At("A1", 1), 1);
  f.Formula(At("B1", 1), u"=A1+1");
  f.Formula(At("C12", 1), u"=SUM(A1:A3)*2");
  f.Formula(At("D1", 1), u"=B2+1");
  f.Recalculate();
  for (const char* cell : {"B1", "C12"}) {
    EXPECT_TRUE(f.memory->IsError(At(cell, 1))) << cell;
    EXPECT_EQ(f.memory->GetErrorCode(At(cell, 1)), base::ErrorValue) << cell;
  }
  EXPECT_EQ(f.NumberAt(At("D1", 1)), 1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Recalculation: evaluating the formula of cell C12 on sheet 1 (\"Data\") "
                       "failed, the cell shows #VALUE!: Invalid sheet requested",
                       "Recalculation: evaluating the formula of cell B1 on sheet 1 (\"Data\") "
                       "failed, the cell shows #VALUE!: Invalid sheet requested"}));

  f.Number(At("A1", 1), 2);
  f.Recalculate();
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(f.memory->GetErrorCode(At("B1", 1)), base::ErrorValue);
}

// Small sheets on one cycle through all of them: row 2 of each reads its rows above and the
// neighbours' row 3, row 3 the neighbours' row 2, entered sheet by sheet, so that every formula
// joins the cycle that the formulas before it make. A cell that showed #CIRC! before keeps
// showing it, so a formula joining the cycle recomputes what it changes (itself, the cells it
// puts on the cycle and what reads them by other ways), not the whole cycle again.
TEST(RecalculatorTest, JoiningACycleRecomputesWhatItChangesNotTheCycle) {
  constexpr int32_t kSheets = 8;
  constexpr int32_t kColumns = 26;
  TestEngine e(true, kSheets);
  auto name = [](int32_t sheet) {
    return u"S" + std::u16string(1, static_cast<char16_t>(u'0' + sheet));
  };
  for (int32_t s = 0; s < kSheets; ++s) {
    e.handler->SetSheetName(2, s, name(s), nullptr);
    for (int32_t c = 0; c < kColumns; ++c) e.Number({s, c, 0}, c + 1);
  }
  // Outside the cycle: a reader of a cell that joins it, and one of that reader.
  e.Formula(At("A10"), u"=IF(ISERROR(A3),100,0)+A1");
  e.Formula(At("B10"), u"=A10*2");
  EXPECT_EQ(e.Show(At("B10")), "2");
  const uint64_t before = e.Manager().EvaluationCount();
  int formulas = 0;
  for (int32_t s = 0; s < kSheets; ++s) {
    const std::u16string previous = u"'" + name((s + kSheets - 1) % kSheets) + u"'!";
    const std::u16string next = u"'" + name((s + 1) % kSheets) + u"'!";
    for (int32_t r = 1; r <= 2; ++r) {
      const std::u16string row = r == 1 ? u"2" : u"3";
      const std::u16string other = r == 1 ? u"3" : u"2";
      for (int32_t c = 0; c < kColumns; ++c) {
        e.Formula({s, c, r}, u"=SUM($A$1:$Z$" + row + u")+SUM(" + previous + u"$A$" + other +
                                 u":$Z$" + other + u")+SUM(" + next + u"$A$" + other + u":$Z$" +
                                 other + u")-" +
                                 std::u16string(1, static_cast<char16_t>(u'0' + c % 10)));
        ++formulas;
        EXPECT_EQ(e.Show({s, c, r}), "#CIRC!") << s << " " << c << " " << r;
      }
    }
  }
  EXPECT_EQ(e.Show(At("B10")), "202");
  // Each formula once, and the two readers once more when A3 joined.
  EXPECT_EQ(e.Manager().EvaluationCount() - before, static_cast<uint64_t>(formulas) + 2);

  // A cycle closed through a cycle found before: D20 joins it, and only through B20 and C20,
  // which keep their #CIRC!, does the new formula reach D20; D20's reader is recomputed all the
  // same. Breaking the cycles again recomputes every cell that was on them.
  e.Formula(At("B20"), u"=C20+E20");
  e.Formula(At("C20"), u"=B20");
  e.Formula(At("D20"), u"=IF(ISERROR(C20),5,0)");
  e.Formula(At("F20"), u"=D20+1");
  EXPECT_EQ(e.Show(At("F20")), "6");
  e.Formula(At("E20"), u"=D20");
  for (const char* cell : {"B20", "C20", "D20", "E20"})
    EXPECT_EQ(e.Show(At(cell)), "#CIRC!") << cell;
  EXPECT_EQ(e.Show(At("F20")), "#VALUE!");
  e.Number(At("E20"), 1);
  EXPECT_EQ(e.Show(At("D20")), "5");
  EXPECT_EQ(e.Show(At("F20")), "6");
  e.Formula(At("B20"), u"=E20");
  for (const auto& [cell, shown] : std::vector<std::pair<const char*, const char*>>{
           {"B20", "1"}, {"C20", "1"}, {"D20", "0"}, {"F20", "1"}}) {
    EXPECT_EQ(e.Show(At(cell)), shown) << cell;
  }
}

// A cell of a standing cycle written again and again while the dependents are not queued (as
// when requests come faster than the worker recalculates; here the recalculation is held): the
// cells remembered circular since the last expansion are the cycle's, each once, however many
// rewrites come, and the expansion empties the list. On one sheet, and through three sheets.
TEST(RecalculatorTest, RewritesOfACycleCellKeepTheCycleListedOnce) {
  constexpr int32_t kCells = 24;
  constexpr int kRewrites = 40;
  auto utf16 = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
  for (const int32_t sheets : {1, 3}) {
    SCOPED_TRACE(std::to_string(sheets) + " sheets");
    TestEngine e(true, sheets);
    for (int32_t s = 0; s < sheets; ++s)
      e.handler->SetSheetName(2, s, utf16("S" + std::to_string(s)), nullptr);
    std::vector<CellAddress> cycle;
    for (int32_t i = 0; i < kCells; ++i) cycle.push_back({i % sheets, 0, i / sheets});
    // `=<the next cell>+`, the last cell's next being the first.
    auto readsNext = [&](int32_t i) {
      const CellAddress& to = cycle[static_cast<size_t>((i + 1) % kCells)];
      return "='S" + std::to_string(to.sheet) + "'!A" + std::to_string(to.row + 1) + "+";
    };
    for (int32_t i = 0; i < kCells; ++i) {
      e.Formula(cycle[static_cast<size_t>(i)], utf16(readsNext(i) + "1"));
    }
    e.handler->WaitForQueuedChanges();
    e.handler->HoldRecalculation(true);
    for (int k = 1; k <= kRewrites; ++k)
      e.Formula(cycle[0], utf16(readsNext(0) + std::to_string(k)));
    e.handler->WaitForQueuedChanges();
    EXPECT_LE(e.Manager().Graph().NewlyCircularCount(), static_cast<size_t>(kCells));
    e.handler->HoldRecalculation(false);
    for (const CellAddress& cell : cycle) EXPECT_EQ(e.Show(cell), "#CIRC!");
    EXPECT_EQ(e.Manager().Graph().NewlyCircularCount(), 0u);
  }
}

// Random sessions on three small sheets (formulas that read cells and ranges here and on the
// other sheets, so that cycles form, join, break and form again; numbers written over formulas)
// on two engines, one of which walks every dependent of a change: after every step both show
// the same. Over all sessions the engine that passes over the cells keeping their #CIRC!
// evaluates fewer formulas. Seeds 1 to 6; RECALC_SKIP_SEEDS=first:count runs others,
// RECALC_SKIP_STEPS other lengths.
TEST(RecalculatorTest, RandomSessionsShowWhatTheWholeWalkShows) {
  constexpr int32_t kSheets = 3;
  constexpr int32_t kColumns = 4;
  constexpr int32_t kRows = 4;
  const int32_t steps = testing::EnvCount("RECALC_SKIP_STEPS", 120);
  uint64_t passing = 0;
  uint64_t walking = 0;
  for (const uint32_t seed : testing::SeedList("RECALC_SKIP_SEEDS", 6)) {
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 " (again: RECALC_SKIP_SEEDS=" + std::to_string(seed) + ")");
    std::mt19937 random(seed);
    auto below = [&](int32_t n) {
      return static_cast<int32_t>(random() % static_cast<uint32_t>(n));
    };
    auto cellText = [&](bool otherSheet) {
      std::string text;
      if (otherSheet) text = "'S" + std::to_string(below(kSheets)) + "'!";
      return text + static_cast<char>('A' + below(kColumns)) + std::to_string(1 + below(kRows));
    };
    auto term = [&]() -> std::string {
      const bool other = below(3) == 0;
      switch (below(3)) {
        case 0:
          return cellText(other);
        case 1: {
          const int32_t c = below(kColumns);
          const int32_t r = 1 + below(kRows);
          std::string range = other ? "'S" + std::to_string(below(kSheets)) + "'!" : "";
          range += static_cast<char>('A' + c) + std::to_string(r) + ":" +
                   static_cast<char>('A' + c + below(kColumns - c)) +
                   std::to_string(r + below(kRows + 1 - r));
          return "SUM(" + range + ")";
        }
        default:
          return "IF(ISERROR(" + cellText(other) + "),7,1)";
      }
    };
    TestEngine passes(true, kSheets);
    TestEngine walks(true, kSheets);
    walks.Manager().GraphForTests().SetPassSettledCycles(false);
    for (TestEngine* e : {&passes, &walks}) {
      for (int32_t s = 0; s < kSheets; ++s) {
        e->handler->SetSheetName(2, s, u"S" + std::u16string(1, static_cast<char16_t>(u'0' + s)),
                                 nullptr);
      }
    }
    for (int32_t step = 0; step < steps; ++step) {
      const CellAddress cell{below(kSheets), below(kColumns), below(kRows)};
      if (below(4) == 0) {
        const double value = below(10);
        passes.Number(cell, value);
        walks.Number(cell, value);
      } else {
        std::string text = "=" + term();
        for (int32_t more = below(3); more > 0; --more) text += "+" + term();
        const std::u16string formula(text.begin(), text.end());
        passes.Formula(cell, formula);
        walks.Formula(cell, formula);
      }
      auto guardPassing = passes.handler->GetConsistentAccessGuard();
      auto guardWalking = walks.handler->GetConsistentAccessGuard();
      for (int32_t s = 0; s < kSheets; ++s) {
        for (int32_t c = 0; c < kColumns; ++c) {
          for (int32_t r = 0; r < kRows; ++r) {
            ASSERT_EQ(passes.ShowHeld({s, c, r}), walks.ShowHeld({s, c, r}))
                << "step " << step << ", sheet " << s << " column " << c << " row " << r;
          }
        }
      }
    }
    passing += passes.Manager().EvaluationCount();
    walking += walks.Manager().EvaluationCount();
  }
  std::printf("evaluations: %llu passing over kept #CIRC!, %llu walking every dependent\n",
              static_cast<unsigned long long>(passing), static_cast<unsigned long long>(walking));
  EXPECT_LT(passing, walking);
}

}  // namespace
}  // namespace sheet::data_handler
