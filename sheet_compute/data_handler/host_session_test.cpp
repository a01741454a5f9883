// Random host sessions: the engine driven as a host drives it (the data handler, undoable
// actions, the memory handler and a backing storage), checked against a plain model of the cells.
//
// A session makes random edits (numbers, integers, texts, formulas reading cells of their own and
// of earlier sheets, cleared ranges), structural changes (rows, blocks, columns and sheets
// inserted and deleted, sheets renamed), each as an undoable action or as a plain write; it undoes
// and redoes, writes in full (committed, discarded, or left pending while the session goes on),
// runs the background writer by hand, reloads (the last committed write, or that write with the
// stored journal replayed), opens the storage on a second engine and moves the document to another
// storage. After every undo, redo and reload the engine must show what the model holds: every
// value and formula text at its place and nothing else in the cells looked at, and where the
// engine could be read just before, the same computed results too.
//
// The model applies the same edits and shifts; a formula's text is taken from the engine after a
// structural change (which rewrites references), its place from the model. Formulas read columns
// left of their own on their sheet and cells of earlier sheets only, and columns move only whole,
// so no edit makes a cycle (whose results would depend on the order of computing).
//
// Each session is fixed by its seed and runs a fixed number of steps. For exploring:
// HOST_SESSION_SEEDS=first:count runs other seeds, HOST_SESSION_STEPS other lengths;
// HOST_SESSION_TRACE=1 prints every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/xovm.h"
#include "sheet/engine_test_support.h"
#include "storage/backing/memory_backing_storage.h"

namespace sheet::data_handler::host_session {
namespace {

using testing::TestEngine;

using base::NoError;
using storage::CMemoryBackingStorage;

// ------------------------------------------------------------------------------ the model

struct ModelCell {
  enum class Kind { Number, Integer, Text, Formula };
  Kind kind = Kind::Number;
  double number = 0;
  int64_t integer = 0;
  std::string text;  // a text, or a formula's display text
};

using Key = std::tuple<int32_t, int32_t, int32_t>;  // sheet, column, row

struct Model {
  std::map<Key, ModelCell> cells;
  std::vector<std::string> sheets;  // names, as the engine gave them

  int32_t SheetCount() const { return static_cast<int32_t>(sheets.size()); }
};

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Encode(const ModelCell& c) {
  char buffer[64];
  switch (c.kind) {
    case ModelCell::Kind::Number:
      std::snprintf(buffer, sizeof buffer, "n:%.15g", c.number);
      return buffer;
    case ModelCell::Kind::Integer:
      return "i:" + std::to_string(c.integer);
    case ModelCell::Kind::Text:
      return "t:" + c.text;
    case ModelCell::Kind::Formula:
      return "f:" + c.text;
  }
  return "?";
}

std::string KeyText(const Key& k) {
  return std::to_string(std::get<0>(k)) + ":" + std::to_string(std::get<1>(k)) + ":" +
         std::to_string(std::get<2>(k));
}

// Moves the cells of `sheet` whose column (byColumn) or row lies at `from` or after by `delta`
// (negative: the cells in [from + delta, from) are deleted), within [low, high) of the other
// dimension.
void Shift(Model& m, int32_t sheet, bool byColumn, int32_t from, int32_t delta, int32_t low,
           int32_t high) {
  std::map<Key, ModelCell> moved;
  for (auto it = m.cells.begin(); it != m.cells.end();) {
    auto [s, column, row] = it->first;
    int32_t& along = byColumn ? column : row;
    const int32_t across = byColumn ? row : column;
    if (s != sheet || across < low || across >= high || along < from + std::min(delta, 0)) {
      ++it;
      continue;
    }
    if (delta < 0 && along < from) {
      it = m.cells.erase(it);
      continue;
    }
    along += delta;
    moved[{s, column, row}] = it->second;
    it = m.cells.erase(it);
  }
  m.cells.insert(moved.begin(), moved.end());
}

void ShiftSheets(Model& m, int32_t from, int32_t delta) {
  std::map<Key, ModelCell> out;
  for (const auto& [key, cell] : m.cells) {
    auto [s, column, row] = key;
    if (s >= from + std::min(delta, 0) && s < from && delta < 0) continue;
    if (s >= from) s += delta;
    out[{s, column, row}] = cell;
  }
  m.cells = std::move(out);
}

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value == '1';
}

// ------------------------------------------------------------------------------ the session

constexpr int32_t kColumns = 6;    // columns 0..5 hold cells
constexpr int32_t kNearRows = 14;  // rows 0..13
constexpr int32_t kFarRow = 1495;  // and, with farRows, rows kFarRow.. and kFartherRow..
constexpr int32_t kFartherRow = 2198;
constexpr int32_t kLaneRows = 10;
constexpr int32_t kMaxSheets = 5;

// What the engine holds at a set of places, with computed results: compared before and after.
struct Snapshot {
  Model model;
  std::optional<std::string> engine;  // none when reading it would have applied queued writes
};

struct Done {
  ActionHolder action;
  std::string what;
  Snapshot before;
  Snapshot after;
  int32_t epoch = 0;  // the full writes made before it was built
};

class HostSession {
 public:
  explicit HostSession(uint32_t seed) : rng_(seed), engine_(std::make_unique<TestEngine>(true, 0)) {
    Memory().Storage().SetStorage(storage_);
    CDataHandler& h = H();
    h.InsertSheets(0, 0, 3, nullptr);
    h.SetSheetName(0, 0, u"Alpha", nullptr);
    h.SetSheetName(0, 1, u"Beta", nullptr);
    h.SetSheetName(0, 2, u"Gamma", nullptr);
    model_.sheets = {"Alpha", "Beta", "Gamma"};
    Log("start");
  }
  ~HostSession() {
    // Actions keep backups in the store: released before the engine.
    undo_.clear();
    redo_.clear();
  }

