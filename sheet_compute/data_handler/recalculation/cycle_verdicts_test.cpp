// The cycle check of each new formula and the recalculation's question whether a cell is still
// circular, against the plain walk along formula references: a cell is circular when it lies on
// a cycle (reaches itself), and a circular formula names exactly the other cells of its cycles,
// whatever was rewritten, broken or moved before; and a load after a cycle costs what each new
// formula adds rather than all it reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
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
  kWrite,       // applies `write` as one request
  kRecalc,      // runs the recalculation (StillCircular on the cells found circular)
  kWide,        // a structural change begins (AbandonPartialEvaluations) ...
  kMoveHere,    // ... during which `write`'s formula lands in the store as a moved cell does: no
                // check, no links for it (they come with a later write of the cell) ...
  kApplyMoved,  // ... which the change then applies as a formula update: checked and linked,
                // with no old links to remove
};
struct ScriptAction {
  ScriptStep step;
  ScriptWrite write;
};

// The outcome of each formula write: the verdict and the other cells named on its cycles, in
// address order.
using ScriptOutcomes = std::vector<std::pair<bool, std::vector<CellAddress>>>;

std::vector<CellAddress> Sorted(std::vector<CellAddress> cells) {
  std::sort(cells.begin(), cells.end(), [](const CellAddress& a, const CellAddress& b) {
    return std::tie(a.sheet, a.column, a.row) < std::tie(b.sheet, b.column, b.row);
  });
  return cells;
}

// The formula cells of the scripts' area: rows 1 to 3 of every column of every sheet.
std::vector<CellAddress> FormulaCells(GraphFixture& f, int32_t sheets) {
  std::vector<CellAddress> cells;
  for (int32_t sheet = 0; sheet < sheets; ++sheet) {
    for (int32_t column = 0; column < 26; ++column) {
      for (int32_t row = 0; row < 3; ++row) {
        const CellAddress cell{sheet, column, row};
        if (f.graph.FormulaOf(cell)) cells.push_back(cell);
      }
    }
  }
  return cells;
}

// What the plain walk says of a formula just written: whether it lies on no cycle, and the
// other cells of its cycles (those it reaches that reach it back).
std::pair<bool, std::vector<CellAddress>> PlainOutcome(GraphFixture& f, const CellAddress& cell,
                                                       int32_t sheets) {
  std::vector<CellAddress> members;
  for (const CellAddress& c : FormulaCells(f, sheets)) {
    if (c != cell && f.ReachesByPlainWalk(cell, c) && f.ReachesByPlainWalk(c, cell)) {
      members.push_back(c);
    }
  }
  return {!f.OnCycleByPlainWalk(cell), Sorted(members)};
}

