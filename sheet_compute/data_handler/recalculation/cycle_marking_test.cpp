// Which cells show #CIRC!: every cell on a cycle, whatever the order in which the cells were
// written, and no other. Whole engines compute seeded random workbooks of dense references with
// cycles, written in several orders; the answers are checked against a plain model of the same
// workbook (which cells reach themselves, and the sums of the cells that reach no cycle).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sheet/engine_test_support.h"

// A namespace of its own: the unity build puts other tests' helpers of the same names beside it.
namespace sheet::data_handler::cycle_marking_test {

using testing::At;
using testing::TestEngine;

// The cases: a cycle whose cells the first cycle met would not all name.
TEST(CycleMarkingTest, EveryCellOfACycleShowsCircInAnyWriteOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char16_t*>> formulas;  // in write order
    std::vector<std::pair<const char*, const char*>> shown;
  };
  const std::vector<Case> cases = {
      {"a second cycle through the cell closing the first",
       {{"B1", u"=D1+1"}, {"D1", u"=A1"}, {"A1", u"=C1"}, {"C1", u"=A1+B1+1"}},
       {{"A1", "#CIRC!"}, {"B1", "#CIRC!"}, {"C1", "#CIRC!"}, {"D1", "#CIRC!"}}},
      {"the same, first two writes swapped",
       {{"D1", u"=A1"}, {"B1", u"=D1+1"}, {"A1", u"=C1"}, {"C1", u"=A1+B1+1"}},
       {{"A1", "#CIRC!"}, {"B1", "#CIRC!"}, {"C1", "#CIRC!"}, {"D1", "#CIRC!"}}},
      {"a cycle closed after a cell reading itself",
       {{"D1", u"=B1+1"}, {"A1", u"=A1"}, {"B1", u"=C1"}, {"C1", u"=A1+D1"}},
       {{"A1", "#CIRC!"}, {"B1", "#CIRC!"}, {"C1", "#CIRC!"}, {"D1", "#CIRC!"}}},
      // Cells that read a cycle without being on it compute what they read, written before the
      // cycle or after it.
      {"a reader written after the cycle",
       {{"C1", u"=C1"}, {"E1", u"=C1+1"}, {"F1", u"=SUM(C1:E1)+2"}},
       {{"C1", "#CIRC!"}, {"E1", "#VALUE!"}, {"F1", "2"}}},
      {"a reader written before the cycle",
       {{"F1", u"=SUM(C1:E1)+2"}, {"E1", u"=C1+1"}, {"C1", u"=C1"}},
       {{"C1", "#CIRC!"}, {"E1", "#VALUE!"}, {"F1", "2"}}},
      {"a chain into a cycle written after it",
       {{"A2", u"=B2+1"}, {"B2", u"=A2+1"}, {"C2", u"=D2+1"}, {"D2", u"=A2+1"}},
       {{"A2", "#CIRC!"}, {"B2", "#CIRC!"}, {"C2", "#VALUE!"}, {"D2", "#VALUE!"}}},
  };
  for (const Case& c : cases) {
    for (const bool worker : {true, false}) {
      TestEngine e(worker);
      for (const auto& [cell, text] : c.formulas) e.Formula(At(cell), text);
      for (const auto& [cell, shown] : c.shown) {
        EXPECT_EQ(e.Show(At(cell)), shown) << c.name << ", " << cell;
      }
    }
  }
}

// ---- random workbooks

constexpr int32_t kSheets = 2;
constexpr int32_t kColumns = 5;
constexpr int32_t kMarkingRows = 4;
constexpr int32_t kCells = kSheets * kColumns * kMarkingRows;

CellAddress CellOf(int32_t index) {
  return {index / (kColumns * kMarkingRows), index % kColumns, (index / kColumns) % kMarkingRows};
}
int32_t IndexOf(const CellAddress& cell) {
  return cell.sheet * kColumns * kMarkingRows + cell.row * kColumns + cell.column;
}

