#include "data_handler/recalculation/dependency_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sheet/engine_test_support.h"
#include "sheet/graph_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::GraphFixture;

// The dependents by the plain recursive walk over ForEachDependent: each root, then each reader
// of a cell not met yet, depth first; a cell is put out after all its readers.
std::vector<CellAddress> PlainDependents(const CBackReferences& references,
                                         const std::vector<CellAddress>& roots) {
  std::set<std::tuple<int32_t, int32_t, int32_t>> met;
  std::vector<CellAddress> out;
  std::function<void(const CellAddress&)> visit = [&](const CellAddress& cell) {
    std::vector<CellAddress> readers;
    references.ForEachDependent(cell, [&](const CellAddress& reader) {
      if (reader.column >= 0 && reader.row >= 0) readers.push_back(reader);
    });
    for (const CellAddress& reader : readers) {
      if (met.insert({reader.sheet, reader.column, reader.row}).second) visit(reader);
    }
    out.push_back(cell);
  };
  for (const CellAddress& root : roots) {
    if (met.insert({root.sheet, root.column, root.row}).second) visit(root);
  }
  return out;
}

struct Write {
  CellAddress cell;
  std::string text;  // a formula, a number without '=', or "" to unlink the cell's formula
};

// Applies the write as the change manager does: the old formula's links go first.
void Apply(GraphFixture& f, const Write& w) {
  if (RefPtr<formula::CFormulaRep> old = f.graph.FormulaOf(w.cell)) {
    f.graph.LinkFormulaReferences(*old, w.cell, 1);
  }
  if (w.text.empty()) return;
  if (w.text.front() != '=') {
    f.Number(w.cell, std::stod(w.text));
    return;
  }
  f.Formula(w.cell, std::u16string(w.text.begin(), w.text.end()));
}

// A smaller copy of the benchmark's `wide` workbook: numbers in A-D, and per row sums, minimums
// and counts over blocks of the sheet and of the sheet before, written row by row, so that most
// cells are read by tens of formulas through overlapping ranges.
std::vector<Write> WideWorkbook(int32_t sheets, int32_t rows) {
  std::vector<Write> writes;
  const std::string last = std::to_string(rows);
  for (int32_t k = 0; k < sheets; ++k) {
    const std::string p = k == 0 ? "" : "'" + std::to_string(k - 1) + "'!";
    for (int32_t r = 0; r < rows; ++r) {
      const std::string n = std::to_string(r + 1);
      for (int32_t c = 0; c < 4; ++c) writes.push_back({{k, c, r}, std::to_string(r * 4 + c + 1)});
      const std::vector<std::string> texts = {
          "=SUM(A1:D" + n + ")",                       // E
          "=SUM(A$1:D$" + last + ")-E" + n,            // F
          "=MAX(" + p + "A1:D" + last + ")",           // G
          "=SUM(" + p + "E1:E" + n + ")/100",          // H
          "=COUNT(A1:D" + n + ")+SUM(E1:E" + n + ")",  // I
          "=SUM(E" + n + ":I" + n + ")",               // J
          "=SUM(" + p + "F1:J" + last + ")",           // K
          "=SUM(A1:K" + last + ")/1000",               // L
      };
      for (size_t i = 0; i < texts.size(); ++i) {
        writes.push_back({{k, static_cast<int32_t>(4 + i), r}, texts[i]});
      }
    }
  }
  return writes;
}

std::vector<CellAddress> CellsOf(const std::vector<Write>& writes) {
  std::vector<CellAddress> cells;
  for (const Write& w : writes) cells.push_back(w.cell);
  return cells;
}

