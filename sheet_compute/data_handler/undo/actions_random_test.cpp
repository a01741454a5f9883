// Random sequences of mixed actions, done, undone and redone as an editor's undo and redo
// stacks would, against the document states they must bring back.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sheet/action_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::ActionDocument;

constexpr int32_t kFarRow = 2000;

// The rows around kFarRow on the first sheet, where inserted and deleted rows move the far
// formulas: the text each cell shows and its formula.
std::string FarRows(ActionDocument& d) {
  CDataHandler& h = *d.e.handler;
  auto guard = h.GetConsistentAccessGuard();
  std::string out;
  for (int32_t row = kFarRow - 40; row < kFarRow + 40; ++row) {
    for (int32_t column = 0; column < 8; ++column) {
      const CellAddress cell{0, column, row};
      std::u16string formula;
      h.GetFormula(0, &cell, &formula);
      const std::string shown = d.e.ShowHeld(cell);
      if (shown.empty() && formula.empty()) continue;
      out += std::to_string(column) + ":" + std::to_string(row) + " " + shown + " f " +
             testing::Narrow(formula) + "\n";
    }
  }
  return out;
}

class RandomActions {
 public:
  RandomActions(ActionDocument& d, uint32_t seed) : d_(d), h_(*d.e.handler), rng_(seed) {}

  // Builds one random action (ActionPending), with a description for failures.
  ActionHolder Make(std::string& what) {
    ActionHolder a;
    // Values in columns A and B, formulas in C to E reading A and B only: every reference
    // points left, so no edit makes a cycle (whose results depend on the order of evaluation).
    const CellAddress cell{Pick(2), Pick(2), Pick(8)};
    const CellAddress formulaCell{Pick(2), 2 + Pick(3), Pick(8)};
    const CellRange range{0, Pick(4), Pick(6), 1 + Pick(2), 1 + Pick(3)};
    const std::u16string ref = Ref();
    const int32_t kind = Pick(21);
    if ((kind <= 2 || kind == 9) && HasFormula(cell)) {
      // Deleted cells shift formulas into A and B. A value written over a formula with a text
      // result keeps that text, by design, for its undo: the formula is cleared instead.
      what = "clear formula";
      h_.ClearCells(0, {cell.sheet, cell.column, cell.row, 1, 1}, &a);
      return a;
    }
    switch (kind) {
      case 0:
        what = "number";
        h_.SetNumber(0, &cell, Pick(100) / 4.0, &a);
        break;
      case 1:
        what = "integer";
        h_.SetInteger64(0, &cell, Pick(1000), &a);
        break;
      case 2:
        what = "text";
        h_.SetString(0, &cell, u"t" + ref, &a);
        break;
      case 3:
      case 4:
        // Over whatever the cell holds: its undo writes that back.
        what = "formula";
        h_.SetFormula(0, &formulaCell, Pick(2) ? u"=" + ref + u"+1" : u"=SUM(A1:" + ref + u")", &a);
        break;
      case 5:
        what = "clear";
        h_.ClearCells(0, range, &a);
        break;
      case 6:
        what = "insert rows";
        h_.InsertCells(0, 1, {0, 0, Pick(8), -1, 1 + Pick(2)}, &a);
        break;
      case 7:
        what = "insert block";
        h_.InsertCells(0, Pick(2), range, &a);
        break;
      case 8:
        what = "insert block right";
        h_.InsertCells(0, 0, range, &a);
        break;
      case 9:
        what = "integer over text";
        h_.SetInteger64(0, &cell, -Pick(50), &a);
        break;
      case 10:
        what = "attribute";
        h_.AddRangeAttributeText(0, &range, u"Note", ref, &a);
        break;
      case 11:
        what = "remove attribute";
        h_.RemoveRangeAttribute(0, &range, u"Note", &a);
        break;
      case 12:
        what = "selection";
        d_.first->SetRange(0, range, &a);
        break;
      case 13:
        what = "selection flags";
        d_.first->SetFlags(0, Pick(16), &a);
        break;
      case 14:
        what = "paste";
        h_.CopyCells(0, range);
        h_.PasteCells(0, CellAddress{Pick(2), 5 + Pick(2), Pick(8)}, &a);
        break;
      case 16:
        what = "delete rows";
        h_.DeleteCells(0, 1, {0, 0, Pick(8), -1, 1 + Pick(2)}, &a);
        break;
      case 17:
        what = "delete block up";
        h_.DeleteCells(0, 1, range, &a);
        break;
      case 18:
        // Whole columns: a block shifted left beside rows it leaves alone can bring a formula
        // into a range it reads, and a cycle's results depend on the order of evaluation.
        what = "delete columns";
        h_.DeleteCells(0, 0, {0, range.column, 0, range.columnCount, -1}, &a);
        break;
      case 19: {
        // Past the row bands a deletion near the top rebuilds.
        what = "far formula";
        const CellAddress far{0, 2 + Pick(3), kFarRow + Pick(4)};
        h_.SetFormula(0, &far, u"=" + ref + u"+1", &a);
        break;
      }
      case 20:
        what = "other sheet formula";
        {
          const CellAddress other{1, formulaCell.column, formulaCell.row};
          h_.SetFormula(0, &other, u"=Alpha!" + ref + u"+1", &a);
        }
        break;
      default:
        what = "sheet name";
        h_.SetSheetName(0, 1, u"N" + ref, &a);
        break;
    }
    return a;
  }