  // One random step; false once a check failed.
  bool Step(int32_t step) {
    step_ = step;
    const int32_t roll = Pick(100);
    if (roll < 40) {
      Edit();
    } else if (roll < 55) {
      Structural();
    } else if (roll < 67) {
      UndoOne();
    } else if (roll < 74) {
      RedoOne();
    } else if (roll < 79) {
      FullWrite();
    } else if (roll < 83) {
      EndPendingWrite();
    } else if (roll < 87) {
      Memory().Storage().WriterPass();
      Log("writer pass");
    } else if (roll < 93) {
      Reload();
    } else if (roll < 97) {
      SecondEngine();
    } else {
      SwitchStorage();
    }
    return !::testing::Test::HasFailure();
  }

  // Everything undone, newest first, gives back what was there before.
  void Finish() {
    while (!undo_.empty() && !::testing::Test::HasFailure()) UndoOne();
    if (!::testing::Test::HasFailure()) CheckModel("finish");
  }

 private:
  CDataHandler& H() { return *engine_->handler; }
  storage::CMemoryHandler& Memory() { return *H().GetMemoryHandler(); }
  int32_t Pick(int32_t n) { return static_cast<int32_t>(rng_() % static_cast<uint32_t>(n)); }
  void Log(const std::string& line) {
    trace_ += std::to_string(step_) + " " + line + "\n";
    if (traceAll_) std::printf("%d %s\n", step_, line.c_str());
  }
  // The step and the last lines of the trace, for a failure.
  std::string Where() const {
    size_t from = trace_.size();
    for (int lines = 0; lines < 60 && from > 0; ++lines) from = trace_.rfind('\n', from - 2) + 1;
    return "step " + std::to_string(step_) + ", after:\n" + trace_.substr(from);
  }

  int32_t PickRow() {
    const int32_t lane = Pick(5);
    if (lane == 3) return kFarRow + Pick(kLaneRows);
    if (lane == 4) return kFartherRow + Pick(kLaneRows);
    return Pick(kNearRows);
  }
  int32_t PickSheet() { return Pick(model_.SheetCount()); }

  // ---------------------------------------------------------------- reading the engine

  // A cell as the model encodes it ("" when empty), read under a guard the caller holds.
  std::string ReadHeld(const CellAddress& cell) { return ReadCell(H(), cell); }
  static std::string ReadCell(CDataHandler& h, const CellAddress& cell) {
    bool formula = false;
    h.HasFormula(0, &cell, &formula);
    if (formula) {
      std::u16string text;
      h.GetFormula(0, &cell, &text);
      return "f:" + Narrow(text);
    }
    int32_t kind = 0;
    const EErrorValue status = h.GetValueType(0, &cell, &kind);
    if (status == base::EmptyCell) return "";
    if (status == base::CellHoldsError || (status == NoError && kind == 1)) {
      std::u16string text;
      h.GetText(0, &cell, &text);
      return (status == NoError ? "t:" : "e:") + Narrow(text);
    }
    if (status != NoError) return "status " + std::to_string(status);
    if (kind == 2) {
      int64_t v = 0;
      h.GetInteger64(0, &cell, &v);
      return "i:" + std::to_string(v);
    }
    double d = 0;
    h.GetNumber(0, &cell, &d);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "n:%.15g", d);
    return buffer;
  }

