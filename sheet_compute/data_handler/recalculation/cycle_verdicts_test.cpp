// The "reaches no cycle" verdicts that the graph keeps from request to request: the cycle checks
// that pass over them must answer as the plain search does (verdict and the cells named on the
// way to the cycle), whatever was rewritten, broken or moved in between, and cost what the new
// formula adds rather than all it reaches.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "data_handler/recalculation/dependency_graph.h"
#include "sheet/engine_test_support.h"
#include "sheet/graph_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::GraphFixture;

std::u16string ScriptText(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct ScriptWrite {
  CellAddress cell;
  std::string text;  // a formula, a number without '=', or "" to remove the cell's formula
};

// What a step of a script does.
enum class ScriptStep {
  kWrite,     // applies `write` as one request
  kRecalc,    // runs the recalculation (StillCircular on the cells found circular)
  kWide,      // a structural change begins (AbandonPartialEvaluations) ...
  kMoveHere,  // ... during which `write`'s formula lands in the store as a moved cell does: no
              // check, no links for it (they come with a later write of the cell)
};
struct ScriptAction {
  ScriptStep step;
  ScriptWrite write;
};

// The outcome of each formula write: the verdict and the cells named on the way to the cycle.
using ScriptOutcomes = std::vector<std::pair<bool, std::vector<CellAddress>>>;

// Runs the script as the change manager applies requests: the request is announced, the old
// formula's links go, the cell is forgotten as circular, the new formula is checked and linked,
// and the cells found circular are remembered. With `keep` false no request is ever announced,
// so the graph keeps no verdict and every check is the plain search.
ScriptOutcomes RunScript(const std::vector<ScriptAction>& script, bool keep, int32_t sheets = 3,
                         GraphFixture* out = nullptr) {
  GraphFixture local(sheets);
  GraphFixture& f = out != nullptr ? *out : local;
  ScriptOutcomes outcomes;
  for (const ScriptAction& a : script) {
    const ScriptWrite& w = a.write;
    switch (a.step) {
      case ScriptStep::kRecalc:
        f.Recalculate(100000);
        continue;
      case ScriptStep::kWide:
        if (keep) f.graph.NoteRequestComing();
        f.recalculator.AbandonPartialEvaluations();
        continue;
      case ScriptStep::kMoveHere: {
        RefPtr<formula::CFormulaRep> formula;
        f.engine->CompileFormula(ScriptText(w.text), w.cell, formula, false);
        const std::u16string stored = formula->TakeStoredText(w.cell);
        f.memory->Values().SetFormula(w.cell, stored, storage::CStringHeap::TextHash(stored));
        f.engine->SetFormulaRep(f.memory->Values().FormulaIdOf(w.cell), formula);
        continue;
      }
      case ScriptStep::kWrite:
        break;
    }
    if (keep) f.recalculator.NoteRequestComing();
    if (RefPtr<formula::CFormulaRep> old = f.graph.FormulaOf(w.cell)) {
      f.graph.LinkFormulaReferences(*old, w.cell, 1);
    }
    f.graph.ForgetCircular(w.cell);
    if (w.text.empty()) {
      f.memory->ClearValue(w.cell, true, nullptr);
      continue;
    }
    if (w.text.front() != '=') {
      f.Number(w.cell, std::stod(w.text));
      continue;
    }
    const bool acyclic = f.Formula(w.cell, ScriptText(w.text));
    outcomes.push_back({acyclic, f.onCycle});
    if (!acyclic) {
      f.graph.RememberCircular(w.cell);
      for (const CellAddress& c : f.onCycle) f.graph.RememberCircular(c);
    }
  }
  return outcomes;
}

// Each script's checks, with verdicts kept, must name what the plain search names; each also
// ends with every formula cell asked whether it is circular, against the plain search from it.
TEST(CycleVerdictsTest, KeptVerdictsAnswerAsThePlainSearch) {
  struct Case {
    const char* name;
    std::vector<ScriptAction> script;
    std::vector<bool> acyclic;  // of the formula writes
  };
  auto w = [](const char* cell, const char* text, int32_t sheet = 0) {
    return ScriptAction{ScriptStep::kWrite, {At(cell, sheet), text}};
  };
  const ScriptAction recalc{ScriptStep::kRecalc, {}};
  const ScriptAction wide{ScriptStep::kWide, {}};
  const std::vector<Case> cases = {
      // A1 -> B1 -> C1 are known to reach no cycle once X1's check walked them; C1 rewritten to
      // read X1 closes a cycle through all of them.
      {"rewritten to close a cycle through kept cells",
       {w("Z1", "=Z2"), w("Z2", "=Z1"), w("C1", "=5"), w("B1", "=C1"), w("A1", "=B1"),
        w("X1", "=A1+1"), recalc, w("C1", "=X1"), recalc, w("Y1", "=B1")},
       {true, false, true, true, true, true, false, false}},
      // B1 is a number when A1's verdict is kept: a formula written there later reaches A1.
      {"a number read by a kept cell becomes a formula",
       {w("Z1", "=Z1"), w("B1", "4"), w("A1", "=B1*2"), w("C1", "=A1"), w("B1", "=C1"),
        w("D1", "=A1")},
       {false, true, true, false, false}},
      {"a cycle broken by a formula, then by a number",
       {w("A1", "=B1"), w("B1", "=A1"), w("C1", "=A1+1"), recalc, w("B1", "=D1"), w("E1", "=C1"),
        recalc, w("D1", "=C1"), w("D1", "7"), w("F1", "=C1+D1"), recalc},
       {true, false, false, true, true, false, true}},
      {"a formula removed from a kept chain, then written back",
       {w("Z1", "=Z1"), w("C1", "=1"), w("B1", "=C1"), w("A1", "=B1"), w("C1", ""), w("D1", "=A1"),
        w("C1", "=D1"), w("E1", "=B1")},
       {false, true, true, true, true, false, false}},
      {"across sheets: a ring closed, then opened",
       {w("A1", "='1'!A1", 0), w("A1", "='2'!A1", 1), w("B1", "=9", 2), w("A1", "=B1", 2),
        w("Q1", "=Q1", 2), w("A2", "='0'!A1", 1), recalc, w("B1", "='0'!A1", 2), recalc,
        w("B1", "3", 2), w("B2", "='1'!A2", 0), recalc},
       {true, true, true, true, false, true, false, true}},
      // During a structural change a formula lands at a cell without being linked there (its
      // readers cannot be found from it): nothing kept before may answer after it.
      {"a structural change moves a formula into a kept chain",
       {w("Z1", "=Z1"), w("B1", "=7"), w("A1", "=B1"), w("X1", "=A1"), recalc, wide,
        ScriptAction{ScriptStep::kMoveHere, {At("B1"), "=C1"}}, w("C1", "=X1"), recalc},
       {false, true, true, true, false}},
  };
  for (const Case& c : cases) {
    const ScriptOutcomes plain = RunScript(c.script, false);
    GraphFixture f(3);
    const ScriptOutcomes kept = RunScript(c.script, true, 3, &f);
    EXPECT_EQ(kept, plain) << c.name;
    std::vector<bool> verdicts;
    for (const auto& o : kept) verdicts.push_back(o.first);
    EXPECT_EQ(verdicts, c.acyclic) << c.name;
    // Every formula cell, asked with the verdicts the last pass left behind, answers as the
    // plain search from it.
    for (int32_t sheet = 0; sheet < 3; ++sheet) {
      for (int32_t column = 0; column < 26; ++column) {
        for (int32_t row = 0; row < 3; ++row) {
          const CellAddress cell{sheet, column, row};
          RefPtr<formula::CFormulaRep> formula = f.graph.FormulaOf(cell);
          if (!formula) continue;
          const bool circular = f.graph.IsCircular(cell, *formula);
          f.graph.RememberCircular(cell);
          EXPECT_EQ(f.graph.StillCircular(cell, *formula), circular)
              << c.name << ": " << column << "," << row << " on sheet " << sheet;
        }
      }
    }
  }
}

// Two formulas unlinked one after the other (a change of several cells) keep no verdict from
// before: the second cell's readers are not all linked while the first is being changed.
TEST(CycleVerdictsTest, SeveralFormulasChangingAtOnceKeepNoVerdict) {
  GraphFixture f;
  f.recalculator.NoteRequestComing();
  ASSERT_FALSE(f.Formula(At("Z1"), u"=Z1"));
  ASSERT_TRUE(f.Formula(At("B1"), u"=C1"));
  ASSERT_TRUE(f.Formula(At("A1"), u"=B1"));
  EXPECT_EQ(f.graph.KeptNoCycleVerdicts(), 1u);  // B1's (A1's went as A1 was linked)
  f.recalculator.NoteRequestComing();
  for (const char* cell : {"A1", "B1"}) {
    RefPtr<formula::CFormulaRep> old = f.graph.FormulaOf(At(cell));
    f.graph.LinkFormulaReferences(*old, At(cell), 1);
  }
  EXPECT_EQ(f.graph.KeptNoCycleVerdicts(), 0u);
  ASSERT_TRUE(f.Formula(At("G1"), u"=5"));
  ASSERT_TRUE(f.Formula(At("H1"), u"=G1"));
  EXPECT_EQ(f.graph.KeptNoCycleVerdicts(), 0u);
  // The change ends with both formulas linked again.
  ASSERT_TRUE(f.Formula(At("A1"), u"=B1"));
  ASSERT_TRUE(f.Formula(At("B1"), u"=C1"));
  EXPECT_EQ(f.graph.KeptNoCycleVerdicts(), 0u);
  f.recalculator.NoteRequestComing();
  ASSERT_TRUE(f.Formula(At("J1"), u"=5"));
  ASSERT_TRUE(f.Formula(At("K1"), u"=J1"));
  EXPECT_EQ(f.graph.KeptNoCycleVerdicts(), 1u);
}

// A request that fails after a formula's links went, leaving the formula in place, keeps no
// verdict from then on, until the cell is written again.
TEST(CycleVerdictsTest, AFormulaLeftWithoutItsLinksKeepsNoVerdict) {
  GraphFixture f;
  f.recalculator.NoteRequestComing();
  ASSERT_FALSE(f.Formula(At("Z1"), u"=Z1"));
  ASSERT_TRUE(f.Formula(At("B1"), u"=C1"));
  f.recalculator.NoteRequestComing();
  RefPtr<formula::CFormulaRep> old = f.graph.FormulaOf(At("B1"));
  f.graph.LinkFormulaReferences(*old, At("B1"), 1);
  f.graph.ForgetCircular(At("B1"));  // and the request fails here
  for (const char* cell : {"D1", "E1"}) {
    f.recalculator.NoteRequestComing();
    ASSERT_TRUE(f.Formula(At(cell), u"=B1"));
    EXPECT_EQ(f.graph.KeptNoCycleVerdicts(), 0u) << cell;
  }
  f.recalculator.NoteRequestComing();
  f.graph.ForgetCircular(At("B1"));
  ASSERT_TRUE(f.Formula(At("B1"), u"=C1*2"));
  f.recalculator.NoteRequestComing();
  ASSERT_TRUE(f.Formula(At("F1"), u"=B1"));
  EXPECT_EQ(f.graph.KeptNoCycleVerdicts(), 1u);
}

// Sheets 1 to 29 each read the sheet before, cell by cell (column A row r reads the previous
// sheet's A r and A r+1), written sheet after sheet with a recalculation every few sheets, after
// a cycle on sheet 0 that column B of every sheet reads. Each formula of column A reaches every
// earlier sheet; the plain search walked all of it for every formula (about 15 times the cells
// of all sheets per sheet here). Checks that pass over the cells kept as reaching no cycle cost
// a few units per formula, plus the path to the cycle for those of column B, and name the same
// cells.
TEST(CycleVerdictsTest, ChecksOfALoadAfterACyclePassOverWhatReachesNoCycle) {
  constexpr int32_t kSheets = 30;
  constexpr int32_t kRows = 20;
  std::vector<ScriptAction> script;
  script.push_back({ScriptStep::kWrite, {At("Z1"), "=Z2"}});
  script.push_back({ScriptStep::kWrite, {At("Z2"), "=Z1+1"}});
  for (int32_t r = 0; r < kRows; ++r) {
    script.push_back({ScriptStep::kWrite, {{0, 0, r}, std::to_string(r)}});
    script.push_back({ScriptStep::kWrite, {{0, 1, r}, "=Z1"}});
  }
  for (int32_t k = 1; k < kSheets; ++k) {
    const std::string p = "'" + std::to_string(k - 1) + "'!";
    for (int32_t r = 0; r < kRows; ++r) {
      const std::string n = std::to_string(r + 1);
      const std::string m = std::to_string(r + 2 > kRows ? kRows : r + 2);
      script.push_back({ScriptStep::kWrite, {{k, 0, r}, "=" + p + "A" + n + "+" + p + "A" + m}});
      script.push_back({ScriptStep::kWrite, {{k, 1, r}, "=" + p + "B" + n + "+A" + n}});
    }
    if (k % 4 == 0) script.push_back({ScriptStep::kRecalc, {}});
  }
  GraphFixture plainGraph(kSheets);
  const ScriptOutcomes plain = RunScript(script, false, kSheets, &plainGraph);
  GraphFixture kept(kSheets);
  const ScriptOutcomes outcomes = RunScript(script, true, kSheets, &kept);
  EXPECT_EQ(outcomes, plain);
  uint64_t pathCells = 0;
  for (const auto& o : outcomes) pathCells += o.second.size();
  const uint64_t formulas = outcomes.size();
  EXPECT_LE(kept.graph.CycleCheckWork(), 12 * formulas + 3 * pathCells);
  EXPECT_GE(plainGraph.graph.CycleCheckWork(), 6 * kept.graph.CycleCheckWork());
}

}  // namespace
}  // namespace sheet::data_handler
