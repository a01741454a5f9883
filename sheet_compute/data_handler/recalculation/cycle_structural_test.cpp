// Which cells show #CIRC! after structural edits: exactly the cells on a cycle of the formulas
// the engine shows once the edit is over. The formulas read cells only through ISERROR, so no
// cell off a cycle can show #CIRC! by reading one; the cycles are computed from the shown
// formula texts (formula_cycles.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data_handler/changes/apply_changes.h"
#include "sheet/engine_test_support.h"
#include "sheet/formula_cycles.h"
#include "sheet/seed_list.h"

// A namespace of its own: the unity build puts other tests' helpers of the same names beside it.
namespace sheet::data_handler::cycle_structural_test {

using testing::At;
using testing::TestEngine;

constexpr int32_t kColumns = 5;

std::string Name(const CellAddress& cell) {
  return std::string(1, static_cast<char>('A' + cell.column)) + std::to_string(cell.row + 1);
}

// What the engine shows on sheet 0, columns A to E, rows 1 to `rows`: each cell's value and,
// for a formula, its display text.
struct Shown {
  int32_t rows = 0;
  std::vector<std::string> values;
  std::vector<std::string> formulas;  // "" for a cell without a formula

  size_t Index(int32_t column, int32_t row) const {
    return static_cast<size_t>(row) * kColumns + column;
  }
  std::string Describe() const {
    std::string d;
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t c = 0; c < kColumns; ++c) {
        const size_t i = Index(c, r);
        if (formulas[i].empty() && values[i].empty()) continue;
        d += Name({0, c, r}) + " " + formulas[i] + " -> " + values[i] + "\n";
      }
    }
    return d;
  }
};

Shown ShowAll(TestEngine& e, int32_t rows) {
  Shown s;
  s.rows = rows;
  auto guard = e.handler->GetConsistentAccessGuard();
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < kColumns; ++c) {
      const CellAddress cell{0, c, r};
      s.values.push_back(e.ShowHeld(cell));
      std::u16string text;
      if (e.handler->GetFormula(0, &cell, &text) != base::NoError) text.clear();
      s.formulas.emplace_back(text.begin(), text.end());
    }
  }
  return s;
}

// The cells whose #CIRC! mark disagrees with the cycles of the shown formulas, "" when none.
std::string MarkMismatches(const Shown& s) {
  std::map<testing::SheetCell, std::string> formulas;
  for (int32_t r = 0; r < s.rows; ++r) {
    for (int32_t c = 0; c < kColumns; ++c) {
      const std::string& text = s.formulas[s.Index(c, r)];
      if (!text.empty()) formulas[{0, c, r}] = text;
    }
  }
  const std::set<testing::SheetCell> onCycle = testing::CellsOnCycles(formulas);
  std::string wrong;
  for (int32_t r = 0; r < s.rows; ++r) {
    for (int32_t c = 0; c < kColumns; ++c) {
      const size_t i = s.Index(c, r);
      const bool cyclic = onCycle.contains({0, c, r});
      if ((s.values[i] == "#CIRC!") != cyclic) {
        wrong += Name({0, c, r}) + (cyclic ? " on a cycle shows " : " shows ") + s.values[i] + "\n";
      }
    }
  }
  return wrong;
}

void DeleteRows(TestEngine& e, int32_t row, int32_t count) {
  ApplyDeleteCells(*e.handler, nullptr, 0, kShiftDown, {{0, 0, row, -1, count}}, 0);
}
void InsertRows(TestEngine& e, int32_t row, int32_t count) {
  ApplyInsertCells(*e.handler, nullptr, 0, kShiftDown, {{0, 0, row, -1, count}}, 0);
}

// A structural change rewrites and moves formulas one by one: none may be found on a cycle
// through another's formula from before the change, and no such mark may outlast it.
TEST(CycleStructuralTest, MarksFollowTheFormulasLeftByTheEdit) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char16_t*>> formulas;  // in write order
    std::function<void(TestEngine&)> edit;
    std::vector<std::pair<const char*, const char*>> shown;
  };
  const std::vector<Case> cases = {
      {"a row deleted",
       {{"C2", u"=1"},
        {"A6", u"=ISERROR(E4)"},
        {"E4", u"=ISERROR(B4)"},
        {"B4", u"=ISERROR(C3)+ISERROR(SUM(E3:E4))"}},
       [](TestEngine& e) { DeleteRows(e, 2, 1); },
       {{"B3", "#REF!"}, {"E3", "TRUE"}, {"A5", "FALSE"}}},
      {"a block deleted",
       {{"C2", u"=1"},
        {"A6", u"=ISERROR(E4)"},
        {"E4", u"=ISERROR(B4)"},
        {"B4", u"=ISERROR(C3)+ISERROR(SUM(E3:E4))"}},
       [](TestEngine& e) {
         ApplyDeleteCells(*e.handler, nullptr, 0, kShiftDown, {{0, 0, 2, kColumns, 1}}, 0);
       },
       {{"B3", "#REF!"}, {"E3", "TRUE"}, {"A5", "FALSE"}}},
      {"a row inserted between a formula and what it reads",
       {{"E3", u"=ISERROR(B4)"}, {"B4", u"=ISERROR(E2)"}, {"A1", u"=ISERROR(E3)"}},
       [](TestEngine& e) { InsertRows(e, 3, 1); },
       {{"E3", "FALSE"}, {"B5", "FALSE"}, {"A1", "FALSE"}}},
  };
  for (const Case& c : cases) {
    for (const bool worker : {true, false}) {
      TestEngine e(worker);
      for (const auto& [cell, text] : c.formulas) e.Formula(At(cell), text);
      c.edit(e);
      for (const auto& [cell, shown] : c.shown) {
        EXPECT_EQ(e.Show(At(cell)), shown) << c.name << ", " << cell;
      }
      const Shown all = ShowAll(e, 8);
      EXPECT_EQ(MarkMismatches(all), "") << c.name << "\n" << all.Describe();
    }
  }
}

