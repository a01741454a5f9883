// Random structural edits against a plain model of the sheets: a map of cells whose formulas
// hold their references as absolute coordinates, with every edit applied to the model by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data_handler/changes/apply_changes.h"
#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::TestEngine;

constexpr int kSheets = 3;

struct ModelRef {
  int64_t sheet, c0, c1, r0, r1;
  bool absolute;  // written with $ signs
  bool range;     // written as SUM(a:b)
};

struct ModelCell {
  bool formula = false;
  int64_t value = 0;
  std::vector<ModelRef> refs;
  bool refError = false;
};

using ModelKey = std::tuple<int64_t, int64_t, int64_t>;  // sheet, column, row

std::string ColumnName(int64_t c) {
  std::string s;
  for (++c; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
  return s;
}

// One line edit on one axis: `count` lines inserted at (removed from) `first` of `sheet`,
// limited to lines `from`..`to` of the other axis (from -1: all).
struct StructuralEdit {
  bool rows;
  int64_t sheet, first, count;
  bool remove;
  int64_t from = -1, to = -1;
};

class Model {
 public:
  std::map<ModelKey, ModelCell> cells;
  std::vector<std::string> names{"S0", "S1", "S2"};

  // Formulas are written with sheet names; the display text names other sheets by index.
  std::string RefText(const ModelRef& r, int64_t sheet, bool display) const {
    const std::string d = r.absolute ? "$" : "";
    std::string t = sheet == r.sheet ? ""
                    : display        ? "$" + std::to_string(r.sheet) + "!"
                                     : names[r.sheet] + "!";
    t += d + ColumnName(r.c0) + d + std::to_string(r.r0 + 1);
    if (r.range && (r.c0 != r.c1 || r.r0 != r.r1))
      t += ":" + d + ColumnName(r.c1) + d + std::to_string(r.r1 + 1);
    return r.range ? "SUM(" + t + ")" : t;
  }
  std::string FormulaText(const ModelCell& c, int64_t sheet, bool display = true) const {
    if (c.refError) return "=#REF!";
    std::string t = "=";
    for (size_t i = 0; i < c.refs.size(); ++i)
      t += (i ? "+" : "") + RefText(c.refs[i], sheet, display);
    return t;
  }

  // The shown value: a number, "" for an empty cell, "#REF!"; none on a cycle.
  std::optional<std::string> Show(const ModelKey& k) {
    std::set<ModelKey> path;
    auto v = Evaluate(k, path);
    if (!v) return std::nullopt;
    return *v;
  }

  // The last row of the sheet that shows something, 0 when none: a deletion's rows end there.
  int64_t LastUsedRow(int64_t sheet) {
    int64_t last = 0;
    for (auto& [k, c] : cells) {
      if (std::get<0>(k) == sheet && std::get<2>(k) > last && !Show(k).value_or("x").empty())
        last = std::get<2>(k);
    }
    return last;
  }
  // How many of `count` lines from row `first` a deletion takes: none beyond the last used row.
  int64_t RowsDeleted(int64_t sheet, int64_t first, int64_t count) {
    return std::max<int64_t>(std::min(count, LastUsedRow(sheet) - first + 1), 0);
  }

  bool HasCycle() {
    for (auto& [k, c] : cells)
      if (!Show(k)) return true;
    return false;
  }

  void Apply(const StructuralEdit& e) {
    std::map<ModelKey, ModelCell> after;
    for (auto& [k, c] : cells) {
      auto moved = Move(e, k);
      if (!moved) continue;
      ModelCell n = c;
      if (n.formula && !n.refError) {
        for (ModelRef& r : n.refs) {
          if (!AdjustRef(e, r)) {
            n.refError = true;
            n.refs.clear();
            break;
          }
        }
      }
      after[*moved] = n;
    }
    cells.swap(after);
  }

  void Clear(int64_t sheet, int64_t c0, int64_t c1, int64_t r0, int64_t r1) {
    std::erase_if(cells, [&](const auto& kv) {
      auto [s, c, r] = kv.first;
      return s == sheet && c >= c0 && c <= c1 && r >= r0 && r <= r1;
    });
  }

  // The cells of the block copied as they are now and written with its corner at the target:
  // relative references move with them, references to the own sheet go to the target's sheet.
  void Paste(int64_t sheet, int64_t c0, int64_t r0, int64_t w, int64_t h, int64_t ts, int64_t tc,
             int64_t tr) {
    std::vector<std::pair<ModelKey, ModelCell>> copied;
    for (auto& [k, c] : cells) {
      auto [s, col, row] = k;
      if (s == sheet && col >= c0 && col < c0 + w && row >= r0 && row < r0 + h)
        copied.emplace_back(k, c);
    }
    Clear(ts, tc, tc + w - 1, tr, tr + h - 1);
    const int64_t dc = tc - c0, dr = tr - r0;
    for (auto [k, c] : copied) {
      for (ModelRef& r : c.refs) {
        if (r.sheet == sheet) r.sheet = ts;
        if (!r.absolute) {
          r.c0 += dc;
          r.c1 += dc;
          r.r0 += dr;
          r.r1 += dr;
        }
      }
      cells[{ts, std::get<1>(k) + dc, std::get<2>(k) + dr}] = c;
    }
  }

  void MoveSheets(int64_t first, int64_t count, int64_t target) {
    auto map = [&](int64_t s) {
      if (s >= first && s < first + count) return s + target - first;
      if (first < target && s >= first + count && s < count + target) return s - count;
      if (target <= first && s >= target && s < first) return s + count;
      return s;
    };
    std::map<ModelKey, ModelCell> after;
    for (auto& [k, c] : cells) {
      ModelCell n = c;
      for (ModelRef& r : n.refs) r.sheet = map(r.sheet);
      after[{map(std::get<0>(k)), std::get<1>(k), std::get<2>(k)}] = n;
    }
    cells.swap(after);
    std::vector<std::string> moved(names.size());
    for (size_t s = 0; s < names.size(); ++s) moved[map(static_cast<int64_t>(s))] = names[s];
    names = moved;
  }

 private:
  std::optional<std::string> Evaluate(const ModelKey& k, std::set<ModelKey>& path) {
    auto it = cells.find(k);
    if (it == cells.end()) return std::string();
    const ModelCell& c = it->second;
    if (!c.formula) return std::to_string(c.value);
    if (c.refError) return std::string("#REF!");
    if (!path.insert(k).second) return std::nullopt;
    if (c.refs.size() == 1 && !c.refs[0].range) {
      // A formula of one cell shows that cell as it is, empty included.
      const ModelRef& r = c.refs[0];
      auto v = Evaluate({r.sheet, r.c0, r.r0}, path);
      path.erase(k);
      return v;
    }
    // SUM passes over errors; + of an error operand gives #VALUE!.
    int64_t sum = 0;
    bool error = false;
    for (const ModelRef& r : c.refs) {
      for (auto& [k2, c2] : cells) {
        auto [s, col, row] = k2;
        if (s != r.sheet || col < r.c0 || col > r.c1 || row < r.r0 || row > r.r1) continue;
        auto v = Evaluate(k2, path);
        if (!v) return std::nullopt;
        if (v->empty()) continue;
        if ((*v)[0] == '#') {
          error = error || !r.range;
        } else {
          sum += std::stoll(*v);
        }
      }
    }
    path.erase(k);
    return error ? std::string("#VALUE!") : std::to_string(sum);
  }

  static bool Subject(const StructuralEdit& e, int64_t sheet, int64_t acrossFirst,
                      int64_t acrossLast) {
    return sheet == e.sheet && (e.from == -1 || (acrossFirst >= e.from && acrossLast <= e.to));
  }

  static std::optional<ModelKey> Move(const StructuralEdit& e, const ModelKey& k) {
    auto [s, c, r] = k;
    int64_t& along = e.rows ? r : c;
    const int64_t across = e.rows ? c : r;
    if (!Subject(e, s, across, across) || along < e.first) return k;
    if (!e.remove) {
      along += e.count;
      return ModelKey{s, c, r};
    }
    if (along < e.first + e.count) return std::nullopt;
    along -= e.count;
    return ModelKey{s, c, r};
  }

  // The span rules on absolute positions; false when the reference's area was deleted.
  static bool AdjustRef(const StructuralEdit& e, ModelRef& ref) {
    const int64_t acrossFirst = e.rows ? ref.c0 : ref.r0;
    const int64_t acrossLast = e.rows ? ref.c1 : ref.r1;
    if (!Subject(e, ref.sheet, acrossFirst, acrossLast)) return true;
    int64_t& s = e.rows ? ref.r0 : ref.c0;
    int64_t& t = e.rows ? ref.r1 : ref.c1;
    const int64_t f = e.first;
    const int64_t l = e.first + (e.remove ? e.count : 0);
    const int64_t d = e.remove ? -e.count : e.count;
    if (s >= f && t < l) return false;
    if (s >= l) {
      s += d;
      t += d;
    } else if (t >= f) {
      s = std::min(s, f);
      t = std::max(t + d, f - 1);
    }
    return true;
  }
};

class StructuralModelTest : public ::testing::Test {
 protected:
  std::mt19937 rng_{12345};
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Compares every cell of the engine's used area and the model's cells.
  void Compare(TestEngine& e, Model& m, const std::string& where) {
    auto guard = e.handler->GetConsistentAccessGuard();
    int64_t maxRow = 30, maxColumn = 12;
    for (auto& [k, c] : m.cells) {
      maxColumn = std::max(maxColumn, std::get<1>(k) + 2);
      maxRow = std::max(maxRow, std::get<2>(k) + 2);
    }
    for (int32_t s = 0; s < kSheets; ++s) {
      for (int32_t r = 0; r <= maxRow; ++r) {
        for (int32_t c = 0; c <= maxColumn; ++c) {
          const CellAddress cell{s, c, r};
          const ModelKey k{s, c, r};
          auto it = m.cells.find(k);
          const std::string shown = e.ShowHeld(cell);
          const std::string expected = it == m.cells.end() ? "" : *m.Show(k);
          ASSERT_EQ(shown, expected)
              << where << " at sheet " << s << " " << ColumnName(c) << r + 1
              << (it != m.cells.end() && it->second.formula ? " " + m.FormulaText(it->second, s)
                                                            : "");
          if (it != m.cells.end() && it->second.formula) {
            std::u16string text;
            e.handler->GetFormula(0, &cell, &text);
            ASSERT_EQ(std::string(text.begin(), text.end()), m.FormulaText(it->second, s))
                << where << " at " << m.names[s] << "!" << ColumnName(c) << r + 1;
          }
        }
      }
    }
  }

  ModelRef RandomRef(int64_t sheet) {
    ModelRef r{};
    r.sheet = Pick(0, 3) == 0 ? Pick(0, kSheets - 1) : sheet;
    r.c0 = Pick(0, 7);
    r.r0 = Pick(0, 14);
    r.range = Pick(0, 1) == 1;
    r.c1 = r.range ? r.c0 + Pick(0, 2) : r.c0;
    r.r1 = r.range ? r.r0 + Pick(0, 4) : r.r0;
    r.absolute = Pick(0, 3) == 0;
    return r;
  }
};

TEST_F(StructuralModelTest, RandomEditsKeepValuesFormulasAndResults) {
  int compared = 0;
  int refErrors = 0;
  int pastes = 0;
  for (int round = 0; round < 40; ++round) {
    TestEngine e(true, kSheets);
    Model m;
    for (int32_t s = 0; s < kSheets; ++s)
      e.handler->SetSheetName(0, s, u"S" + std::u16string(1, u'0' + s), nullptr);
    for (int step = 0; step < 60; ++step) {
      const int op = Pick(0, 16);
      const int64_t sheet = Pick(0, kSheets - 1);
      const int32_t s32 = static_cast<int32_t>(sheet);
      const int64_t a = Pick(0, 14);
      const int64_t c = Pick(0, 7);
      const int64_t n = Pick(1, 3);
      std::string what = "round " + std::to_string(round) + " step " + std::to_string(step) +
                         " op " + std::to_string(op) + " sheet " + std::to_string(sheet) + " a " +
                         std::to_string(a) + " c " + std::to_string(c) + " n " + std::to_string(n);
      const int32_t a32 = static_cast<int32_t>(a), c32 = static_cast<int32_t>(c),
                    n32 = static_cast<int32_t>(n);
      switch (op) {
        case 0:
        case 1:
        case 2: {
          const int64_t v = Pick(1, 99);
          m.cells[{sheet, c, a}] = ModelCell{false, v, {}, false};
          e.Number({s32, c32, a32}, static_cast<double>(v));
          break;
        }
        case 3:
        case 4: {
          ModelCell f{true, 0, {}, false};
          for (int i = Pick(1, 2); i > 0; --i) f.refs.push_back(RandomRef(sheet));
          Model trial = m;
          trial.cells[{sheet, c, a}] = f;
          if (trial.HasCycle()) continue;
          const std::string text = m.FormulaText(f, sheet, false);
          m = trial;
          e.Formula({s32, c32, a32}, std::u16string(text.begin(), text.end()));
          break;
        }
        case 5:  // whole rows inserted
          m.Apply({true, sheet, a, n, false});
          ApplyInsertCells(*e.handler, nullptr, 0, kShiftDown, {{s32, 0, a32, -1, n32}}, 0);
          break;
        case 6:  // whole rows deleted, none beyond the last used row
          if (const int64_t k = m.RowsDeleted(sheet, a, n); k > 0)
            m.Apply({true, sheet, a, k, true});
          ApplyDeleteCells(*e.handler, nullptr, 0, kShiftDown, {{s32, 0, a32, -1, n32}}, 0);
          break;
        case 7:  // whole columns inserted
          m.Apply({false, sheet, c, n, false});
          ApplyInsertCells(*e.handler, nullptr, 0, kShiftRight, {{s32, c32, 0, n32, -1}}, 0);
          break;
        case 8:  // whole columns deleted
          m.Apply({false, sheet, c, n, true});
          ApplyDeleteCells(*e.handler, nullptr, 0, kShiftRight, {{s32, c32, 0, n32, -1}}, 0);
          break;
        case 9:  // a block inserted, cells below move down (columns c..c+1)
          m.Apply({true, sheet, a, n, false, c, c + 1});
          ApplyInsertCells(*e.handler, nullptr, 0, kShiftDown, {{s32, c32, a32, 2, n32}}, 0);
          break;
        case 10:  // a block deleted, cells to the right move left (rows a..a+2, up to the last
                  // used row)
          if (const int64_t k = m.RowsDeleted(sheet, a, 3); k > 0)
            m.Apply({false, sheet, c, n, true, a, a + k - 1});
          ApplyDeleteCells(*e.handler, nullptr, 0, kShiftRight, {{s32, c32, a32, n32, 3}}, 0);
          break;
        case 11:  // a block deleted, cells below move up (columns c..c+1)
          if (const int64_t k = m.RowsDeleted(sheet, a, n); k > 0)
            m.Apply({true, sheet, a, k, true, c, c + 1});
          ApplyDeleteCells(*e.handler, nullptr, 0, kShiftDown, {{s32, c32, a32, 2, n32}}, 0);
          break;
        case 12:  // a block inserted, cells to the right move right (rows a..a+2)
          if (Pick(0, 1) == 0) {
            m.Apply({false, sheet, c, n, false, a, a + 2});
            ApplyInsertCells(*e.handler, nullptr, 0, kShiftRight, {{s32, c32, a32, n32, 3}}, 0);
          } else {
            m.Clear(sheet, c, c + n, a, a + 2);
            ApplyClearCells(*e.handler, nullptr, 0, {{s32, c32, a32, n32 + 1, 3}}, 0);
          }
          break;
        case 14:
        case 15: {  // a block copied and pasted, through the clipboard or a selected-data view
          const int32_t w = Pick(1, 3), h = Pick(1, 3);
          const int32_t ts = Pick(0, kSheets - 1);
          const int32_t tc = c32 + Pick(0, 4), tr = a32 + Pick(0, 6);
          const CellRange block{s32, c32, a32, w, h};
          m.Paste(sheet, c, a, w, h, ts, tc, tr);
          if (op == 14) {
            ASSERT_EQ(e.handler->CopyCells(1, block), base::NoError);
            ASSERT_EQ(e.handler->PasteCells(0, {ts, tc, tr}, nullptr), base::NoError);
          } else {
            RefPtr<IOVMSpreadsheetData> view;
            ASSERT_EQ(e.handler->CreateSelectedDataObject(1, &block, &view, false), base::NoError);
            ASSERT_EQ(e.handler->PasteDataObject(0, {ts, tc, tr}, view.get(), nullptr),
                      base::NoError);
          }
          what += " paste " + std::to_string(w) + "x" + std::to_string(h) + " at " +
                  std::to_string(ts) + " " + ColumnName(tc) + std::to_string(tr + 1);
          break;
        }
        case 16:  // moving cells fails and changes nothing
          ApplyMoveCells(*e.handler, nullptr, 0, kShiftDown, {{s32, c32, a32, 2, n32}}, 0,
                         {s32, c32 + 1, a32 + 1});
          break;
        case 13: {  // sheets moved
          const int32_t first = Pick(0, kSheets - 1);
          const int32_t count = Pick(1, kSheets - first);
          const int32_t target = Pick(0, kSheets - count);
          if (target == first) continue;
          m.MoveSheets(first, count, target);
          ApplyMoveSheets(*e.handler, nullptr, 0, first, count, target);
          what += " move " + std::to_string(first) + "," + std::to_string(count) + "->" +
                  std::to_string(target);
          break;
        }
      }
      if (m.HasCycle()) break;  // an edit that leaves a reference alone may close a cycle
      Compare(e, m, what);
      if (HasFatalFailure()) return;
      ++compared;
      pastes += op == 14 || op == 15;
      for (auto& [k, cell] : m.cells) refErrors += cell.refError;
    }
  }
  // The rounds must reach far and meet deleted areas, or they prove little.
  EXPECT_GT(compared, 1000);
  EXPECT_GT(refErrors, 50);
  EXPECT_GT(pastes, 150);
}

}  // namespace
}  // namespace sheet::data_handler