// Every cell comes after the cells that read it, and each once, also where two paths meet.
TEST(DependencyGraphTest, DependentsComeAfterTheirReadersInPostOrder) {
  GraphFixture f;
  f.Number(At("A1"), 1);
  f.Formula(At("B1"), u"=A1+1");
  f.Formula(At("C1"), u"=B1*2");
  f.Formula(At("D1"), u"=A1+C1");
  EXPECT_EQ(f.graph.CollectDependents({At("A1")}),
            (std::vector<CellAddress>{At("D1"), At("C1"), At("B1"), At("A1")}));
  EXPECT_EQ(f.graph.CollectDependents({At("C1"), At("B1")}),
            (std::vector<CellAddress>{At("D1"), At("C1"), At("B1")}));

  RefPtr<formula::CFormulaRep> b1 = f.graph.FormulaOf(At("B1"));
  ASSERT_TRUE(b1);
  f.graph.LinkFormulaReferences(*b1, At("B1"), 1);
  EXPECT_EQ(f.graph.CollectDependents({At("A1")}), (std::vector<CellAddress>{At("D1"), At("A1")}));
}

// The verdict of the cycle check for each formula in write order (false: circular).
TEST(DependencyGraphTest, CycleCheckOfEachNewFormula) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char16_t*>> formulas;
    std::vector<bool> acyclic;
  };
  const std::vector<Case> cases = {
      {"diamond", {{"A1", u"=B1+C1"}, {"B1", u"=D1"}, {"C1", u"=D1"}}, {true, true, true}},
      {"reads itself", {{"A1", u"=A1+1"}}, {false}},
      {"range over itself", {{"B2", u"=SUM(A1:C3)"}}, {false}},
      {"two cells", {{"A1", u"=B1"}, {"B1", u"=A1"}}, {true, false}},
      {"closed through a range",
       {{"A1", u"=SUM(B1:B5)"}, {"B3", u"=C1+1"}, {"C1", u"=A1*2"}},
       {true, true, false}},
      {"readers waiting, none read back",
       {{"A1", u"=SUM(B1:B3)"}, {"B2", u"=C1+1"}, {"C1", u"=D1*2"}, {"D1", u"=E1+3"}},
       {true, true, true, true}},
      // A formula that reads a cycle is not on it; one that joins it is.
      {"reads a cycle", {{"A1", u"=B1"}, {"B1", u"=A1"}, {"C1", u"=A1+1"}}, {true, false, true}},
      {"joins a cycle",
       {{"A1", u"=B1"}, {"B1", u"=A1+C1"}, {"C1", u"=A1+1"}, {"D1", u"=D2"}, {"D2", u"=C1"}},
       {true, false, false, true, true}},
  };
  for (const Case& c : cases) {
    GraphFixture f;
    std::vector<bool> verdicts;
    for (const auto& [cell, text] : c.formulas) verdicts.push_back(f.Formula(At(cell), text));
    EXPECT_EQ(verdicts, c.acyclic) << c.name;
  }
}