// ---- seeded random sessions

constexpr int32_t kRows = 7;
constexpr int kSteps = 40;

class Session {
 public:
  explicit Session(uint32_t seed) : random_(seed) {}

  int32_t Draw(int32_t n) { return static_cast<int32_t>(random_() % static_cast<uint32_t>(n)); }
  CellAddress RandomCell() { return {0, Draw(kColumns), Draw(kRows)}; }

  // =ISERROR(X), =ISERROR(SUM(R)) or the sum of both, R at most 2 x 2 cells.
  std::string RandomFormula() {
    auto cell = [&] { return "ISERROR(" + Name(RandomCell()) + ")"; };
    auto range = [&] {
      CellAddress first = RandomCell();
      first.column = std::min(first.column, kColumns - 2);
      first.row = std::min(first.row, kRows - 2);
      const CellAddress last{0, first.column + Draw(2), first.row + Draw(2)};
      return "ISERROR(SUM(" + Name(first) + ":" + Name(last) + "))";
    };
    switch (Draw(3)) {
      case 0:
        return "=" + cell();
      case 1:
        return "=" + range();
      default:
        return "=" + cell() + "+" + range();
    }
  }

  // One step on the engine; its description.
  std::string Step(TestEngine& e) {
    const int32_t kind = Draw(10);
    const CellAddress cell = RandomCell();
    if (kind < 5) {
      const std::string text = RandomFormula();
      e.Formula(cell, std::u16string(text.begin(), text.end()));
      return Name(cell) + " " + text;
    }
    if (kind == 5) {
      e.Number(cell, 1 + Draw(9));
      return Name(cell) + " number";
    }
    if (kind == 6) {
      ApplyClearCells(*e.handler, nullptr, 0, {{0, cell.column, cell.row, 1, 1}}, 0);
      return Name(cell) + " cleared";
    }
    const int32_t count = 1 + Draw(2);
    if (kind == 7) {
      InsertRows(e, cell.row, count);
      rowsInUse_ += count;
      return "insert " + std::to_string(count) + " rows at " + std::to_string(cell.row + 1);
    }
    DeleteRows(e, cell.row, count);
    return "delete " + std::to_string(count) + " rows at " + std::to_string(cell.row + 1);
  }
  int32_t RowsInUse() const { return rowsInUse_; }

 private:
  std::mt19937 random_;
  int32_t rowsInUse_ = kRows;  // rows that cells may have been moved to
};

// The first step of the seed's session that leaves a wrong mark, with the steps so far, or ""
// when none does.
std::string WrongMarksOfSession(uint32_t seed) {
  TestEngine e(false);
  Session session(seed);
  std::string steps;
  for (int step = 0; step < kSteps; ++step) {
    steps += session.Step(e) + "\n";
    const Shown shown = ShowAll(e, session.RowsInUse());
    const std::string wrong = MarkMismatches(shown);
    if (!wrong.empty()) {
      return "seed " + std::to_string(seed) + ", step " + std::to_string(step) + ":\n" + steps +
             "wrong marks:\n" + wrong + "cells:\n" + shown.Describe();
    }
  }
  return "";
}

// Seeds 1 to 50; CYCLE_STRUCTURAL_SEEDS=first:count runs others.
TEST(CycleStructuralTest, RandomSessionsMarkExactlyTheCyclesOfTheShownFormulas) {
  const std::vector<uint32_t> seeds = testing::SeedList("CYCLE_STRUCTURAL_SEEDS", 50);
  std::printf("seeds %u to %u\n", seeds.front(), seeds.back());
  std::string failed;
  for (const uint32_t seed : seeds) {
    const std::string wrong = WrongMarksOfSession(seed);
    if (wrong.empty()) continue;
    if (failed.empty()) ADD_FAILURE() << wrong;
    failed += " " + std::to_string(seed);
  }
  EXPECT_EQ(failed, "") << "seeds with wrong marks";
}

}  // namespace sheet::data_handler::cycle_structural_test