// Runs the script as the change manager applies requests: the request is announced, the old
// formula's links go, the cell is forgotten as circular, the new formula is checked and linked,
// and the cells found circular are remembered. Answers the checks' outcomes; `plain` receives
// the plain walk's for each (only for cells on the scripts' area).
ScriptOutcomes RunScript(const std::vector<ScriptAction>& script, GraphFixture& f,
                         ScriptOutcomes* plain = nullptr, int32_t sheets = 3) {
  ScriptOutcomes outcomes;
  for (const ScriptAction& a : script) {
    const ScriptWrite& w = a.write;
    switch (a.step) {
      case ScriptStep::kRecalc:
        f.Recalculate(100000);
        continue;
      case ScriptStep::kWide:
        f.graph.NoteRequestComing();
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
      case ScriptStep::kApplyMoved:
        break;
    }
    f.recalculator.NoteRequestComing();
    RefPtr<formula::CFormulaRep> old = f.graph.FormulaOf(w.cell);
    if (old && a.step == ScriptStep::kWrite) {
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
    outcomes.push_back({acyclic, Sorted(f.onCycle)});
    if (plain != nullptr) plain->push_back(PlainOutcome(f, w.cell, sheets));
    if (!acyclic) {
      f.graph.RememberCircular(w.cell);
      for (const CellAddress& c : f.onCycle) f.graph.RememberCircular(c);
    }
  }
  return outcomes;
}

// Each script's checks must answer and name what the plain walk does; each also ends with every
// formula cell asked whether it is still circular, against the plain walk from it.
TEST(CycleVerdictsTest, ChecksAnswerAsThePlainWalk) {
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
      // C1 rewritten to read X1 closes a cycle through the chain that X1 reads; Y1 only reads it.
      {"rewritten to close a cycle through kept cells",
       {w("Z1", "=Z2"), w("Z2", "=Z1"), w("C1", "=5"), w("B1", "=C1"), w("A1", "=B1"),
        w("X1", "=A1+1"), recalc, w("C1", "=X1"), recalc, w("Y1", "=B1")},
       {true, false, true, true, true, true, false, true}},
      // B1 is a number when A1 is written: a formula written there later closes a cycle.
      {"a number read by a kept cell becomes a formula",
       {w("Z1", "=Z1"), w("B1", "4"), w("A1", "=B1*2"), w("C1", "=A1"), w("B1", "=C1"),
        w("D1", "=A1")},
       {false, true, true, false, true}},
      {"a cycle broken by a formula, then by a number",
       {w("A1", "=B1"), w("B1", "=A1"), w("C1", "=A1+1"), recalc, w("B1", "=D1"), w("E1", "=C1"),
        recalc, w("D1", "=C1"), w("D1", "7"), w("F1", "=C1+D1"), recalc},
       {true, false, true, true, true, false, true}},
      {"a formula removed from a kept chain, then written back",
       {w("Z1", "=Z1"), w("C1", "=1"), w("B1", "=C1"), w("A1", "=B1"), w("C1", ""), w("D1", "=A1"),
        w("C1", "=D1"), w("E1", "=B1")},
       {false, true, true, true, true, false, true}},
      {"across sheets: a ring closed, then opened",
       {w("A1", "='1'!A1", 0), w("A1", "='2'!A1", 1), w("B1", "=9", 2), w("A1", "=B1", 2),
        w("Q1", "=Q1", 2), w("A2", "='0'!A1", 1), recalc, w("B1", "='0'!A1", 2), recalc,
        w("B1", "3", 2), w("B2", "='1'!A2", 0), recalc},
       {true, true, true, true, false, true, false, true}},
      // A structural change moves a formula into a chain: it lands at its new cell without
      // links and is applied there again (checked and linked) before anything else is written.
      {"a structural change moves a formula into a chain",
       {w("Z1", "=Z1"), w("B1", "=7"), w("A1", "=B1"), w("X1", "=A1"), recalc, wide,
        ScriptAction{ScriptStep::kMoveHere, {At("B1"), "=C1"}},
        ScriptAction{ScriptStep::kApplyMoved, {At("B1"), "=C1"}}, w("C1", "=X1"), recalc},
       {false, true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    GraphFixture f(3);
    ScriptOutcomes plain;
    const ScriptOutcomes checked = RunScript(c.script, f, &plain);
    EXPECT_EQ(checked, plain) << c.name;
    std::vector<bool> verdicts;
    for (const auto& o : checked) verdicts.push_back(o.first);
    EXPECT_EQ(verdicts, c.acyclic) << c.name;
    // Every formula cell, asked with the verdicts the last pass left behind, answers as the
    // plain walk from it.
    for (const CellAddress& cell : FormulaCells(f, 3)) {
      RefPtr<formula::CFormulaRep> formula = f.graph.FormulaOf(cell);
      const bool circular = f.OnCycleByPlainWalk(cell);
      f.graph.RememberCircular(cell);
      EXPECT_EQ(f.graph.StillCircular(cell, *formula), circular)
          << c.name << ": " << cell.column << "," << cell.row << " on sheet " << cell.sheet;
    }
  }
}

// Sheets 1 to 29 each read the sheet before, cell by cell (column A row r reads the previous
// sheet's A r and A r+1), written sheet after sheet with a recalculation every few sheets, after
// a cycle on sheet 0 that column B of every sheet reads. Each formula reaches every earlier
// sheet, and those of column B the cycle; the checks cost a few units per formula all the same,
// and only Z2, which closes the cycle, is circular.
TEST(CycleVerdictsTest, ChecksOfALoadAfterACycleCostWhatEachFormulaAdds) {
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
  GraphFixture f(kSheets);
  const ScriptOutcomes outcomes = RunScript(script, f);
  ASSERT_EQ(outcomes.size(), 2u + (kSheets - 1) * kRows * 2 + kRows);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].first, i != 1) << i;
    EXPECT_EQ(outcomes[i].second.size(), i == 1 ? 1u : 0u) << i;
  }
  EXPECT_LE(f.graph.CycleCheckWork(), 12 * outcomes.size());
}