// One cell: a number, or `=X+Y`, `=X+k` or `=SUM(R)+X`. Only sums: a cell reading a #CIRC!
// through `+` shows #VALUE!, and SUM passes texts over, so no cell off a cycle can show #CIRC!.
struct ModelCell {
  bool formula = false;
  double number = 0;            // the number, or k
  std::vector<int32_t> terms;   // X (and Y)
  std::vector<int32_t> summed;  // R's cells
  std::u16string text;
};

class Workbook {
 public:
  explicit Workbook(uint32_t seed) : random_(seed) {
    for (int32_t i = 0; i < kCells; ++i) cells.push_back(RandomCell(CellOf(i).sheet));
  }

  uint32_t Draw(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
  ModelCell RandomCell(int32_t sheet) {
    ModelCell m;
    if (Draw(100) < 15) {
      m.number = 1 + Draw(9);
      return m;
    }
    m.formula = true;
    // Three of four references stay on the cell's sheet.
    auto randomCell = [&] {
      const int32_t s = Draw(4) == 0 ? static_cast<int32_t>(Draw(kSheets)) : sheet;
      return CellAddress{s, static_cast<int32_t>(Draw(kColumns)),
                         static_cast<int32_t>(Draw(kMarkingRows))};
    };
    auto name = [&](const CellAddress& c) {
      std::string n;
      if (c.sheet != sheet) n = "'" + std::to_string(c.sheet) + "'!";
      n += static_cast<char>('A' + c.column);
      n += std::to_string(c.row + 1);
      return n;
    };
    std::string text;
    const uint32_t kind = Draw(3);
    const CellAddress x = randomCell();
    m.terms.push_back(IndexOf(x));
    if (kind == 0) {
      const CellAddress y = randomCell();
      m.terms.push_back(IndexOf(y));
      text = "=" + name(x) + "+" + name(y);
    } else if (kind == 1) {
      m.number = 1 + Draw(5);
      text = "=" + name(x) + "+" + std::to_string(static_cast<int>(m.number));
    } else {
      CellAddress first = randomCell();
      first.column = std::min(first.column, kColumns - 2);
      first.row = std::min(first.row, kMarkingRows - 2);
      const CellAddress last{first.sheet, first.column + static_cast<int32_t>(Draw(2)),
                             first.row + static_cast<int32_t>(Draw(2))};
      for (int32_t r = first.row; r <= last.row; ++r) {
        for (int32_t c = first.column; c <= last.column; ++c) {
          m.summed.push_back(IndexOf({first.sheet, c, r}));
        }
      }
      const std::string lastName = name(last);
      text = "=SUM(" + name(first) + ":" + lastName.substr(lastName.find('!') + 1) + ")+" + name(x);
    }
    m.text = std::u16string(text.begin(), text.end());
    return m;
  }

  // The cells each formula reads.
  std::vector<int32_t> Reads(int32_t i) const {
    std::vector<int32_t> reads = cells[i].terms;
    reads.insert(reads.end(), cells[i].summed.begin(), cells[i].summed.end());
    return reads;
  }
  bool Reaches(int32_t from, int32_t to) const {
    std::vector<bool> seen(kCells);
    std::vector<int32_t> stack{from};
    while (!stack.empty()) {
      const int32_t x = stack.back();
      stack.pop_back();
      if (!cells[x].formula) continue;
      for (const int32_t t : Reads(x)) {
        if (t == to) return true;
        if (!seen[t]) {
          seen[t] = true;
          stack.push_back(t);
        }
      }
    }
    return false;
  }
  bool OnCycle(int32_t i) const { return cells[i].formula && Reaches(i, i); }
  // The value of a cell that reaches no cycle.
  double Value(int32_t i) const {
    const ModelCell& m = cells[i];
    if (!m.formula) return m.number;
    double v = m.terms.size() == 1 && m.summed.empty() ? m.number : 0;
    for (const int32_t t : m.terms) v += Value(t);
    for (const int32_t t : m.summed) v += Value(t);
    return v;
  }

  void Write(TestEngine& e, int32_t i) const {
    const ModelCell& m = cells[i];
    if (m.formula) {
      e.Formula(CellOf(i), m.text);
    } else {
      e.Number(CellOf(i), m.number);
    }
  }
  std::string Describe() const {
    std::string d;
    for (int32_t i = 0; i < kCells; ++i) {
      const ModelCell& m = cells[i];
      d += std::to_string(CellOf(i).sheet) + "!" + static_cast<char>('A' + CellOf(i).column) +
           std::to_string(CellOf(i).row + 1) + " ";
      d += m.formula ? std::string(m.text.begin(), m.text.end()) : std::to_string(m.number);
      d += "\n";
    }
    return d;
  }

  std::vector<ModelCell> cells;

 private:
  std::mt19937 random_;
};

// What the engine shows for every cell.
std::vector<std::string> ShowAll(TestEngine& e) {
  auto guard = e.handler->GetConsistentAccessGuard();
  std::vector<std::string> shown;
  for (int32_t i = 0; i < kCells; ++i) shown.push_back(e.ShowHeld(CellOf(i)));
  return shown;
}

void ExpectAsModel(const Workbook& w, const std::vector<std::string>& shown,
                   const std::string& context) {
  std::vector<bool> onCycle(kCells);
  for (int32_t i = 0; i < kCells; ++i) onCycle[i] = w.OnCycle(i);
  for (int32_t i = 0; i < kCells; ++i) {
    bool reachesCycle = onCycle[i];
    for (int32_t j = 0; j < kCells && !reachesCycle; ++j) {
      reachesCycle = onCycle[j] && w.Reaches(i, j);
    }
    // The message is made only when an expectation fails.
    if (onCycle[i]) {
      EXPECT_EQ(shown[i], "#CIRC!") << context << ", cell " << i << "\n" << w.Describe();
    } else if (!reachesCycle) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "%.15g", w.Value(i));
      EXPECT_EQ(shown[i], expected) << context << ", cell " << i << "\n" << w.Describe();
    } else {
      EXPECT_NE(shown[i], "#CIRC!") << context << ", cell " << i << "\n" << w.Describe();
    }
  }
}