  // The places a check looks at: every model cell, the near rows, the rows beside each far cell.
  static std::set<Key> Places(const Model& m) {
    std::set<Key> places;
    for (int32_t s = 0; s < m.SheetCount(); ++s)
      for (int32_t c = 0; c < kColumns; ++c)
        for (int32_t r = 0; r < kNearRows + 4; ++r) places.insert({s, c, r});
    for (const auto& [key, cell] : m.cells) {
      auto [s, c, r] = key;
      for (int32_t d = -2; d <= 2; ++d)
        if (r + d >= 0) places.insert({s, c, r + d});
    }
    return places;
  }

  // Sheets, and every cell of the model with its content and computed result.
  std::string EngineState(const Model& m) {
    queuedPlain_ = false;
    loaded_.reset();
    return StateOf(H(), m);
  }
  static std::string StateOf(CDataHandler& h, const Model& m) {
    auto guard = h.GetConsistentAccessGuard();
    std::string out;
    int32_t sheets = 0;
    h.GetSheetCount(0, &sheets);
    out += "sheets " + std::to_string(sheets);
    for (int32_t s = 0; s < sheets; ++s) {
      std::u16string name;
      h.GetSheetName(0, s, &name);
      out += " " + Narrow(name);
    }
    out += "\n";
    // (Cells the model does not hold are CheckModel's.)
    for (const auto& [key, modelCell] : m.cells) {
      const CellAddress cell{std::get<0>(key), std::get<1>(key), std::get<2>(key)};
      const std::string content = ReadCell(h, cell);
      if (content.empty()) continue;
      // A formula's result (its content is the formula).
      std::string shown;
      if (content.rfind("f:", 0) == 0) {
        int32_t kind = 0;
        const EErrorValue status = h.GetValueType(0, &cell, &kind);
        std::u16string text;
        if (status == base::CellHoldsError || (status == NoError && kind == 1)) {
          h.GetText(0, &cell, &text);
          shown = Narrow(text);
        } else if (status == NoError) {
          double d = 0;
          h.GetNumber(0, &cell, &d);
          char buffer[64];
          std::snprintf(buffer, sizeof buffer, "%.15g", d);
          shown = buffer;
        } else {
          shown = "status " + std::to_string(status);
        }
      }
      out += KeyText(key) + " " + content + " = " + shown + "\n";
    }
    return out;
  }

  // The engine holds what the model holds: sheets, the content of every place looked at, and
  // (unless leaving out unread blocks) the last used row of each sheet.
  void CheckModel(const std::string& what) {
    auto guard = H().GetConsistentAccessGuard();
    queuedPlain_ = false;
    loaded_.reset();
    std::string expected, actual;
    int32_t sheets = 0;
    H().GetSheetCount(0, &sheets);
    actual += "sheets " + std::to_string(sheets);
    expected += "sheets " + std::to_string(model_.SheetCount());
    for (int32_t s = 0; s < sheets; ++s) {
      std::u16string name;
      H().GetSheetName(0, s, &name);
      actual += " " + Narrow(name);
    }
    for (const std::string& name : model_.sheets) expected += " " + name;
    expected += "\n";
    actual += "\n";
    for (int32_t s = 0; s < model_.SheetCount(); ++s) {
      int32_t last = 0;
      for (const auto& [key, cell] : model_.cells)
        if (std::get<0>(key) == s) last = std::max(last, std::get<2>(key));
      int32_t row = -1;
      H().GetLastUsedRow(&row, s, 0, -1);
      expected += "last row " + std::to_string(s) + " " + std::to_string(last) + "\n";
      actual += "last row " + std::to_string(s) + " " + std::to_string(row) + "\n";
    }
    for (const Key& key : Places(model_)) {
      const auto it = model_.cells.find(key);
      const std::string want = it == model_.cells.end() ? "" : Encode(it->second);
      const std::string have = ReadHeld({std::get<0>(key), std::get<1>(key), std::get<2>(key)});
      if (!want.empty()) expected += KeyText(key) + " " + want + "\n";
      if (!have.empty()) actual += KeyText(key) + " " + have + "\n";
    }
    ASSERT_EQ(actual, expected) << what << " at " << Where();
  }