// A formula that joins a cycle found before names only the cells new to it (the others show
// #CIRC! already), and the cells of a standing cycle answer at once; a link taken away (a member
// rewritten as a number) makes them be searched again, and a broken cycle is no longer one.
TEST(CycleVerdictsTest, AFormulaJoiningAStandingCycleNamesOnlyItsNewCells) {
  auto w = [](const char* cell, const char* text) {
    return ScriptAction{ScriptStep::kWrite, {At(cell), text}};
  };
  const ScriptAction recalc{ScriptStep::kRecalc, {}};
  GraphFixture f(3);
  const ScriptOutcomes outcomes = RunScript({w("A1", "=B1"), w("B1", "=A1+G1"), w("E1", "=A1"),
                                             recalc, w("G1", "=B1*2"), w("H1", "=H1+G1"), recalc},
                                            f);
  const ScriptOutcomes expected = {{true, {}},
                                   {false, {At("A1")}},
                                   {true, {}},
                                   {false, {}},  // A1 and B1 were found with B1
                                   {false, {}}};
  EXPECT_EQ(outcomes, expected);
  auto stillCircular = [&](const char* name) {
    RefPtr<formula::CFormulaRep> formula = f.graph.FormulaOf(At(name));
    return formula && f.graph.StillCircular(At(name), *formula);
  };
  for (const char* name : {"A1", "B1", "G1", "H1"}) EXPECT_TRUE(stillCircular(name)) << name;
  EXPECT_FALSE(stillCircular("E1"));
  // G1 becomes a number: A1 and B1 still read each other.
  RunScript({w("G1", "5"), recalc}, f);
  for (const char* name : {"A1", "B1"}) EXPECT_TRUE(stillCircular(name)) << name;
  EXPECT_TRUE(stillCircular("H1"));
  // B1 no longer reads A1: no cycle is left but H1's own.
  RunScript({w("B1", "=G1"), recalc}, f);
  for (const CellAddress& cell : FormulaCells(f, 3)) {
    f.graph.RememberCircular(cell);
    RefPtr<formula::CFormulaRep> formula = f.graph.FormulaOf(cell);
    EXPECT_EQ(f.graph.StillCircular(cell, *formula), f.OnCycleByPlainWalk(cell))
        << cell.column << "," << cell.row;
  }
}

// Every formula of a block reads the whole block (totals that include themselves): each lies
// on the one cycle, found with the first formula and joined by every later one, which names no
// other cell; a formula on another sheet that reads the block only reads a cycle.
TEST(CycleVerdictsTest, ADenseBlockOfTotalsIsOneCycle) {
  constexpr int32_t kRows = 20;
  std::vector<ScriptAction> script;
  for (int32_t i = 0; i < 26 * kRows; ++i) {
    script.push_back(
        {ScriptStep::kWrite, {{0, i % 26, i / 26}, "=SUM($A$1:$Z$20)-" + std::to_string(i)}});
    if (i % 100 == 99) script.push_back({ScriptStep::kRecalc, {}});
  }
  script.push_back({ScriptStep::kWrite, {{1, 0, 0}, "=SUM('0'!A1:Z20)"}});
  GraphFixture f(2);
  const ScriptOutcomes outcomes = RunScript(script, f);
  ASSERT_EQ(outcomes.size(), 26u * kRows + 1);
  for (size_t i = 0; i + 1 < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i], (std::pair<bool, std::vector<CellAddress>>{false, {}})) << i;
  }
  EXPECT_TRUE(outcomes.back().first);
  f.Recalculate(100000);
  for (const CellAddress& cell : {CellAddress{0, 0, 0}, CellAddress{0, 25, kRows - 1}}) {
    RefPtr<formula::CFormulaRep> formula = f.graph.FormulaOf(cell);
    EXPECT_TRUE(f.graph.StillCircular(cell, *formula));
    EXPECT_TRUE(f.OnCycleByPlainWalk(cell));
  }
}

}  // namespace
}  // namespace sheet::data_handler