TEST(CycleMarkingTest, RandomDenseWorkbooksInShuffledOrders) {
  constexpr uint32_t kWorkbooks = 16;
  constexpr int kOrders = 3;
  int withCycles = 0;
  for (uint32_t seed = 1; seed <= kWorkbooks; ++seed) {
    Workbook w(seed);
    bool anyCycle = false;
    for (int32_t i = 0; i < kCells; ++i) anyCycle = anyCycle || w.OnCycle(i);
    withCycles += anyCycle ? 1 : 0;
    std::vector<int32_t> order(kCells);
    for (int32_t i = 0; i < kCells; ++i) order[i] = i;
    std::mt19937 shuffler(seed * 7919u);
    std::vector<std::string> first;
    for (int o = 0; o < kOrders; ++o) {
      if (o > 0) std::shuffle(order.begin(), order.end(), shuffler);
      TestEngine e((seed + o) % 3 == 0, kSheets);  // a third with the worker thread
      for (const int32_t i : order) w.Write(e, i);
      const std::vector<std::string> shown = ShowAll(e);
      const std::string context = "seed " + std::to_string(seed) + ", order " + std::to_string(o);
      ExpectAsModel(w, shown, context);
      if (o == 0) {
        first = shown;
      } else {
        EXPECT_EQ(shown, first) << context << "\n" << w.Describe();
      }
      if (o + 1 < kOrders) continue;
      // Rewrites make and break cycles: what shows follows the workbook as it is now.
      for (int step = 0; step < 6; ++step) {
        const int32_t i = static_cast<int32_t>(w.Draw(kCells));
        w.cells[i] = w.RandomCell(CellOf(i).sheet);
        w.Write(e, i);
        ExpectAsModel(w, ShowAll(e), context + ", rewrite " + std::to_string(step));
      }
    }
  }
  EXPECT_GE(withCycles, static_cast<int>(kWorkbooks) / 2);
}

}  // namespace sheet::data_handler::cycle_marking_test