  // After a structural change or a sheet rename: the engine rewrote the formulas' references and
  // the sheet names stand as it gave them; the model takes both, its formulas from their places.
  void TakeFormulaTexts() {
    auto guard = H().GetConsistentAccessGuard();
    queuedPlain_ = false;
    loaded_.reset();
    int32_t sheets = 0;
    H().GetSheetCount(0, &sheets);
    ASSERT_EQ(sheets, model_.SheetCount()) << Where();
    for (int32_t s = 0; s < sheets; ++s) {
      std::u16string name;
      H().GetSheetName(0, s, &name);
      model_.sheets[static_cast<size_t>(s)] = Narrow(name);
    }
    for (auto& [key, cell] : model_.cells) {
      if (cell.kind != ModelCell::Kind::Formula) continue;
      const std::string have = ReadHeld({std::get<0>(key), std::get<1>(key), std::get<2>(key)});
      ASSERT_EQ(have.substr(0, 2), "f:")
          << "formula " << Encode(cell) << " at " << KeyText(key) << " lost: " << have << "\n"
          << Where();
      cell.text = have.substr(2);
    }
  }

  Snapshot Take() {
    // Right after a load nothing is read yet: the document is the one loaded.
    if (loaded_) return *loaded_;
    Snapshot s;
    s.model = model_;
    if (!queuedPlain_) s.engine = EngineState(model_);
    return s;
  }

  void Expect(const Snapshot& s, const std::string& what) {
    model_ = s.model;
    CheckModel(what);
    if (::testing::Test::HasFatalFailure()) return;
    if (s.engine) {
      ASSERT_EQ(EngineState(model_), *s.engine) << what << " at " << Where();
    }
  }

  // ---------------------------------------------------------------- edits

  // Runs a change as an undoable action (most of the time) or as a plain write. `make` builds
  // it through the holder it is given (null: a plain write) and `apply` changes the model.
  template <typename Make, typename Apply>
  void Change(const std::string& what, bool structural, Make make, Apply apply) {
    const bool plain = Pick(4) == 0;
    if (plain) {
      Log("plain " + what);
      make(nullptr);
      apply();
      loaded_.reset();
      queuedPlain_ = true;
      journalExact_ = pendingExact_ = false;  // the journal holds actions only
      // A plain change is not undoable: what the host could still undo would overwrite it.
      undo_.clear();
      redo_.clear();
      if (structural) TakeFormulaTexts();
      return;
    }
    Log(what);
    Done done;
    done.what = what;
    done.epoch = writes_;
    done.before = Take();
    ASSERT_EQ(make(&done.action), base::ActionPending) << what << " at " << Where();
    ASSERT_TRUE(done.action) << what;
    ASSERT_EQ(done.action->Do(), NoError) << what << " at " << Where();
    apply();
    loaded_.reset();
    if (structural) TakeFormulaTexts();
    if (::testing::Test::HasFatalFailure()) return;
    done.after = Take();
    for (const Done& dropped : redo_) Dropped(dropped);
    redo_.clear();
    undo_.push_back(std::move(done));
  }

  std::u16string Ref(int32_t maxColumn) {
    const char16_t column = static_cast<char16_t>(u'A' + Pick(maxColumn));
    return std::u16string(1, column) + Wide(std::to_string(1 + Pick(kNearRows)));
  }