// Cycle verdicts of writes in order, from the checks' quick answers (a cell that nothing reads
// closes no cycle while none stands; the two-sided search otherwise) and, for each formula
// written, from the plain search along its references right after it, which must agree. A write
// replaces what the cell held, as the change manager does: the old formula's links go first.
//
// Each sequence runs twice, the backward side passing over the readers it has met once per block
// and testing every record one by one: the verdicts and the work counted after each write must be
// the same (so the two sides take the same turns). It runs again with other head starts of the
// backward side, which must give the same verdicts. Cases on a small `wide` workbook, whose cells
// have tens of readers through overlapping ranges, close cycles through long backward searches.
TEST(DependencyGraphTest, CycleVerdictsAgreeWithThePlainSearch) {
  struct CellWrite {
    const char* cell;
    int32_t sheet;
    const char16_t* text;  // a formula, or a number without '='
  };
  struct Case {
    const char* name;
    std::vector<CellWrite> writes;
    std::vector<bool> acyclic;  // one per formula written
  };
  const std::vector<Case> cases = {
      {"reads itself", {{"A1", 0, u"=A1+1"}}, {false}},
      {"two cells, reader first", {{"A1", 0, u"=B1"}, {"B1", 0, u"=A1"}}, {true, false}},
      {"two cells, read first", {{"B1", 0, u"=A1"}, {"A1", 0, u"=B1"}}, {true, false}},
      {"three cells, each order",
       {{"C1", 0, u"=A1-3"}, {"A1", 0, u"=B1+1"}, {"B1", 0, u"=C1*2"}},
       {true, true, false}},
      {"through a range, readers first",
       {{"A1", 0, u"=SUM(B1:B5)"}, {"B3", 0, u"=C1+1"}, {"C1", 0, u"=A1*2"}},
       {true, true, false}},
      {"through a range, range last",
       {{"C1", 0, u"=A1*2"}, {"B3", 0, u"=C1+1"}, {"A1", 0, u"=SUM(B1:B5)"}},
       {true, true, false}},
      {"range next to the cell",
       {{"A2", 0, u"=B1+1"}, {"B1", 0, u"=SUM(A3:A9)"}, {"A3", 0, u"=5"}},
       {true, true, true}},
      {"long chain closed by a range",
       {{"B1", 0, u"=A1+1"},
        {"C1", 0, u"=B1+1"},
        {"D1", 0, u"=C1+1"},
        {"A1", 0, u"=SUM(E1:E2)"},
        {"E2", 0, u"=D1"}},
       {true, true, true, true, false}},
      {"readers waiting, none read back",
       {{"A1", 0, u"=SUM(B1:B3)"}, {"B2", 0, u"=C1+1"}, {"C1", 0, u"=D1*2"}, {"D1", 0, u"=E1+3"}},
       {true, true, true, true}},
      {"across sheets", {{"A1", 0, u"='1'!A1+1"}, {"A1", 1, u"='0'!A1*2"}}, {true, false}},
      {"across sheets through a range",
       {{"B2", 1, u"=SUM('0'!A1:C3)"}, {"B2", 0, u"='1'!B2"}},
       {true, false}},
      {"across sheets, beside the range",
       {{"B2", 1, u"=SUM('0'!A1:C3)"}, {"D4", 0, u"='1'!B2"}},
       {true, true}},
      {"three sheets in a ring",
       {{"A1", 0, u"='1'!A1"}, {"A1", 1, u"='2'!A1"}, {"A1", 2, u"='0'!A1"}},
       {true, true, false}},
      {"sheets read each other, cells close no cycle, then one",
       {{"A1", 0, u"='1'!B1"},
        {"A1", 1, u"='0'!B1"},
        {"B1", 1, u"5"},
        {"B1", 0, u"='1'!C1"},
        {"C1", 1, u"='0'!A1"},
        {"C1", 1, u"='0'!B1"}},
       {true, true, true, true, false}},
      {"sheets apart again once a link goes, then a cycle on one sheet",
       {{"A1", 0, u"='1'!A1"},
        {"A1", 1, u"='0'!B1"},
        {"A1", 1, u"5"},
        {"B1", 0, u"=C1"},
        {"C1", 0, u"=A1+B1"}},
       {true, true, true, false}},
      {"changed to close a cycle",
       {{"A1", 0, u"=B1+1"}, {"B1", 0, u"=C1"}, {"C1", 0, u"=5"}, {"C1", 0, u"=A1"}},
       {true, true, true, false}},
      {"changed, still open",
       {{"A1", 0, u"=B1+1"}, {"B1", 0, u"=C1"}, {"B1", 0, u"=D1"}, {"C1", 0, u"=A1"}},
       {true, true, true, true}},
      {"broken by a value, closed again",
       {{"A1", 0, u"=B1"},
        {"B1", 0, u"=A1"},
        {"B1", 0, u"5"},
        {"C1", 0, u"=A1"},
        {"B1", 0, u"=C1"}},
       {true, false, true, false}},
      {"broken by a formula",
       {{"A1", 0, u"=B1"}, {"B1", 0, u"=A1"}, {"B1", 0, u"=C1"}, {"D1", 0, u"=A1+B1"}},
       {true, false, true, true}},
  };
  // Verdicts of the formulas written, each checked against the plain search.
  auto run = [](const std::string& name, const std::vector<Write>& writes, bool plainBackward,
                uint64_t headStart = CDependencyGraph::kBackwardHeadStart) {
    GraphFixture f(3);
    f.graph.SetPlainBackwardSide(plainBackward);
    f.graph.SetBackwardHeadStart(headStart);
    std::vector<bool> verdicts;
    std::vector<uint64_t> work;
    for (const Write& w : writes) {
      const bool formula = !w.text.empty() && w.text.front() == '=';
      f.graph.ForgetCircular(w.cell);
      if (!formula) {
        Apply(f, w);
        continue;
      }
      if (RefPtr<formula::CFormulaRep> old = f.graph.FormulaOf(w.cell)) {
        f.graph.LinkFormulaReferences(*old, w.cell, 1);
      }
      verdicts.push_back(f.Formula(w.cell, std::u16string(w.text.begin(), w.text.end())));
      work.push_back(f.graph.CycleCheckWork());
      RefPtr<formula::CFormulaRep> stored = f.graph.FormulaOf(w.cell);
      EXPECT_TRUE(stored) << name;
      if (stored) {
        EXPECT_EQ(verdicts.back(), !f.graph.IsCircular(w.cell, *stored))
            << name << ": " << w.text << " at " << w.cell.column << "," << w.cell.row
            << " on sheet " << w.cell.sheet;
      }
    }
    return std::pair(verdicts, work);
  };
  auto compare = [&](const std::string& name, const std::vector<Write>& writes) {
    const auto quick = run(name, writes, false);
    const auto plain = run(name, writes, true);
    EXPECT_EQ(quick.first, plain.first) << name;
    EXPECT_EQ(quick.second, plain.second) << name;
    // The backward side's head start changes the turns, never a verdict: none (the sides
    // alternate from the first step), one that ends inside most searches, and the usual one.
    for (const uint64_t headStart : {uint64_t{0}, uint64_t{7}}) {
      EXPECT_EQ(run(name, writes, false, headStart).first, quick.first)
          << name << ", head start " << headStart;
    }
    return quick.first;
  };
  for (const Case& c : cases) {
    std::vector<Write> writes;
    for (const CellWrite& w : c.writes) {
      const std::u16string text = w.text;
      writes.push_back({At(w.cell, w.sheet), std::string(text.begin(), text.end())});
    }
    EXPECT_EQ(compare(c.name, writes), c.acyclic) << c.name;
  }

  // A chain down column N ends at the cell given; the formula then written at '0'!A1 reads its
  // head, so both sides search far before they meet or run dry.
  auto chainTo = [](const std::string& end) {
    std::vector<Write> writes;
    for (int32_t r = 0; r < 60; ++r) {
      const std::string next = r + 1 < 60 ? "N" + std::to_string(r + 2) : end;
      writes.push_back({{2, 13, r}, "=" + next + "+1"});
    }
    return writes;
  };
  struct WideCase {
    const char* name;
    std::vector<Write> last;    // written after the workbook
    std::vector<bool> acyclic;  // of those
  };
  const std::vector<WideCase> wideCases = {
      {"wide: A1 sums what reads it", {{At("A1", 0), "=L20"}}, {false}},
      {"wide: A5 of the last sheet", {{At("A5", 2), "=SUM(E4:E6)"}}, {false}},
      {"wide: readers, none read back",
       {{At("B3", 1), "=M1+1"}, {At("C2", 0), "=M7"}},
       {true, true}},
      {"wide: long chain, open",
       [&] {
         std::vector<Write> w = chainTo("M1");
         w.push_back({At("A1", 0), "='2'!N1"});
         return w;
       }(),
       std::vector<bool>(61, true)},
      {"wide: long chain closed through the readers",
       [&] {
         std::vector<Write> w = chainTo("'0'!L20");
         w.push_back({At("A1", 0), "='2'!N1"});
         return w;
       }(),
       [] {
         std::vector<bool> v(61, true);
         v.back() = false;
         return v;
       }()},
      {"wide: rewritten, then closed",
       {{At("E3", 1), "5"},
        {At("K2", 2), "3"},
        {At("D4", 1), "=SUM(A1:C2)"},
        {At("B1", 1), "=L20"}},
       {true, false}},
  };
  const std::vector<Write> wide = WideWorkbook(3, 20);
  for (const WideCase& c : wideCases) {
    std::vector<Write> writes = wide;
    writes.insert(writes.end(), c.last.begin(), c.last.end());
    const std::vector<bool> verdicts = compare(c.name, writes);
    ASSERT_GE(verdicts.size(), c.acyclic.size()) << c.name;
    EXPECT_EQ(std::vector<bool>(verdicts.end() - static_cast<std::ptrdiff_t>(c.acyclic.size()),
                                verdicts.end()),
              c.acyclic)
        << c.name;
  }
}