 private:
  bool HasFormula(const CellAddress& cell) {
    auto guard = h_.GetConsistentAccessGuard();
    bool formula = false;
    h_.HasFormula(0, &cell, &formula);
    return formula;
  }
  int32_t Pick(int32_t n) { return static_cast<int32_t>(rng_() % static_cast<uint32_t>(n)); }
  std::u16string Ref() {
    return std::u16string(1, static_cast<char16_t>(u'A' + Pick(2))) +
           static_cast<char16_t>(u'1' + Pick(8));
  }

  ActionDocument& d_;
  CDataHandler& h_;
  std::mt19937 rng_;
};

struct Done {
  ActionHolder action;
  std::string what;
  std::string before;
  std::string after;
};

std::string State(ActionDocument& d) { return d.State(30) + FarRows(d); }

void RunSequence(uint32_t seed, int steps, bool worker) {
  ActionDocument d(worker);
  RandomActions random(d, seed);
  std::mt19937 choose(seed ^ 0x5eedu);
  std::vector<Done> undo, redo;
  for (int step = 0; step < steps; ++step) {
    const uint32_t roll = choose() % 10;
    if (roll < 5 || (undo.empty() && redo.empty())) {
      Done done;
      done.before = State(d);
      done.action = random.Make(done.what);
      ASSERT_TRUE(done.action) << done.what;
      ASSERT_EQ(done.action->Do(), base::NoError);
      done.after = State(d);
      undo.push_back(std::move(done));
      redo.clear();
    } else if (roll < 8 && !undo.empty()) {
      Done done = std::move(undo.back());
      undo.pop_back();
      ASSERT_EQ(done.action->Undo(), base::NoError) << done.what;
      ASSERT_EQ(State(d), done.before) << "undo of " << done.what << ", step " << step;
      redo.push_back(std::move(done));
    } else if (!redo.empty()) {
      Done done = std::move(redo.back());
      redo.pop_back();
      ASSERT_EQ(done.action->Do(), base::NoError);
      ASSERT_EQ(State(d), done.after) << "redo of " << done.what << ", step " << step;
      undo.push_back(std::move(done));
    }
  }
  // Everything undone, newest first, gives the first document back.
  while (!undo.empty()) {
    Done done = std::move(undo.back());
    undo.pop_back();
    EXPECT_EQ(done.action->Undo(), base::NoError);
    ASSERT_EQ(State(d), done.before) << "final undo of " << done.what;
  }
}

// One case per seed, so that the seeds run side by side (the thread sanitizer's shards too).
class RandomActionsTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RandomActionsTest, MixedSequencesUndoAndRedoToTheirStates) {
  const uint32_t seed = GetParam();
  RunSequence(seed, 150, seed % 2 == 1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomActionsTest, ::testing::Range(1u, 5u));

}  // namespace
}  // namespace sheet::data_handler