  void Edit() {
    const int32_t sheet = PickSheet();
    const CellAddress cell{sheet, Pick(2), PickRow()};
    const Key key{cell.sheet, cell.column, cell.row};
    switch (Pick(6)) {
      case 0: {
        const double v = Pick(400) / 4.0;
        Change(
            "number " + KeyText(key), false,
            [&](ActionHolder* a) { return H().SetNumber(0, &cell, v, a); },
            [&] {
              model_.cells[key] = {ModelCell::Kind::Number, v, 0, ""};
            });
        break;
      }
      case 1: {
        const int64_t v = Pick(100000) - 500;
        Change(
            "integer " + KeyText(key), false,
            [&](ActionHolder* a) { return H().SetInteger64(0, &cell, v, a); },
            [&] {
              model_.cells[key] = {ModelCell::Kind::Integer, 0, v, ""};
            });
        break;
      }
      case 2: {
        const std::string v = "t" + std::to_string(Pick(1000));
        Change(
            "text " + KeyText(key), false,
            [&](ActionHolder* a) { return H().SetString(0, &cell, Wide(v), a); },
            [&] {
              model_.cells[key] = {ModelCell::Kind::Text, 0, 0, v};
            });
        break;
      }
      case 3:
      case 4: {
        // Columns C to E, reading columns left of its own or an earlier sheet.
        const CellAddress target{sheet, 2 + Pick(3), PickRow()};
        const Key at{target.sheet, target.column, target.row};
        std::u16string text;
        std::string shown;
        const int32_t form = Pick(3);
        // (Only sheets named here: an unnamed sheet's name is shown, not found.)
        const int32_t other = sheet > 0 ? Pick(sheet) : 0;
        if (form == 2 && sheet > 0 &&
            model_.sheets[static_cast<size_t>(other)].rfind("Sheet", 0) != 0) {
          text = u"=" + Wide(model_.sheets[static_cast<size_t>(other)]) + u"!" + Ref(5) + u"+1";
          // The display text names the sheet by its index.
          shown = "=$" + std::to_string(other) + Narrow(text.substr(text.find(u'!')));
        } else if (form == 1) {
          // (A1:A1 would read back as A1.)
          text = u"=SUM(A1:" + Ref(target.column) + u")";
          if (text == u"=SUM(A1:A1)") text = u"=SUM(A1:A2)";
        } else {
          text = u"=" + Ref(target.column) + u"*2";
        }
        Change(
            "formula " + KeyText(at) + " " + Narrow(text), false,
            [&](ActionHolder* a) { return H().SetFormula(0, &target, text, a); },
            [&] {
              model_.cells[at] = {ModelCell::Kind::Formula, 0, 0,
                                  shown.empty() ? Narrow(text) : shown};
            });
        break;
      }
      default: {
        const CellRange range{sheet, Pick(kColumns - 1), cell.row, 1 + Pick(3), 1 + Pick(4)};
        Change(
            "clear " + KeyText({sheet, range.column, range.row}) + " " +
                std::to_string(range.columnCount) + "x" + std::to_string(range.rowCount),
            false, [&](ActionHolder* a) { return H().ClearCells(0, range, a); },
            [&] {
              for (auto it = model_.cells.begin(); it != model_.cells.end();) {
                auto [s, c, r] = it->first;
                const bool inside = s == sheet && c >= range.column &&
                                    c < range.column + range.columnCount && r >= range.row &&
                                    r < range.row + range.rowCount;
                it = inside ? model_.cells.erase(it) : std::next(it);
              }
            });
        break;
      }
    }
  }

  int32_t PickCount() {
    const int32_t roll = Pick(10);
    if (roll < 7) return 1 + Pick(3);
    if (roll < 9) return 4 + Pick(20);
    return 100 + Pick(40);
  }

  void Structural() {
    const int32_t sheet = PickSheet();
    switch (Pick(9)) {
      case 0: {
        const int32_t row = PickRow(), count = PickCount();
        Change(
            "insert rows " + std::to_string(sheet) + " at " + std::to_string(row) + " x" +
                std::to_string(count),
            true,
            [&](ActionHolder* a) {
              return H().InsertCells(0, 1, {sheet, 0, row, -1, count}, a);
            },
            [&] { Shift(model_, sheet, false, row, count, 0, 1 << 30); });
        break;
      }
      case 1: {
        const int32_t row = PickRow(), count = PickCount() % 12 + 1;
        Change(
            "delete rows " + std::to_string(sheet) + " at " + std::to_string(row) + " x" +
                std::to_string(count),
            true,
            [&](ActionHolder* a) {
              return H().DeleteCells(0, 1, {sheet, 0, row, -1, count}, a);
            },
            [&] { Shift(model_, sheet, false, row + count, -count, 0, 1 << 30); });
        break;
      }
      case 2:
      case 3: {
        const int32_t column = Pick(kColumns - 1), columns = 1 + Pick(2);
        const int32_t row = PickRow(), rows = 1 + Pick(4);
        const bool insert = Pick(2) == 0;
        const CellRange range{sheet, column, row, columns, rows};
        Change(
            std::string(insert ? "insert" : "delete") + " block " + KeyText({sheet, column, row}) +
                " " + std::to_string(columns) + "x" + std::to_string(rows),
            true,
            [&](ActionHolder* a) {
              return insert ? H().InsertCells(0, 1, range, a) : H().DeleteCells(0, 1, range, a);
            },
            [&] {
              if (insert)
                Shift(model_, sheet, false, row, rows, column, column + columns);
              else
                Shift(model_, sheet, false, row + rows, -rows, column, column + columns);
            });
        break;
      }
      case 4: {
        const int32_t column = Pick(kColumns - 1), count = 1 + Pick(2);
        const bool insert = Pick(2) == 0;
        Change(
            std::string(insert ? "insert" : "delete") + " columns " + std::to_string(sheet) +
                " at " + std::to_string(column) + " x" + std::to_string(count),
            true,
            [&](ActionHolder* a) {
              const CellRange range{sheet, column, 0, count, -1};
              return insert ? H().InsertCells(0, 0, range, a) : H().DeleteCells(0, 0, range, a);
            },
            [&] {
              if (insert)
                Shift(model_, sheet, true, column, count, 0, 1 << 30);
              else
                Shift(model_, sheet, true, column + count, -count, 0, 1 << 30);
            });
        break;
      }
      case 5:
      case 6: {
        if (model_.SheetCount() >= kMaxSheets) return Structural();
        const int32_t at = Pick(model_.SheetCount() + 1), count = 1 + Pick(2);
        Change(
            "insert sheets at " + std::to_string(at) + " x" + std::to_string(count), true,
            [&](ActionHolder* a) { return H().InsertSheets(0, at, count, a); },
            [&] {
              ShiftSheets(model_, at, count);
              model_.sheets.insert(model_.sheets.begin() + at, static_cast<size_t>(count), "");
            });
        break;
      }
      case 7: {
        if (model_.SheetCount() <= 1) return Structural();
        const int32_t count = 1 + Pick(std::min(2, model_.SheetCount() - 1));
        const int32_t first = Pick(model_.SheetCount() - count + 1);
        Change(
            "delete sheets " + std::to_string(first) + " x" + std::to_string(count), true,
            [&](ActionHolder* a) { return H().DeleteSheets(0, first, count, a); },
            [&] {
              ShiftSheets(model_, first + count, -count);
              model_.sheets.erase(model_.sheets.begin() + first,
                                  model_.sheets.begin() + first + count);
            });
        break;
      }
      default: {
        static const char* const kNames[] = {"Delta", "Omega", "Kappa", "Sigma", "Theta", "Lambda"};
        std::string name = kNames[Pick(6)];
        if (std::find(model_.sheets.begin(), model_.sheets.end(), name) != model_.sheets.end())
          name += std::to_string(Pick(100));
        if (std::find(model_.sheets.begin(), model_.sheets.end(), name) != model_.sheets.end())
          return;
        Change(
            "rename sheet " + std::to_string(sheet) + " " + name, true,
            [&](ActionHolder* a) { return H().SetSheetName(0, sheet, Wide(name), a); },
            [&] { model_.sheets[static_cast<size_t>(sheet)] = name; });
        break;
      }
    }
  }