// Eleven sheets; every cell of sheet k > 0 sums the whole of sheet k-1. Named s0 to s10, the
// sheets' order (the byte order of their names) puts s10 third: its formulas are written before
// the ones they read, and each formula of s9 is then written under all of them. Named s00 to
// s10, sheet order and dependency order agree. Each cycle check may cost about as much as the
// cells its formula reads, whatever the names: the total stays below the cells all formulas read
// (it was about 20 times that for s0 to s10 when the check walked the readers again for each
// step forward), and the values are the same.
TEST(DependencyGraphTest, CycleChecksCostTheCellsReadWhateverTheSheetOrder) {
  constexpr int kColumns = 26;
  constexpr int kRows = 4;
  constexpr int kSheets = 11;
  constexpr double kCellsRead = double{kSheets - 1} * kColumns * kRows * 26 * 100;
  std::vector<std::vector<std::string>> shown;
  for (const bool padded : {false, true}) {
    std::vector<std::string> names;
    for (int k = 0; k < kSheets; ++k) {
      names.push_back((padded && k < 10 ? "s0" : "s") + std::to_string(k));
    }
    std::vector<std::string> order = names;
    std::sort(order.begin(), order.end());
    if (!padded) {
      ASSERT_EQ(order[2], "s10");
    }
    testing::TestEngine engine(true, kSheets);
    for (int index = 0; index < kSheets; ++index) {
      const std::string& name = order[static_cast<size_t>(index)];
      engine.handler->SetSheetName(2, index, std::u16string(name.begin(), name.end()), nullptr);
    }
    for (int index = 0; index < kSheets; ++index) {
      const auto k =
          std::find(names.begin(), names.end(), order[static_cast<size_t>(index)]) - names.begin();
      const std::string text =
          k == 0 ? "" : "=SUM(" + names[static_cast<size_t>(k - 1)] + "!A1:Z100)";
      for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
          if (k == 0) {
            engine.Number({index, column, row}, 1);
          } else {
            engine.Formula({index, column, row}, std::u16string(text.begin(), text.end()));
          }
        }
      }
    }
    auto guard = engine.handler->GetConsistentAccessGuard();
    std::vector<std::string> values;
    for (const std::string& name : names) {
      const int index =
          static_cast<int>(std::find(order.begin(), order.end(), name) - order.begin());
      values.push_back(engine.ShowHeld({index, 0, 0}));
      EXPECT_EQ(engine.ShowHeld({index, kColumns - 1, kRows - 1}), values.back()) << name;
    }
    shown.push_back(values);
    const double work = static_cast<double>(engine.Manager().Graph().CycleCheckWork());
    EXPECT_LE(work, kCellsRead) << (padded ? "s00 to s10" : "s0 to s10");
  }
  EXPECT_EQ(shown[0], shown[1]);
  EXPECT_EQ(shown[0].back(), "1.48024428491834e+20");  // 104 ** 10
}