  // ---------------------------------------------------------------- undo and redo

  void UndoOne() {
    if (undo_.empty()) return;
    Done done = std::move(undo_.back());
    undo_.pop_back();
    Log("undo " + done.what);
    Toggled(done);
    ASSERT_EQ(done.action->Undo(), NoError) << "undo of " << done.what << " at " << Where();
    Expect(done.before, "undo of " + done.what);
    redo_.push_back(std::move(done));
  }

  void RedoOne() {
    if (redo_.empty()) return;
    Done done = std::move(redo_.back());
    redo_.pop_back();
    Log("redo " + done.what);
    Toggled(done);
    ASSERT_EQ(done.action->Do(), NoError) << "redo of " << done.what << " at " << Where();
    Expect(done.after, "redo of " + done.what);
    undo_.push_back(std::move(done));
  }

  // ---------------------------------------------------------------- storage

  // A full write; committed, dropped, or left pending while the session goes on.
  void FullWrite() {
    Log("full write");
    ASSERT_EQ(H().Save(0), NoError) << Where();
    Written();
    const int32_t roll = Pick(4);
    if (roll < 2) {
      EndPendingWrite(true);
    } else if (roll == 2) {
      EndPendingWrite(false);
    }
  }

  void Written() {
    pending_ = Snapshot{model_, EngineState(model_)};
    loadedSincePending_ = false;
    pendingBase_ = ++writes_;
    pendingExact_ = RedoneAllSince(pendingBase_);
  }

  void EndPendingWrite(std::optional<bool> commitIt = std::nullopt) {
    if (!pending_) return;
    bool commit = commitIt ? *commitIt : Pick(3) != 0;
    Log(commit ? "commit" : "discard");
    if (commit && loadedSincePending_) {
      // The stored content was loaded since the write began: the storage refuses the commit,
      // and the host drops the write.
      ASSERT_FALSE(storage_->Commit()) << Where();
      ASSERT_EQ(storage_->LastCommitStatus(), storage::ECommitStatus::Stale) << Where();
      Log("stale: discard");
      commit = false;
    }
    if (commit) {
      ASSERT_TRUE(storage_->Commit()) << Where();
      ASSERT_EQ(H().SaveChanges(true), NoError) << Where();
      stored_ = std::move(pending_);
      committedBase_ = pendingBase_;
      journalExact_ = pendingExact_;
    } else {
      storage_->Discard();
      ASSERT_EQ(H().SaveChanges(false), NoError) << Where();
    }
    pending_.reset();
  }

  // The loaded document must be the last committed write; with an exact journal, its replay
  // must give the session's document.
  void Reload() {
    if (!stored_) return;
    const bool replay = journalExact_ && !pending_ && Pick(2) == 0 && RedoneAll();
    undo_.clear();
    redo_.clear();
    Snapshot expected;
    if (replay) {
      Log("replay");
      Memory().Storage().WriterPass();
      expected = Snapshot{model_, EngineState(model_)};
      std::string reason;
      ASSERT_EQ(H().ReplayActionJournal(&reason), NoError) << reason << " at " << Where();
    } else {
      Log("load");
      ASSERT_EQ(H().Load(), NoError) << WhyNotLoaded() << " at " << Where();
      loadedSincePending_ = true;
      journalExact_ = pendingExact_ =
          false;  // the stored journal holds changes the loaded document does not
      expected = *stored_;
    }
    model_ = expected.model;
    if (Pick(3) == 0) {
      // A change before anything is read: its undo must give the loaded document back.
      loaded_ = expected;
      Structural();
      if (::testing::Test::HasFatalFailure()) return;
      if (loaded_) {
        loaded_.reset();
      } else {
        return CheckModel("a change right after " + std::string(replay ? "replay" : "load"));
      }
    }
    Expect(expected, replay ? "replay" : "load");
  }

  // An action done or undone again after a write changes what the write's journal holds.
  void Toggled(const Done& done) {
    if (done.epoch < committedBase_) journalExact_ = false;
    if (done.epoch < pendingBase_) pendingExact_ = false;
  }
  // An action dropped undone from the redo stack, its record journaled.
  void Dropped(const Done& done) {
    if (done.epoch >= committedBase_) journalExact_ = false;
    if (done.epoch >= pendingBase_) pendingExact_ = false;
  }

  bool RedoneAll() const { return RedoneAllSince(committedBase_); }
  bool RedoneAllSince(int32_t base) const {
    for (const Done& done : redo_)
      if (done.epoch >= base) return false;
    return true;
  }

  // Why the storage does not load, as a fresh engine's memory handler reports it.
  std::string WhyNotLoaded() {
    loadedSincePending_ = true;
    TestEngine probe(true, 0);
    probe.handler->GetMemoryHandler()->Storage().SetStorage(storage_);
    try {
      probe.handler->GetMemoryHandler()->Storage().InitFromStorage();
    } catch (const base::XOVM& e) {
      return e.what();
    }
    return "it loads on a fresh engine";
  }

  // A second engine opens the storage and must show the last committed write.
  void SecondEngine() {
    if (!stored_) return;
    Log("second engine");
    Memory().Storage().WriterPass();
    loadedSincePending_ = true;
    TestEngine other(true, 0);
    other.handler->GetMemoryHandler()->Storage().SetStorage(storage_);
    ASSERT_EQ(other.handler->Load(), NoError) << WhyNotLoaded() << " at " << Where();
    ASSERT_TRUE(stored_->engine);
    ASSERT_EQ(StateOf(*other.handler, stored_->model), *stored_->engine)
        << "second engine at " << Where();
  }

  void SwitchStorage() {
    Log("switch storage");
    if (pending_) EndPendingWrite();
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    Memory().Storage().SetStorage(storage_);
    stored_.reset();
    journalExact_ = false;
    if (Pick(3) != 0) {
      FullWriteCommitted();
    }
  }

  void FullWriteCommitted() {
    Log("full write");
    ASSERT_EQ(H().Save(0), NoError) << Where();
    Written();
    EndPendingWrite(true);
  }

  std::mt19937 rng_;
  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  std::unique_ptr<TestEngine> engine_;
  Model model_;
  std::vector<Done> undo_, redo_;
  std::optional<Snapshot> stored_;   // the last committed full write
  std::optional<Snapshot> pending_;  // a full write not committed or dropped yet
  // Set right after a load or replay until the engine is read: the document loaded.
  std::optional<Snapshot> loaded_;
  bool journalExact_ = false;
  bool queuedPlain_ = false;
  // The stored journal starts at the last committed full write (`committedBase_`, counted in
  // full writes): replaying it gives the session's document while exact, that is while every
  // change since was an action built after the write and is done now. The same for the pending
  // write, whose journal starts at it once it is committed.
  int32_t writes_ = 0;
  int32_t committedBase_ = 0;
  int32_t pendingBase_ = 0;
  bool pendingExact_ = false;
  int32_t step_ = 0;
  std::string trace_;
  const bool traceAll_ = EnvSet("HOST_SESSION_TRACE");
  // The storage's content was loaded (here or by another engine) since the pending write began.
  bool loadedSincePending_ = false;
};