// Sheets 0 to 29, each reading the next: a chain down column A of each ends at the next sheet's
// A1 (the order of a workbook whose sheets read the sheets after them). The last sheet's A1 then
// sums a chain of 50 formulas on its own sheet. Its readers reach back through every sheet (1,500
// formulas), and what it reads is long: its check costs about the 50 cells it reads, not the
// chains on either side. The cell read back from the previous sheet still closes a cycle.
TEST(DependencyGraphTest, CycleCheckCostsTheCellsReadNotTheChainsAcrossSheets) {
  constexpr int32_t kSheets = 30;
  constexpr int32_t kChain = 50;
  GraphFixture f(kSheets);
  for (int32_t k = 0; k + 1 < kSheets; ++k) {
    for (int32_t r = 0; r < kChain; ++r) {
      const std::string next =
          r + 1 < kChain ? "A" + std::to_string(r + 2) : "'" + std::to_string(k + 1) + "'!A1";
      const std::string text = "=" + next + "+1";
      ASSERT_TRUE(f.Formula({k, 0, r}, std::u16string(text.begin(), text.end())));
    }
  }
  constexpr int32_t kLast = kSheets - 1;
  for (int32_t r = 0; r < kChain; ++r) {
    const std::string text = r + 1 < kChain ? "=C" + std::to_string(r + 2) + "*2" : "=7";
    ASSERT_TRUE(f.Formula({kLast, 2, r}, std::u16string(text.begin(), text.end())));
  }
  const uint64_t before = f.graph.CycleCheckWork();
  EXPECT_TRUE(f.Formula({kLast, 0, 0}, u"=SUM(C1:C50)"));
  EXPECT_LE(f.graph.CycleCheckWork() - before, 2u * kChain);
  const std::string back = "='" + std::to_string(kLast - 1) + "'!A50";
  EXPECT_FALSE(f.Formula({kLast, 2, kChain - 1}, std::u16string(back.begin(), back.end())));
}

// Once a cycle has been seen, the check of each new formula searches all that the formula
// reaches. A range that many of those formulas read is walked once per search: each check costs
// the cells of the distinct ranges it meets and a few units per formula, not the range's cells
// once per formula that reads it (about 100 times as much here).
TEST(DependencyGraphTest, SearchAfterACycleWalksEachRangeOncePerCheck) {
  constexpr int kSheets = 5;
  constexpr int kColumns = 26;
  constexpr int kRows = 4;
  GraphFixture f(kSheets + 1);
  EXPECT_TRUE(f.Formula({kSheets, 0, 0}, u"=B1"));
  EXPECT_FALSE(f.Formula({kSheets, 1, 0}, u"=A1"));
  const uint64_t before = f.graph.CycleCheckWork();
  int formulas = 0;
  for (int sheet = 0; sheet < kSheets; ++sheet) {
    const std::string text = "=SUM(" + std::to_string(sheet - 1) + "!A1:Z100)";
    for (int row = 0; row < kRows; ++row) {
      for (int column = 0; column < kColumns; ++column) {
        if (sheet == 0) {
          f.Number({sheet, column, row}, 1);
        } else {
          ++formulas;
          EXPECT_TRUE(f.Formula({sheet, column, row}, std::u16string(text.begin(), text.end())));
        }
      }
    }
  }
  const double work = static_cast<double>(f.graph.CycleCheckWork() - before);
  const double rangeCells = 26.0 * 100 * (kSheets - 1);
  EXPECT_LE(work, formulas * (rangeCells + 3.0 * formulas));
}