// ------------------------------------------------------------------------------ the runs

int32_t EnvNumber(const char* name, int32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != 0 ? std::atoi(text) : fallback;
}

// Seeds 1 to 4 of 160 steps; under the thread sanitizer, which runs them many times slower, 1
// and 2 of 100 steps. HOST_SESSION_SEEDS=first:count and HOST_SESSION_STEPS choose others.
#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kSeedCount = 2;
constexpr int32_t kSteps = 100;
#else
constexpr uint32_t kSeedCount = 4;
constexpr int32_t kSteps = 160;
#endif

std::vector<uint32_t> SessionSeeds() {
  uint32_t first = 1, count = kSeedCount;
  if (const char* text = std::getenv("HOST_SESSION_SEEDS"); text != nullptr && *text != 0) {
    first = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    const char* colon = std::strchr(text, ':');
    count = colon != nullptr ? static_cast<uint32_t>(std::strtoul(colon + 1, nullptr, 10)) : 1;
  }
  std::vector<uint32_t> seeds;
  for (uint32_t i = 0; i < count; ++i) seeds.push_back(first + i);
  return seeds;
}

void RunSession(uint32_t seed, int32_t steps) {
  SCOPED_TRACE("seed " + std::to_string(seed) +
               " (again: HOST_SESSION_SEEDS=" + std::to_string(seed) + ":1)");
  HostSession session(seed);
  for (int32_t step = 0; step < steps; ++step)
    if (!session.Step(step)) return;
  session.Finish();
}

// One case per seed, so that seeds run side by side (and in the thread sanitizer's shards).
class HostSessionTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(HostSessionTest, EditsUndoSavesAndReloadsKeepTheModelsCells) {
  RunSession(GetParam(), EnvNumber("HOST_SESSION_STEPS", kSteps));
}

INSTANTIATE_TEST_SUITE_P(Seeds, HostSessionTest, ::testing::ValuesIn(SessionSeeds()));

// ------------------------------------------------------------------------------ cases found

// Short sequences the sessions found, each as a host makes it: edits, a full write committed,
// and a second engine loading the storage must show the cells as they were written.
struct SavedCase {
  const char* name;
  std::function<void(CDataHandler&)> edit;
  std::vector<std::pair<CellAddress, std::string>> shown;  // after the load
};

void ExpectSavedAndLoaded(const SavedCase& c) {
  SCOPED_TRACE(c.name);
  auto storage = base::MakeRef<CMemoryBackingStorage>();
  TestEngine session(true, 1);
  session.handler->GetMemoryHandler()->Storage().SetStorage(storage);
  c.edit(*session.handler);
  for (const auto& [cell, text] : c.shown) ASSERT_EQ(session.Show(cell), text);
  ASSERT_EQ(session.handler->Save(0), NoError);
  ASSERT_TRUE(storage->Commit());
  ASSERT_EQ(session.handler->SaveChanges(true), NoError);
  TestEngine loaded(true, 0);
  loaded.handler->GetMemoryHandler()->Storage().SetStorage(storage);
  ASSERT_EQ(loaded.handler->Load(), NoError);
  for (const auto& [cell, text] : c.shown) EXPECT_EQ(loaded.Show(cell), text);
}

// Rows inserted at the top of a sheet: the full write after them does not load ("Stored cell
// block out of bounds"), whatever the count and wherever the cells are.
TEST(HostSessionCasesTest, RowsInsertedAtTheTopLoadBack) {
  const SavedCase cases[] = {
      {"one number, one row above it",
       [](CDataHandler& h) {
         const CellAddress a1{0, 0, 0};
         h.SetNumber(0, &a1, 7, nullptr);
         h.InsertCells(0, 1, {0, 0, 0, -1, 1}, nullptr);
       },
       {{{0, 0, 1}, "7"}, {{0, 0, 0}, ""}}},
      {"a formula below, 120 rows inserted by an action",
       [](CDataHandler& h) {
         const CellAddress a4{0, 0, 3}, b11{0, 1, 10};
         h.SetNumber(0, &a4, 2, nullptr);
         h.SetFormula(0, &b11, u"=A4*3", nullptr);
         ActionHolder insert;
         h.InsertCells(0, 1, {0, 0, 0, -1, 120}, &insert);
         insert->Do();
       },
       {{{0, 0, 123}, "2"}, {{0, 1, 130}, "6"}}},
  };
  for (const SavedCase& c : cases) ExpectSavedAndLoaded(c);
}

}  // namespace
}  // namespace sheet::data_handler::host_session