// A circular formula's check names every other cell of its cycles, however many cycles run
// through it and whichever the search would meet first; not the cells that only read them, nor
// those that they only read.
TEST(DependencyGraphTest, CircularCheckNamesEveryCellOfItsCycles) {
  struct Write {
    CellAddress cell;
    const char16_t* text;
  };
  struct Case {
    const char* name;
    std::vector<Write> formulas;  // the last one closes
    std::vector<CellAddress> onCycle;
  };
  const std::vector<Case> cases = {
      {"two cycles through the cell",
       {{At("B1"), u"=D1+1"}, {At("D1"), u"=A1"}, {At("A1"), u"=C1"}, {At("C1"), u"=A1+B1+1"}},
       {At("A1"), At("B1"), At("D1")}},
      {"a cycle met after a self-reference",
       {{At("D1"), u"=B1+1"}, {At("A1"), u"=A1"}, {At("B1"), u"=C1"}, {At("C1"), u"=A1+D1"}},
       {At("B1"), At("D1")}},
      {"through a range, with readers and inputs off the cycle",
       {{At("E1"), u"=SUM(A1:A4)"},
        {At("F1"), u"=E1+1"},
        {At("A3"), u"=B3*2"},
        {At("G1"), u"=5"},
        {At("B3"), u"=G1+C3"},
        {At("C3"), u"=E1-1"}},
       {At("E1"), At("A3"), At("B3")}},
      {"across sheets",
       {{At("A1"), u"='1'!A1+1"},
        {At("A1", 1), u"='2'!A1"},
        {At("B1", 2), u"=A1"},
        {At("A1", 2), u"=B1+'0'!A1"}},
       {At("A1"), At("A1", 1), At("B1", 2)}},
  };
  for (const Case& c : cases) {
    GraphFixture f(3);
    bool acyclic = true;
    for (const Write& w : c.formulas) acyclic = f.Formula(w.cell, w.text);
    EXPECT_FALSE(acyclic) << c.name;
    auto sorted = [](std::vector<CellAddress> cells) {
      std::sort(cells.begin(), cells.end(), [](const CellAddress& a, const CellAddress& b) {
        return std::tie(a.sheet, a.column, a.row) < std::tie(b.sheet, b.column, b.row);
      });
      return cells;
    };
    EXPECT_EQ(sorted(f.onCycle), sorted(c.onCycle)) << c.name;
  }
}

// The cells of a long cycle, asked in calculation order whether they are still circular, share
// one search: each answer costs a few units, not the cycle behind it. Once the verdicts are
// dropped (a request broke the cycle), the answers follow the new formulas.
TEST(DependencyGraphTest, StillCircularSearchesALongCycleOnce) {
  constexpr int kRows = 90;
  GraphFixture f;
  std::vector<CellAddress> cycle;
  for (int column = 2; column < 4; ++column) {
    for (int row = 0; row < kRows; ++row) {
      const CellAddress cell{0, column, row};
      const std::string before = row == 0
                                     ? (column == 2 ? "D" : "C") + std::to_string(kRows)
                                     : std::string(1, char('A' + column)) + std::to_string(row);
      const std::string text = "=" + before + "+1";
      const bool last = column == 3 && row == kRows - 1;
      EXPECT_EQ(f.Formula(cell, std::u16string(text.begin(), text.end())), !last);
      cycle.push_back(cell);
    }
  }
  EXPECT_EQ(f.onCycle.size(), cycle.size() - 1);
  for (const CellAddress& cell : cycle) f.graph.RememberCircular(cell);
  f.graph.ForgetCycleVerdicts();
  const uint64_t before = f.graph.CycleCheckWork();
  for (const CellAddress& cell : cycle) {
    RefPtr<formula::CFormulaRep> formula = f.graph.FormulaOf(cell);
    ASSERT_TRUE(formula);
    EXPECT_TRUE(f.graph.StillCircular(cell, *formula));
  }
  EXPECT_LE(f.graph.CycleCheckWork() - before, 10u * cycle.size());

  const CellAddress broken{0, 2, 40};
  RefPtr<formula::CFormulaRep> old = f.graph.FormulaOf(broken);
  f.graph.LinkFormulaReferences(*old, broken, 1);
  f.Number(broken, 5);
  f.graph.ForgetCycleVerdicts();
  for (const CellAddress& cell : cycle) {
    if (cell == broken) continue;
    RefPtr<formula::CFormulaRep> formula = f.graph.FormulaOf(cell);
    EXPECT_FALSE(f.graph.StillCircular(cell, *formula));
  }
}

// The walk passes over the records of a block whose readers it has already met once for all the
// block's cells; it must find the same cells in the same order as the plain walk. Each case
// writes its cells, then (between steps of recalculation, which walk as well and leave their
// state behind) collects the dependents of each root list.
TEST(DependencyGraphTest, DependentsAgreeWithThePlainWalk) {
  struct Step {
    std::vector<Write> writes;
    std::vector<std::vector<CellAddress>> roots;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Write> wide = WideWorkbook(3, 20);
  std::vector<Write> runningSums;
  for (int32_t r = 0; r < 40; ++r) {
    runningSums.push_back({{0, 0, r}, std::to_string(r)});
    runningSums.push_back({{0, 1, r}, "=SUM(A$1:A" + std::to_string(r + 1) + ")"});
    runningSums.push_back({{0, 2, r}, "=SUM(B" + std::to_string(r + 1) + ":B40)+A1"});
  }
  // Rewritten in place: links are removed and their records split, between collections.
  std::vector<Write> edits;
  for (int32_t r = 0; r < 20; r += 3) {
    edits.push_back({{0, 8, r}, "=SUM(A1:B" + std::to_string(r + 1) + ")"});
    edits.push_back({{1, 6, r}, ""});
    edits.push_back({{0, 11, r}, "7"});
  }
  const std::vector<Case> cases = {
      {"wide blocks",
       {{wide,
         {CellsOf(wide),
          {At("A1")},
          {At("D20", 0), At("A1", 1), At("A1", 0)},
          {At("E1"), At("E1"), At("K3", 1)}}},
        {edits, {CellsOf(wide), {At("A1")}, {At("A5", 1), At("C2")}}}}},
      {"running sums down a column",
       {{runningSums, {{At("A1")}, {At("A40"), At("A1")}, CellsOf(runningSums)}}}},
      {"across sheets both ways",
       {{{{At("A1", 0), "1"},
          {At("B1", 1), "=SUM('0'!A1:C5)"},
          {At("C3", 0), "='1'!B1*2"},
          {At("D1", 1), "=SUM('0'!C1:C9)+B1"},
          {At("A2", 0), "='1'!D1"}},
         {{At("A1", 0)}, {At("C3", 0), At("A1", 0)}}}}},
      {"whole columns and wider",
       {{{{At("A7"), "3"},
          {At("B1"), "=SUM(A:A)"},
          {At("C1"), "=SUM(A1:Z2000000000)"},
          {At("D2"), "=B1+C1"},
          {At("E1"), "=SUM(D:D)+SUM(A1:A100000000)"}},
         {{At("A7")}, {At("D2"), At("A7")}}}}},
      {"cycles",
       {{{{At("A1"), "=B1+1"},
          {At("B1"), "=SUM(A1:C1)"},
          {At("C1"), "=B1"},
          {At("D1"), "=SUM(A1:C3)"},
          {At("C2"), "=D1"}},
         {{At("A1")}, {At("C2")}, {At("D1"), At("B1")}}},
        {{{At("B1"), "5"}}, {{At("A1")}, {At("C2"), At("B1")}}}}},
  };
  for (const Case& c : cases) {
    GraphFixture f(3);
    int step = 0;
    for (const Step& s : c.steps) {
      for (const Write& w : s.writes) Apply(f, w);
      for (const std::vector<CellAddress>& roots : s.roots) {
        EXPECT_EQ(f.graph.CollectDependents(roots),
                  PlainDependents(f.graph.BackReferences(), roots))
            << c.name << ", step " << step << ", " << roots.size() << " roots";
        f.Recalculate(5);
      }
      ++step;
    }
  }
}

}  // namespace
}  // namespace sheet::data_handler
