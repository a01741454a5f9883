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
// Besides: blocks inserted and deleted with the cells beside them moving sideways, sheets moved,
// copies pasted (empty cells of the copy included) at places of any sheet, their formulas' texts
// moved as the model reads them (a reference moved off the sheet: #REF!), the host process
// ending (a pending full write lost) and a new one replaying the journal, reads of the storage
// failing a while after a load, and a twin engine given every edit in the other form (plain for
// an action, an action for a plain write) that must end up with the same document, deletions
// undone after plain writes, sheet moves and renames (out of stack order too), and a stored block
// damaged at rest with sheets moved, inserted and deleted around it. Ordinary formulas that
// would close a cycle are not written; where a structural edit closes one, the results on and
// behind it are not compared. With the "cycles" kind, formulas that read cells only through
// ISERROR are written in the top corner of a sheet, closing and breaking cycles, with rows and
// blocks of that corner inserted and deleted; after every step that reads the engine, the cells
// showing #CIRC! must be exactly those on the cycles of the formula texts the engine shows.
//
// Each session is fixed by its seed and runs a fixed number of steps. For exploring:
// HOST_SESSION_SEEDS=first:count runs other seeds, HOST_SESSION_STEPS other lengths;
// HOST_SESSION_TRACE=1 prints every step; HOST_SESSION_KINDS switches kinds of steps on and off
// (see KindsOn; the kinds that meet faults not mended yet are off by default).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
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
#include "sheet/change_test_support.h"
#include "sheet/engine_test_support.h"
#include "sheet/formula_cycles.h"
#include "sheet/seed_list.h"
#include "storage/backing/memory_backing_storage.h"
#include "storage/cells/cell_store.h"
#include "storage/cells/sheet_records.h"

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
  int64_t tag = 0;   // follows the cell through shifts (not compared)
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

// The display text of a formula copied from its place to one dSheet, dColumn, dRow away: the
// relative parts of its references move by as much (a "$" part stays). A reference that the move
// takes off the sheet (above the first row, left of the first column, before the first sheet)
// makes the formula "=#REF!", as a deletion of what it named does, even where only one end of
// a range leaves the sheet.
std::string PastedText(const std::string& text, int32_t dSheet, int32_t dColumn, int32_t dRow) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  struct Corner {
    int64_t column = 0, row = 0;
    bool columnAbsolute = false, rowAbsolute = false;
  };
  // Reads [$]LETTERS[$]DIGITS at i; false (i unchanged) when that is not there.
  const auto corner = [&](size_t& i, Corner& c) {
    size_t j = i;
    c = {};
    if (j < text.size() && text[j] == '$') c.columnAbsolute = true, ++j;
    const size_t letters = j;
    for (; j < text.size() && upper(text[j]); ++j) c.column = c.column * 26 + (text[j] - 'A' + 1);
    if (j == letters) return false;
    if (j < text.size() && text[j] == '$') c.rowAbsolute = true, ++j;
    const size_t digits = j;
    for (; j < text.size() && digit(text[j]); ++j) c.row = c.row * 10 + (text[j] - '0');
    if (j == digits) return false;
    c.column -= 1;
    c.row -= 1;
    i = j;
    return true;
  };
  const auto write = [](std::string& out, const Corner& c) {
    std::string letters;
    for (int64_t n = c.column;; n = n / 26 - 1) {
      letters.insert(letters.begin(), static_cast<char>('A' + n % 26));
      if (n / 26 == 0) break;
    }
    out += (c.columnAbsolute ? "$" : "") + letters + (c.rowAbsolute ? "$" : "") +
           std::to_string(c.row + 1);
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    // A sheet prefix: "$n!" stays, "n!" names a sheet dSheet further.
    if (digit(c) || c == '$') {
      size_t j = i + (c == '$' ? 1 : 0);
      const size_t from = j;
      while (j < text.size() && digit(text[j])) ++j;
      if (j > from && j < text.size() && text[j] == '!') {
        int64_t sheet = std::stoll(text.substr(from, j - from));
        if (c != '$') sheet += dSheet;
        if (sheet < 0) return "=#REF!";
        out += (c == '$' ? "$" : "") + std::to_string(sheet) + "!";
        i = j + 1;
        continue;
      }
    }
    Corner first, last;
    size_t j = i;
    if ((upper(c) || c == '$') && (i == 0 || !upper(text[i - 1])) && corner(j, first) &&
        (j >= text.size() || text[j] != '(')) {
      last = first;
      if (j < text.size() && text[j] == ':') {
        size_t k = j + 1;
        if (corner(k, last)) j = k;
      }
      for (Corner* end : {&first, &last}) {
        if (!end->columnAbsolute) end->column += dColumn;
        if (!end->rowAbsolute) end->row += dRow;
      }
      if (std::min(first.column, last.column) < 0 || std::min(first.row, last.row) < 0)
        return "=#REF!";
      write(out, first);
      if (first.column != last.column || first.row != last.row) {
        out += ':';
        write(out, last);
      }
      i = j;
      continue;
    }
    // Names (ISERROR, SUM), error texts (#REF!), numbers, operators: as they are.
    out += c;
    ++i;
    if (upper(c) || c == '#')
      while (i < text.size() && (upper(text[i]) || digit(text[i]))) out += text[i++];
  }
  return out;
}

// The formula cells whose results depend on the order of computing: those on a cycle of
// references and those that read one, directly or not.
std::set<Key> OrderDependent(const Model& m) {
  std::map<Key, std::vector<Key>> reads;
  for (const auto& [key, cell] : m.cells) {
    if (cell.kind != ModelCell::Kind::Formula) continue;
    std::vector<Key>& to = reads[key];
    for (const auto& [s, c0, r0, c1, r1] : testing::ReadAreas(cell.text, std::get<0>(key))) {
      for (auto it = m.cells.lower_bound({s, c0, 0}); it != m.cells.end(); ++it) {
        auto [ks, kc, kr] = it->first;
        if (ks != s || kc > c1) break;
        if (kr >= r0 && kr <= r1 && it->second.kind == ModelCell::Kind::Formula)
          to.push_back(it->first);
      }
    }
  }
  // A cell depends on the order when it reaches a cell on a cycle: found by depth-first search,
  // a cell reached again while still open closes a cycle.
  std::map<Key, int> state;  // 1 open, 2 done and order-free, 3 done and order-dependent
  std::set<Key> out;
  std::function<bool(const Key&)> visit = [&](const Key& k) -> bool {
    int& st = state[k];
    if (st == 1) return true;
    if (st != 0) return st == 3;
    st = 1;
    bool dependent = false;
    for (const Key& next : reads[k]) dependent = visit(next) || dependent;
    state[k] = dependent ? 3 : 2;
    if (dependent) out.insert(k);
    return dependent;
  };
  for (const auto& [key, ignored] : reads) visit(key);
  return out;
}

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value == '1';
}

// ------------------------------------------------------------------------------ step kinds

enum class StepKind {
  Edit,
  Structural,
  SideBlock,
  MoveSheets,
  Copy,
  Paste,
  Undo,
  Redo,
  FullWrite,
  EndPendingWrite,
  WriterPass,
  Reload,
  SecondEngine,
  SwitchStorage,
  ProcessEnds,
  FlakyReads,
  UndoAfterWrites,
  DamagedAtRest,
  Cycles,
  PlainActionTwin,  // not a step: every edit also made in the other form on a twin engine
};

struct StepKindInfo {
  StepKind kind;
  const char* name;
  int32_t weight;  // of 100
};

constexpr StepKindInfo kStepKinds[] = {
    {StepKind::Edit, "edit", 23},
    {StepKind::Structural, "structural", 13},
    {StepKind::SideBlock, "side-block", 4},
    {StepKind::MoveSheets, "move-sheets", 2},
    {StepKind::Copy, "copy", 3},
    {StepKind::Paste, "paste", 4},
    {StepKind::Undo, "undo", 11},
    {StepKind::Redo, "redo", 6},
    {StepKind::FullWrite, "full-write", 5},
    {StepKind::EndPendingWrite, "end-pending-write", 3},
    {StepKind::WriterPass, "writer-pass", 3},
    {StepKind::Reload, "reload", 4},
    {StepKind::SecondEngine, "second-engine", 2},
    {StepKind::SwitchStorage, "switch-storage", 2},
    {StepKind::ProcessEnds, "process-ends", 1},
    {StepKind::FlakyReads, "flaky-reads", 1},
    {StepKind::UndoAfterWrites, "undo-after-writes", 2},
    {StepKind::DamagedAtRest, "damaged-at-rest", 1},
    {StepKind::Cycles, "cycles", 10},
    {StepKind::PlainActionTwin, "plain-action-twin", 0},
};

constexpr int32_t kTotalWeight = [] {
  int32_t total = 0;
  for (const StepKindInfo& k : kStepKinds) total += k.weight;
  return total;
}();
static_assert(kTotalWeight == 100);

// Kinds that meet faults known and not mended yet: switched off unless HOST_SESSION_KINDS names
// them. (None at present.)
constexpr std::array<StepKind, 0> kKnownFaultKinds{};

// HOST_SESSION_KINDS: "all" switches every kind on; a comma-separated list of names switches
// those on, and "-name" switches one off.
std::set<StepKind> KindsOn() {
  std::set<StepKind> on;
  for (const StepKindInfo& k : kStepKinds) on.insert(k.kind);
  for (StepKind k : kKnownFaultKinds) on.erase(k);
  const char* text = std::getenv("HOST_SESSION_KINDS");
  if (text == nullptr) return on;
  std::string list = text;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t end = std::min(list.find(',', at), list.size());
    std::string name = list.substr(at, end - at);
    at = end + 1;
    if (name == "all") {
      for (const StepKindInfo& k : kStepKinds) on.insert(k.kind);
      continue;
    }
    const bool off = !name.empty() && name[0] == '-';
    if (off) name.erase(0, 1);
    for (const StepKindInfo& k : kStepKinds) {
      if (name != k.name) continue;
      if (off) {
        on.erase(k.kind);
      } else {
        on.insert(k.kind);
      }
    }
  }
  return on;
}

bool KindOn(StepKind kind) {
  static const std::set<StepKind> on = KindsOn();
  return on.contains(kind);
}

std::string KindsOffText() {
  std::string out;
  for (const StepKindInfo& k : kStepKinds)
    if (!KindOn(k.kind)) out += std::string(out.empty() ? "" : ",") + k.name;
  return out.empty() ? "none" : out;
}

// ------------------------------------------------------------------------------ the session

constexpr int32_t kColumns = 6;    // columns 0..5 hold cells
constexpr int32_t kNearRows = 14;  // rows 0..13
constexpr int32_t kFarRow = 1495;  // and, with farRows, rows kFarRow.. and kFartherRow..
constexpr int32_t kFartherRow = 2198;
constexpr int32_t kLaneRows = 10;
constexpr int32_t kMaxSheets = 5;
// The corner that formulas which may close cycles write and read: columns A to E, rows 1 to 7.
constexpr int32_t kCycleColumns = 5;
constexpr int32_t kCycleRows = 7;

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
  int32_t epoch = 0;     // the full writes made before it was built
  bool replayed = true;  // a replay of the journal gives it again (moves and pastes are left out)
};

// What the last copy put on the clipboard, as the model held it then.
struct Clipboard {
  CellRange range;
  std::map<Key, ModelCell> cells;
  bool detached = false;  // a load replaced the document it was copied from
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
    twin_.reset();
  }

  // One random step; false once a check failed.
  bool Step(int32_t step) {
    step_ = step;
    int32_t roll = Pick(kTotalWeight);
    const StepKindInfo* kind = &kStepKinds[0];
    for (const StepKindInfo& k : kStepKinds) {
      if (roll < k.weight) {
        kind = &k;
        break;
      }
      roll -= k.weight;
    }
    // A kind switched off makes an edit instead, so that the session keeps its length.
    if (!KindOn(kind->kind)) kind = &kStepKinds[0];
    switch (kind->kind) {
      case StepKind::Edit:
        Edit();
        break;
      case StepKind::Structural:
        Structural();
        break;
      case StepKind::SideBlock:
        SideBlock();
        break;
      case StepKind::MoveSheets:
        MoveSheets();
        break;
      case StepKind::Copy:
        Copy();
        break;
      case StepKind::Paste:
        Paste();
        break;
      case StepKind::Undo:
        UndoOne();
        break;
      case StepKind::Redo:
        RedoOne();
        break;
      case StepKind::FullWrite:
        FullWrite();
        break;
      case StepKind::EndPendingWrite:
        EndPendingWrite();
        break;
      case StepKind::WriterPass:
        Memory().Storage().WriterPass();
        Log("writer pass");
        break;
      case StepKind::Reload:
        Reload();
        break;
      case StepKind::SecondEngine:
        SecondEngine();
        break;
      case StepKind::SwitchStorage:
        SwitchStorage();
        break;
      case StepKind::ProcessEnds:
        ProcessEnds();
        break;
      case StepKind::FlakyReads:
        FlakyReads();
        break;
      case StepKind::UndoAfterWrites:
        UndoAfterWrites();
        break;
      case StepKind::DamagedAtRest:
        DamagedAtRest();
        break;
      case StepKind::Cycles:
        CycleStep();
        break;
      case StepKind::PlainActionTwin:
        break;
    }
    if (!::testing::Test::HasFailure()) CheckCycleMarks();
    return !::testing::Test::HasFailure();
  }

  // Everything undone, newest first, gives back what was there before.
  void Finish() {
    while (!undo_.empty() && !::testing::Test::HasFailure()) UndoOne();
    if (!::testing::Test::HasFailure()) CheckModel("finish");
  }

 private:
  CDataHandler& H() { return onTwin_ ? *twin_->handler : *engine_->handler; }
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

  // A formula's computed result: its text, error text or number.
  static std::string ResultOf(CDataHandler& h, const CellAddress& cell) {
    int32_t kind = 0;
    const EErrorValue status = h.GetValueType(0, &cell, &kind);
    std::u16string text;
    if (status == base::CellHoldsError || (status == NoError && kind == 1)) {
      h.GetText(0, &cell, &text);
      return Narrow(text);
    }
    if (status != NoError) return "status " + std::to_string(status);
    double d = 0;
    h.GetNumber(0, &cell, &d);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", d);
    return buffer;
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
    const std::set<Key> orderDependent = OrderDependent(m);
    for (const auto& [key, modelCell] : m.cells) {
      const CellAddress cell{std::get<0>(key), std::get<1>(key), std::get<2>(key)};
      const std::string content = ReadCell(h, cell);
      if (content.empty()) continue;
      // A formula's result (its content is the formula).
      std::string shown;
      if (orderDependent.contains(key)) {
        shown = "(on or behind a cycle)";
      } else if (content.rfind("f:", 0) == 0) {
        shown = ResultOf(h, cell);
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
    std::set<Key> places = Places(model_);
    for (const Key& key : pastedPlaces_)
      if (std::get<0>(key) < model_.SheetCount()) places.insert(key);
    for (const Key& key : places) {
      const auto it = model_.cells.find(key);
      const std::string want = it == model_.cells.end() ? "" : Encode(it->second);
      const std::string have = ReadHeld({std::get<0>(key), std::get<1>(key), std::get<2>(key)});
      if (!want.empty()) expected += KeyText(key) + " " + want + "\n";
      if (!have.empty()) actual += KeyText(key) + " " + have + "\n";
    }
    ASSERT_EQ(actual, expected) << what << " at " << Where();
  }

  // The cells the engine marks #CIRC! are those on the cycles of the formulas it shows, at every
  // place a check looks at; a formula off a cycle shows #CIRC! only by reading such a result
  // outside ISERROR. Left out while reading would apply queued plain writes or first read a
  // loaded document: the session keeps those states for its next steps.
  void CheckCycleMarks() {
    if (!KindOn(StepKind::Cycles) || queuedPlain_ || loaded_) return;
    auto guard = H().GetConsistentAccessGuard();
    // (A formula the model does not hold is CheckModel's to find.)
    std::set<Key> places;
    for (const auto& [key, cell] : model_.cells)
      if (cell.kind == ModelCell::Kind::Formula) places.insert(key);
    std::map<Key, std::string> formulas, results;
    for (const Key& key : places) {
      const CellAddress cell{std::get<0>(key), std::get<1>(key), std::get<2>(key)};
      const std::string content = ReadHeld(cell);
      if (content.rfind("f:", 0) != 0) continue;
      formulas[key] = content.substr(2);
      results[key] = ResultOf(H(), cell);
    }
    const std::set<Key> onCycle = testing::CellsOnCycles(formulas);
    std::set<Key> mayShow = onCycle;
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [key, text] : formulas) {
        if (mayShow.contains(key)) continue;
        for (const auto& [s, c0, r0, c1, r1] :
             testing::ReadAreas(OutsideIsError(text), std::get<0>(key))) {
          for (auto it = mayShow.lower_bound({s, c0, r0}); it != mayShow.end(); ++it) {
            const auto [ms, mc, mr] = *it;
            if (ms != s || mc > c1) break;
            if (mr >= r0 && mr <= r1) {
              mayShow.insert(key);
              grew = true;
              break;
            }
          }
          if (mayShow.contains(key)) break;
        }
      }
    }
    std::string wrong, all;
    for (const auto& [key, result] : results) {
      const std::string line = KeyText(key) + " " + formulas[key] + " -> " + result;
      all += line + "\n";
      if (onCycle.contains(key) && result != "#CIRC!") wrong += line + " (on a cycle)\n";
      if (!mayShow.contains(key) && result == "#CIRC!") wrong += line + " (on no cycle)\n";
    }
    ASSERT_EQ(wrong, "") << "cycle marks at " << Where() << "formulas:\n" << all;
  }

  // `text` without the ISERROR calls in it: what it reads whose errors reach its result.
  static std::string OutsideIsError(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      const bool call = text.compare(i, 8, "ISERROR(") == 0 &&
                        (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])));
      if (!call) {
        out += text[i++];
        continue;
      }
      int32_t depth = 0;
      for (i += 7; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        if (text[i] == ')' && --depth == 0) break;
      }
      ++i;
      out += '0';
    }
    return out;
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
  void Change(const std::string& what, bool structural, Make make, Apply apply,
              bool replayed = true) {
    const bool plain = Pick(4) == 0;
    if (plain) {
      Log("plain " + what);
      make(nullptr);
      OnTwin(what, make, false);
      apply();
      loaded_.reset();
      queuedPlain_ = true;
      journalExact_ = pendingExact_ = false;  // the journal holds actions only
      // A plain change is not undoable: what the host could still undo would overwrite it.
      undo_.clear();
      redo_.clear();
      if (structural) TakeFormulaTexts();
      if (structural) CompareTwin(what);
      return;
    }
    Log(what);
    Done done;
    done.what = what;
    done.epoch = writes_;
    done.replayed = replayed;
    done.before = Take();
    ASSERT_EQ(make(&done.action), base::ActionPending) << what << " at " << Where();
    ASSERT_TRUE(done.action) << what;
    ASSERT_EQ(done.action->Do(), NoError) << what << " at " << Where();
    if (!replayed) journalExact_ = pendingExact_ = false;
    OnTwin(what, make, true);
    apply();
    loaded_.reset();
    if (structural) TakeFormulaTexts();
    if (structural) CompareTwin(what);
    if (::testing::Test::HasFatalFailure()) return;
    done.after = Take();
    for (const Done& dropped : redo_) Dropped(dropped);
    redo_.clear();
    undo_.push_back(std::move(done));
  }

  std::u16string Ref(int32_t maxColumn) {
    const char16_t column = static_cast<char16_t>(u'A' + Pick(maxColumn));
    // Now and then a row below the near ones, which no cell holds.
    const int32_t row = Pick(8) == 0 ? 150 + Pick(100) : Pick(kNearRows);
    return std::u16string(1, column) + Wide(std::to_string(1 + row));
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
        {
          // A formula that would close a cycle is not written: the results on a cycle depend
          // on the order of computing (structural edits that close one are allowed for).
          Model trial = model_;
          trial.cells[at] = {ModelCell::Kind::Formula, 0, 0, shown.empty() ? Narrow(text) : shown};
          if (OrderDependent(trial).contains(at)) return;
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

  // In the top corner of a sheet (mostly one that holds such formulas already): one to three
  // cells given a formula that reads cells of that corner (now and then one of another named sheet)
  // only through ISERROR, as a host may write it, which may close or break a cycle and off a cycle
  // is a number whatever it reads; or, a third of the time, rows or a block of those rows
  // inserted or deleted, which rewrites and moves such formulas.
  void CycleStep() {
    std::vector<int32_t> used;
    for (const auto& [key, cell] : model_.cells)
      if (cell.kind == ModelCell::Kind::Formula && std::get<2>(key) < kCycleRows)
        used.push_back(std::get<0>(key));
    const int32_t sheet = !used.empty() && Pick(4) != 0
                              ? used[static_cast<size_t>(Pick(static_cast<int32_t>(used.size())))]
                              : PickSheet();
    if (Pick(3) == 0) return CornerRows(sheet);
    const int32_t formulas = 1 + Pick(3);
    for (int32_t i = 0; i < formulas && !::testing::Test::HasFatalFailure(); ++i)
      CycleFormula(sheet);
  }

  void CornerRows(int32_t sheet) {
    const int32_t row = Pick(kCycleRows), rows = 1 + Pick(2);
    const bool insert = Pick(3) == 0;
    const bool block = Pick(3) == 0;
    const int32_t column = block ? Pick(kCycleColumns - 1) : 0;
    const int32_t columns = block ? 1 + Pick(2) : -1;
    const int32_t end = block ? column + columns : 1 << 30;
    Change(
        std::string(insert ? "insert " : "delete ") + (block ? "block " : "rows ") +
            KeyText({sheet, column, row}) + " " + std::to_string(columns) + "x" +
            std::to_string(rows),
        true,
        [&](ActionHolder* a) {
          const CellRange range{sheet, column, row, columns, rows};
          return insert ? H().InsertCells(0, 1, range, a) : H().DeleteCells(0, 1, range, a);
        },
        [&] {
          if (insert)
            Shift(model_, sheet, false, row, rows, column, end);
          else
            Shift(model_, sheet, false, row + rows, -rows, column, end);
        });
  }

  void CycleFormula(int32_t sheet) {
    const auto name = [](int32_t column, int32_t row) {
      return std::string(1, static_cast<char>('A' + column)) + std::to_string(row + 1);
    };
    std::string text = "=", shown = "=";
    const auto cell = [&] {
      const int32_t column = Pick(kCycleColumns);
      const int32_t row = Pick(kCycleRows);
      const int32_t other = Pick(6) == 0 ? PickSheet() : sheet;
      const std::string& otherName = model_.sheets[static_cast<size_t>(other)];
      if (other != sheet && otherName.rfind("Sheet", 0) != 0) {
        text += "ISERROR(" + otherName + "!" + name(column, row) + ")";
        shown += "ISERROR($" + std::to_string(other) + "!" + name(column, row) + ")";
      } else {
        text += "ISERROR(" + name(column, row) + ")";
        shown += "ISERROR(" + name(column, row) + ")";
      }
    };
    const auto range = [&] {
      const int32_t column = Pick(kCycleColumns - 1);
      const int32_t row = Pick(kCycleRows - 1);
      const int32_t lastColumn = column + Pick(2);
      const int32_t lastRow = row + Pick(2);
      // (B2:B2 would read back as B2.)
      const std::string cells = lastColumn == column && lastRow == row
                                    ? name(column, row)
                                    : name(column, row) + ":" + name(lastColumn, lastRow);
      text += "ISERROR(SUM(" + cells + "))";
      shown += "ISERROR(SUM(" + cells + "))";
    };
    // A number, not TRUE or FALSE: the undo of a value written over a formula whose result is
    // a text (TRUE and FALSE are stored as texts) writes that text back, not the formula.
    text += "0+";
    shown += "0+";
    switch (Pick(3)) {
      case 0:
        cell();
        break;
      case 1:
        range();
        break;
      default:
        cell();
        text += "+";
        shown += "+";
        range();
        break;
    }
    const int32_t column = Pick(kCycleColumns);
    const CellAddress target{sheet, column, Pick(kCycleRows)};
    const Key at{target.sheet, target.column, target.row};
    Change(
        "cycle formula " + KeyText(at) + " " + text, false,
        [&](ActionHolder* a) { return H().SetFormula(0, &target, Wide(text), a); },
        [&] {
          model_.cells[at] = {ModelCell::Kind::Formula, 0, 0, shown};
        });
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

  // A block of cells inserted or deleted with the cells beside it moving right or left; its rows
  // start at the top now and then and are many now and then, as a host names a block.
  void SideBlock() {
    const int32_t sheet = PickSheet();
    const int32_t column = Pick(kColumns - 1), columns = 1 + Pick(2);
    const int32_t row = Pick(3) == 0 ? 0 : PickRow();
    const int32_t rows = Pick(3) == 0 ? PickCount() : 1 + Pick(4);
    const bool insert = Pick(2) == 0;
    const CellRange range{sheet, column, row, columns, rows};
    Change(
        std::string(insert ? "insert" : "delete") + " side block " + KeyText({sheet, column, row}) +
            " " + std::to_string(columns) + "x" + std::to_string(rows),
        true,
        [&](ActionHolder* a) {
          return insert ? H().InsertCells(0, 0, range, a) : H().DeleteCells(0, 0, range, a);
        },
        [&] {
          if (insert)
            Shift(model_, sheet, true, column, columns, row, row + rows);
          else
            Shift(model_, sheet, true, column + columns, -columns, row, row + rows);
        });
    if (!::testing::Test::HasFatalFailure()) CheckModel("side block");
  }

  // The sheets first..first + count - 1 of the model moved to `target`; returns where each sheet
  // went (by its old index).
  static std::vector<int32_t> MoveModelSheets(Model& m, int32_t first, int32_t count,
                                              int32_t target) {
    const int32_t sheets = m.SheetCount();
    std::vector<int32_t> order(static_cast<size_t>(sheets));
    for (int32_t i = 0; i < sheets; ++i) order[static_cast<size_t>(i)] = i;
    std::vector<int32_t> run(order.begin() + first, order.begin() + first + count);
    order.erase(order.begin() + first, order.begin() + first + count);
    order.insert(order.begin() + target, run.begin(), run.end());
    std::vector<int32_t> to(static_cast<size_t>(sheets));
    std::vector<std::string> names(static_cast<size_t>(sheets));
    for (int32_t i = 0; i < sheets; ++i) {
      to[static_cast<size_t>(order[static_cast<size_t>(i)])] = i;
      names[static_cast<size_t>(i)] = m.sheets[static_cast<size_t>(order[static_cast<size_t>(i)])];
    }
    std::map<Key, ModelCell> cells;
    for (const auto& [key, cell] : m.cells)
      cells[{to[static_cast<size_t>(std::get<0>(key))], std::get<1>(key), std::get<2>(key)}] = cell;
    m.cells = std::move(cells);
    m.sheets = std::move(names);
    return to;
  }

  void MoveSheets() {
    const int32_t sheets = model_.SheetCount();
    if (sheets < 2) return;
    const int32_t count = 1 + Pick(std::min(2, sheets - 1));
    const int32_t first = Pick(sheets - count + 1);
    const int32_t target = Pick(sheets - count + 1);
    Change(
        "move sheets " + std::to_string(first) + " x" + std::to_string(count) + " to " +
            std::to_string(target),
        true, [&](ActionHolder* a) { return H().MoveSheets(0, first, count, target, a); },
        [&] { MoveModelSheets(model_, first, count, target); }, false);
    if (!::testing::Test::HasFatalFailure()) CheckModel("move sheets");
  }

  // ---------------------------------------------------------------- copy and paste

  void Copy() {
    const int32_t sheet = PickSheet();
    const CellRange range{sheet, Pick(kColumns - 1), PickRow(), 1 + Pick(3), 1 + Pick(4)};
    Log("copy " + KeyText({sheet, range.column, range.row}) + " " +
        std::to_string(range.columnCount) + "x" + std::to_string(range.rowCount));
    ASSERT_EQ(H().CopyCells(1, range), NoError) << Where();
    loaded_.reset();
    queuedPlain_ = false;
    Clipboard clip;
    clip.range = range;
    for (const auto& [key, cell] : model_.cells)
      if (range.Contains({std::get<0>(key), std::get<1>(key), std::get<2>(key)}))
        clip.cells[key] = cell;
    clip_ = std::move(clip);
    if (twin_) {
      onTwin_ = true;
      const EErrorValue copied = H().CopyCells(1, range);
      onTwin_ = false;
      ASSERT_EQ(copied, NoError) << "twin: " << Where();
      twinClip_ = true;
    }
  }

  // The clipboard pasted at a cell of its own sheet or another: the target block takes the
  // copied cells, empty ones included, and nothing else changes.
  void Paste() {
    if (!clip_) return Copy();
    const Clipboard clip = *clip_;
    const CellAddress target{PickSheet(), Pick(kColumns - 1), PickRow()};
    const std::string what = "paste at " + KeyText({target.sheet, target.column, target.row});
    if (clip.detached) {
      // Copied from a document a load replaced: nothing is pasted, and the clipboard empties.
      Log(what + " (detached)");
      ActionHolder action;
      ASSERT_EQ(H().PasteCells(0, target, Pick(2) == 0 ? &action : nullptr), base::NoTarget)
          << Where();
      clip_.reset();
      return;
    }
    if (twin_ && !twinClip_) twin_.reset();
    const CellRange& from = clip.range;
    const int32_t dSheet = target.sheet - from.sheet, dColumn = target.column - from.column,
                  dRow = target.row - from.row;
    // Every cell of the target block is looked at from now on (an empty cell of the copy must
    // leave its place empty, wherever the block lands), for the last few pastes.
    pastedBlocks_.push_back(
        {target.sheet, target.column, target.row, from.columnCount, from.rowCount});
    if (pastedBlocks_.size() > 4) pastedBlocks_.erase(pastedBlocks_.begin());
    pastedPlaces_.clear();
    for (const CellRange& block : pastedBlocks_)
      for (int32_t c = 0; c < block.columnCount; ++c)
        for (int32_t r = 0; r < block.rowCount; ++r)
          pastedPlaces_.insert({block.sheet, block.column + c, block.row + r});
    // The formulas' texts at their new places, by the model's own reading of them.
    std::map<Key, std::string> pastedTexts;
    for (const auto& [key, cell] : clip.cells) {
      if (cell.kind != ModelCell::Kind::Formula) continue;
      pastedTexts[{std::get<0>(key) + dSheet, std::get<1>(key) + dColumn,
                   std::get<2>(key) + dRow}] = PastedText(cell.text, dSheet, dColumn, dRow);
    }
    Change(
        what, true, [&](ActionHolder* a) { return H().PasteCells(0, target, a); },
        [&] {
          const CellRange to{target.sheet, target.column, target.row, from.columnCount,
                             from.rowCount};
          for (auto it = model_.cells.begin(); it != model_.cells.end();) {
            const bool inside = to.Contains(
                {std::get<0>(it->first), std::get<1>(it->first), std::get<2>(it->first)});
            it = inside ? model_.cells.erase(it) : std::next(it);
          }
          for (const auto& [key, cell] : clip.cells)
            model_.cells[{std::get<0>(key) + dSheet, std::get<1>(key) + dColumn,
                          std::get<2>(key) + dRow}] = cell;
        },
        false);
    if (::testing::Test::HasFatalFailure()) return;
    // (The model took the engine's texts; they must be what the model makes of the copy.)
    for (const auto& [key, text] : pastedTexts) {
      const auto it = model_.cells.find(key);
      ASSERT_TRUE(it != model_.cells.end()) << what << " at " << Where();
      ASSERT_EQ(it->second.text, text)
          << "formula pasted at " << KeyText(key) << ", " << what << " at " << Where();
    }
    CheckModel(what);
  }

  // ---------------------------------------------------------------- plain and action forms

  // The same edit on the twin, in the other form: a plain write where the session built an
  // action, an action where it wrote plainly.
  template <typename Make>
  void OnTwin(const std::string& what, Make& make, bool plain) {
    if (!twin_) return;
    onTwin_ = true;
    if (plain) {
      make(nullptr);
    } else {
      ActionHolder action;
      const EErrorValue built = make(&action);
      if (built == base::ActionPending && action) action->Do();
    }
    onTwin_ = false;
    (void)what;
  }

  // After a structural edit the twin holds what the engine holds.
  void CompareTwin(const std::string& what) {
    if (!twin_ || ::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(StateOf(*twin_->handler, model_), StateOf(*engine_->handler, model_))
        << "the other form of " << what << " (the twin) at " << Where();
  }

  // A twin starts from the stored document when the engine holds just that.
  void StartTwin() {
    if (!KindOn(StepKind::PlainActionTwin) || twin_ || !stored_ || pending_ ||
        committedBase_ != writes_)
      return;
    twin_ = std::make_unique<TestEngine>(true, 0);
    twinClip_ = false;
    twin_->handler->GetMemoryHandler()->Storage().SetStorage(storage_);
    loadedSincePending_ = true;
    ASSERT_EQ(twin_->handler->Load(), NoError) << "twin: " << Where();
    // Its own storage, so that its journal stays out of the session's.
    auto guard = twin_->handler->GetConsistentAccessGuard();
    twin_->handler->GetMemoryHandler()->Storage().SetStorage(
        base::MakeRef<CMemoryBackingStorage>());
  }

  // ---------------------------------------------------------------- the process ends

  // The host process ends (a pending full write is lost, the journal written so far stays) and
  // a new one opens the storage.
  void ProcessEnds() {
    if (!stored_) return;
    Memory().Storage().WriterPass();
    Log(pending_ ? "process ends, a full write pending" : "process ends");
    // What a replay must give back: the document as the ended process had it.
    ended_ = Snapshot{model_, EngineState(model_)};
    if (pending_) storage_->Crash();
    pending_.reset();
    undo_.clear();
    redo_.clear();
    clip_.reset();
    twin_.reset();
    engine_ = std::make_unique<TestEngine>(true, 0);
    Memory().Storage().SetStorage(storage_);
    Reload();
    ended_.reset();
  }

  // ---------------------------------------------------------------- reads that fail a while

  // The document loaded, its blocks not read yet; then the storage's reads come short (or
  // give nothing) for a while, around reads, a full write or a storage switch. Once they are
  // whole again nothing may be lost: the engine holds the document, and a write that was
  // committed holds it too.
  void FlakyReads() {
    if (!stored_) return;
    if (pending_) EndPendingWrite();
    if (::testing::Test::HasFatalFailure()) return;
    Log("load");
    ASSERT_EQ(H().Load(), NoError) << WhyNotLoaded() << " at " << Where();
    Forget();
    journalExact_ = pendingExact_ = false;
    model_ = stored_->model;
    const int64_t missing = Pick(3) == 0 ? int64_t{1} << 30 : 1 + Pick(64);
    const int32_t what = Pick(3);
    Log("reads short by " + std::to_string(missing) + ", then " +
        (what == 0   ? "reads"
         : what == 1 ? "a full write"
                     : "a storage switch"));
    storage_->ShortenReads(missing);
    bool saved = false;
    if (what == 0) {
      auto guard = H().GetConsistentAccessGuard();
      for (const Key& key : Places(model_))
        (void)ReadHeld({std::get<0>(key), std::get<1>(key), std::get<2>(key)});
    } else if (what == 1) {
      if (H().Save(0) == NoError && storage_->Commit()) {
        ASSERT_EQ(H().SaveChanges(true), NoError) << Where();
        saved = true;
      } else {
        storage_->Discard();
        H().SaveChanges(false);
      }
    } else {
      auto next = base::MakeRef<CMemoryBackingStorage>();
      if (SetStorageHeldOff(next) == NoError) {
        storage_->ShortenReads(0);
        storage_ = next;
        stored_.reset();
      }
    }
    storage_->ShortenReads(0);
    Log("reads whole again");
    CheckModel("after reads failed a while");
    if (::testing::Test::HasFatalFailure()) return;
    if (saved) {
      stored_ = Snapshot{model_, EngineState(model_)};
      committedBase_ = pendingBase_ = ++writes_;
      journalExact_ = pendingExact_ = true;
      SecondEngine();
    }
  }

  // ---------------------------------------------------------------- undo after plain writes

  // `text` with the sheet numbers of its "$n!" prefixes mapped by `to`.
  static std::string MapSheetNumbers(const std::string& text,
                                     const std::function<int32_t(int32_t)>& to) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '$' && i + 1 < text.size() &&
          std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        size_t j = i + 1;
        int32_t n = 0;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
          n = n * 10 + (text[j++] - '0');
        if (j < text.size() && text[j] == '!') {
          out += "$" + std::to_string(to(n)) + "!";
          i = j + 1;
          continue;
        }
      }
      out += text[i++];
    }
    return out;
  }

  // An action deletes sheets, rows or a block (formulas elsewhere that read them get "#REF!");
  // plain writes follow (mostly onto those formulas), sheet renames, sheet moves (after a sheet
  // deletion) and now and then another action that stays done; then the deletion is undone, out
  // of stack order when such an action stays. The undo gives a formula its old text back only
  // where the deletion's text still stands, its sheet numbers following the moves; every cell
  // written since keeps what it holds.
  void UndoAfterWrites() {
    twin_.reset();                          // the twin has no actions to undo
    journalExact_ = pendingExact_ = false;  // an undo is not journaled
    std::map<int64_t, std::string> textBefore;
    int64_t nextTag = 1;
    for (auto& [key, cell] : model_.cells) {
      cell.tag = cell.kind == ModelCell::Kind::Formula ? nextTag++ : 0;
      if (cell.tag > 0) textBefore[cell.tag] = cell.text;
    }
    const Model before = model_;
    const bool sheetsDeleted = model_.SheetCount() > 1 && Pick(2) == 0;
    int32_t first = 0, count = 0;                               // sheets deleted
    int32_t sheet = 0, row = 0, rows = 0, column = 0, end = 0;  // or rows of columns [column, end)
    ActionHolder action;
    std::string what;
    if (sheetsDeleted) {
      count = 1 + Pick(std::min(2, model_.SheetCount() - 1));
      first = Pick(model_.SheetCount() - count + 1);
      what = "delete sheets " + std::to_string(first) + " x" + std::to_string(count);
      ASSERT_EQ(H().DeleteSheets(0, first, count, &action), base::ActionPending) << Where();
    } else {
      sheet = PickSheet();
      row = Pick(kNearRows);
      rows = 1 + Pick(3);
      const bool block = Pick(2) == 0;
      column = block ? Pick(kColumns - 1) : 0;
      const int32_t columns = block ? 1 + Pick(2) : -1;
      end = block ? column + columns : 1 << 30;
      what = (block ? "delete block " : "delete rows ") + KeyText({sheet, column, row}) + " " +
             std::to_string(columns) + "x" + std::to_string(rows);
      ASSERT_EQ(H().DeleteCells(0, 1, {sheet, column, row, columns, rows}, &action),
                base::ActionPending)
          << Where();
      // It ends at the sheet's last used row: below that it deletes (and its undo puts back)
      // nothing. A sheet with nothing used answers row 0 as its last used row, so a deletion
      // from row 0 there still removes (and its undo inserts again) that one row.
      int32_t last = 0;
      for (const auto& [key, cell] : model_.cells)
        if (std::get<0>(key) == sheet) last = std::max(last, std::get<2>(key));
      rows = std::max(0, std::min(rows, last - row + 1));
    }
    Log(what + ", to be undone after plain writes");
    ASSERT_TRUE(action);
    ASSERT_EQ(action->Do(), NoError) << what << " at " << Where();
    if (sheetsDeleted) {
      ShiftSheets(model_, first + count, -count);
      model_.sheets.erase(model_.sheets.begin() + first, model_.sheets.begin() + first + count);
    } else {
      Shift(model_, sheet, false, row + rows, -rows, column, end);
    }
    TakeFormulaTexts();
    if (::testing::Test::HasFatalFailure()) return;

    // at[i]: where the sheet numbered i after the deletion is now.
    std::vector<int32_t> at(static_cast<size_t>(model_.SheetCount()));
    for (size_t i = 0; i < at.size(); ++i) at[i] = static_cast<int32_t>(i);
    std::vector<ActionHolder> later;  // actions done after the deletion, left done
    const int32_t moves = 1 + Pick(4);
    for (int32_t i = 0; i < moves; ++i) {
      const int32_t roll = Pick(8);
      if (roll < 4 || roll == 7) {
        std::vector<Key> left;
        for (const auto& [key, cell] : model_.cells)
          if (cell.kind == ModelCell::Kind::Formula && cell.text.find("#REF!") != std::string::npos)
            left.push_back(key);
        const Key key = !left.empty() && Pick(3) != 0
                            ? left[static_cast<size_t>(Pick(static_cast<int32_t>(left.size())))]
                            : Key{PickSheet(), Pick(kColumns), PickRow()};
        const CellAddress cell{std::get<0>(key), std::get<1>(key), std::get<2>(key)};
        ModelCell value;
        const bool asAction = roll == 7;  // the deletion's undo then comes out of stack order
        ActionHolder* holder = asAction ? &later.emplace_back() : nullptr;
        EErrorValue made = NoError;
        if (Pick(2) == 0) {
          value = {ModelCell::Kind::Number, Pick(400) / 4.0, 0, ""};
          made = H().SetNumber(0, &cell, value.number, holder);
        } else {
          value = {ModelCell::Kind::Formula, 0, 0, "=" + std::to_string(1 + Pick(50)) + "*2"};
          made = H().SetFormula(0, &cell, Wide(value.text), holder);
        }
        value.tag = -1;
        Log(std::string(asAction ? "" : "plain ") + "write " + KeyText(key) + " " + Encode(value));
        if (asAction) {
          ASSERT_EQ(made, base::ActionPending) << Where();
          ASSERT_EQ((*holder)->Do(), NoError) << Where();
        }
        model_.cells[key] = value;
        queuedPlain_ = true;
      } else if (roll < 6 && sheetsDeleted && model_.SheetCount() > 1) {
        // (A deletion of cells restores at the sheet numbers it had: no moves before its undo.)
        const int32_t sheets = model_.SheetCount();
        const int32_t n = 1 + Pick(std::min(2, sheets - 1));
        const int32_t from = Pick(sheets - n + 1), target = Pick(sheets - n + 1);
        Log("plain move sheets " + std::to_string(from) + " x" + std::to_string(n) + " to " +
            std::to_string(target));
        H().MoveSheets(0, from, n, target, nullptr);
        const std::vector<int32_t> to = MoveModelSheets(model_, from, n, target);
        for (int32_t& a : at) a = to[static_cast<size_t>(a)];
        TakeFormulaTexts();
        if (::testing::Test::HasFatalFailure()) return;
      } else {
        static const char* const kNames[] = {"Rho", "Tau", "Phi", "Chi", "Psi", "Eta"};
        const std::string name = kNames[Pick(6)] + std::to_string(Pick(1000));
        if (std::find(model_.sheets.begin(), model_.sheets.end(), name) != model_.sheets.end())
          continue;
        const int32_t s = PickSheet();
        Log("plain rename sheet " + std::to_string(s) + " " + name);
        H().SetSheetName(0, s, Wide(name), nullptr);
        model_.sheets[static_cast<size_t>(s)] = name;
      }
    }
    // The formulas that still hold what the deletion left, by tag.
    std::set<int64_t> leftAlone;
    for (const auto& [key, cell] : model_.cells)
      if (cell.tag > 0 && cell.kind == ModelCell::Kind::Formula &&
          cell.text.find("#REF!") != std::string::npos)
        leftAlone.insert(cell.tag);

    Log(std::string(later.empty() ? "undo " : "undo, out of stack order, ") + what);
    ASSERT_EQ(action->Undo(), NoError) << "undo of " << what << " at " << Where();

    // What the undo gives back: the deleted cells, the cells written since as they are.
    Model expected = model_;
    std::function<int32_t(int32_t)> placeNow;  // a sheet number before the deletion to now
    if (sheetsDeleted) {
      ShiftSheets(expected, first, count);
      expected.sheets.insert(expected.sheets.begin() + first, before.sheets.begin() + first,
                             before.sheets.begin() + first + count);
      for (const auto& [key, cell] : before.cells)
        if (std::get<0>(key) >= first && std::get<0>(key) < first + count)
          expected.cells[key] = cell;
      placeNow = [&](int32_t b) {
        if (b >= first && b < first + count) return b;
        const int32_t now = at[static_cast<size_t>(b < first ? b : b - count)];
        return now >= first ? now + count : now;
      };
    } else {
      Shift(expected, sheet, false, row, rows, column, end);
      for (const auto& [key, cell] : before.cells) {
        auto [s, c, r] = key;
        if (s == sheet && c >= column && c < end && r >= row && r < row + rows)
          expected.cells[key] = cell;
      }
      placeNow = [](int32_t b) { return b; };
    }
    {
      auto guard = H().GetConsistentAccessGuard();
      for (auto& [key, cell] : expected.cells) {
        if (cell.kind != ModelCell::Kind::Formula || cell.tag < 0) continue;
        if (leftAlone.contains(cell.tag)) {
          cell.text = MapSheetNumbers(textBefore[cell.tag], placeNow);
          continue;
        }
        // Others: as the engine renumbered them.
        const std::string have = ReadHeld({std::get<0>(key), std::get<1>(key), std::get<2>(key)});
        if (have.rfind("f:", 0) == 0) cell.text = have.substr(2);
      }
    }
    for (auto& [key, cell] : expected.cells) cell.tag = 0;
    // An unnamed sheet shows the name of its place ("Sheet" and its index), wherever it is now.
    for (size_t s = 0; s < expected.sheets.size(); ++s) {
      const std::string& name = expected.sheets[s];
      if (name.size() > 5 && name.rfind("Sheet", 0) == 0 &&
          name.find_first_not_of("0123456789", 5) == std::string::npos)
        expected.sheets[s] = "Sheet" + std::to_string(s);
    }
    model_ = std::move(expected);
    CheckModel("undo of " + what + " after plain writes");
    // The stacks' snapshots no longer hold.
    undo_.clear();
    redo_.clear();
  }

  // ---------------------------------------------------------------- a block damaged at rest

  // The last committed write copied to a storage of its own with one stored cell block damaged
  // (its length word made invalid), loaded on an engine of its own; then sheets inserted,
  // deleted and moved around it (plain or as actions), a full write and a reload: the block's
  // cells never read with a value, and every other cell keeps what it holds.
  void DamagedAtRest() {
    if (!stored_ || pending_ || stored_->model.cells.empty()) return;
    Memory().Storage().WriterPass();
    auto side = base::MakeRef<CMemoryBackingStorage>();
    {
      auto guard = storage_->Guard();
      side->Stored() = storage_->Stored();
    }
    Model m = stored_->model;
    auto pick = m.cells.begin();
    std::advance(pick, Pick(static_cast<int32_t>(m.cells.size())));
    const auto [sheet, column, row] = pick->first;
    // The block holding it, as a loaded engine finds it stored.
    int32_t firstRow = 0, lastRow = 0, firstColumn = 0, lastColumn = 0;
    {
      TestEngine probe(true, 0);
      probe.handler->GetMemoryHandler()->Storage().SetStorage(side);
      ASSERT_EQ(probe.handler->Load(), NoError) << Where();
      const storage::SheetRecord* record =
          probe.handler->GetMemoryHandler()->CellStore().GetSheetData(sheet);
      ASSERT_NE(record, nullptr) << Where();
      const int32_t band = storage::RowBandHolding(*record, row);
      ASSERT_GE(band, 0) << Where();
      const storage::RowBandRecord& rowBand = *record->rowBands[static_cast<size_t>(band)];
      size_t columnBand = 0;
      while (columnBand < record->columnBands.size() &&
             record->columnBands[columnBand].lastColumn < column)
        ++columnBand;
      ASSERT_LT(columnBand, rowBand.cellBlocks.size()) << Where();
      const storage::CCellBlock* block = rowBand.cellBlocks[columnBand].get();
      ASSERT_NE(block, nullptr) << Where();
      if (block->StoredOffset() < 0) return;
      const int32_t length = -7;
      std::memcpy(
          side->MutableCommitted(storage::EStorageStream::Cells).data() + block->StoredOffset(),
          &length, sizeof length);
      firstRow = rowBand.firstRow;
      lastRow = rowBand.lastRow;
      firstColumn = record->columnBands[columnBand].firstColumn;
      lastColumn = record->columnBands[columnBand].lastColumn;
    }
    Log("block damaged at rest: sheet " + std::to_string(sheet) + ", columns " +
        std::to_string(firstColumn) + "-" + std::to_string(lastColumn) + ", rows " +
        std::to_string(firstRow) + "-" + std::to_string(lastRow));
    // The lost cells carry tag -2, the sheet holding them a tag too.
    for (auto& [key, cell] : m.cells) {
      auto [s, c, r] = key;
      cell.tag = s == sheet && c >= firstColumn && c <= lastColumn && r >= firstRow && r <= lastRow
                     ? -2
                     : 0;
    }
    int32_t lostSheet = sheet;  // -1 once deleted

    auto engine = std::make_unique<TestEngine>(true, 0);
    engine->handler->GetMemoryHandler()->Storage().SetStorage(side);
    ASSERT_EQ(engine->handler->Load(), NoError) << Where();
    std::vector<ActionHolder> actions;  // released before their engine
    const auto check = [&](const std::string& when) {
      CDataHandler& h = *engine->handler;
      auto guard = h.GetConsistentAccessGuard();
      int32_t sheets = 0;
      h.GetSheetCount(0, &sheets);
      ASSERT_EQ(sheets, m.SheetCount()) << when << " at " << Where();
      for (const Key& key : Places(m)) {
        auto [s, c, r] = key;
        const CellAddress cell{s, c, r};
        const auto it = m.cells.find(key);
        const bool inLost =
            s == lostSheet && c >= firstColumn && c <= lastColumn && r >= firstRow && r <= lastRow;
        if (inLost) {
          int32_t kind = 0;
          const EErrorValue status = h.GetValueType(0, &cell, &kind);
          EXPECT_TRUE(status != NoError && status != base::CellHoldsError)
              << "the lost cell " << KeyText(key) << " reads " << ReadCell(h, cell) << " " << when
              << " at " << Where();
          continue;
        }
        const std::string have = ReadCell(h, cell);
        const std::string want = it == m.cells.end() ? "" : Encode(it->second);
        if (want.rfind("f:", 0) == 0) {
          EXPECT_EQ(have.substr(0, 2), "f:") << KeyText(key) << " " << when << " at " << Where();
        } else {
          EXPECT_EQ(have, want) << KeyText(key) << " " << when << " at " << Where();
        }
      }
    };
    testing::NoticeLog notices;
    engine->handler->SetChangeCallback(notices.Callback());
    check("after the load");
    const int32_t ops = 2 + Pick(4);
    for (int32_t i = 0; i < ops && !::testing::Test::HasFailure(); ++i) {
      CDataHandler& h = *engine->handler;
      notices.Take();
      const Model modelBefore = m;
      const int32_t lostBefore = lostSheet;
      const bool asAction = Pick(2) == 0;
      ActionHolder* holder = asAction ? &actions.emplace_back() : nullptr;
      const auto done = [&](EErrorValue made) {
        if (!asAction) {
          ASSERT_EQ(made, NoError) << Where();
          return;
        }
        ASSERT_EQ(made, base::ActionPending) << Where();
        ASSERT_EQ((*holder)->Do(), NoError) << Where();
      };
      const int32_t sheets = m.SheetCount();
      const int32_t roll = Pick(3);
      if (roll == 0 && sheets < kMaxSheets) {
        const int32_t atSheet = Pick(sheets + 1);
        Log(std::string(asAction ? "" : "plain ") + "insert sheet at " + std::to_string(atSheet));
        done(h.InsertSheets(0, atSheet, 1, holder));
        ShiftSheets(m, atSheet, 1);
        m.sheets.insert(m.sheets.begin() + atSheet, "");
        if (lostSheet >= atSheet) ++lostSheet;
      } else if (roll == 1 && sheets > 1) {
        const int32_t gone = Pick(sheets);
        Log(std::string(asAction ? "" : "plain ") + "delete sheet " + std::to_string(gone));
        done(h.DeleteSheets(0, gone, 1, holder));
        ShiftSheets(m, gone + 1, -1);
        m.sheets.erase(m.sheets.begin() + gone);
        if (lostSheet == gone) lostSheet = -1;
        if (lostSheet > gone) --lostSheet;
      } else if (sheets > 1) {
        const int32_t from = Pick(sheets), target = Pick(sheets);
        Log(std::string(asAction ? "" : "plain ") + "move sheet " + std::to_string(from) + " to " +
            std::to_string(target));
        done(h.MoveSheets(0, from, 1, target, holder));
        const std::vector<int32_t> to = MoveModelSheets(m, from, 1, target);
        if (lostSheet >= 0) lostSheet = to[static_cast<size_t>(lostSheet)];
      }
      if (::testing::Test::HasFatalFailure()) return;
      // A change that must rewrite formulas fails while a formula cell's block cannot be read
      // (it tells the host so): nothing changes.
      { auto guard = h.GetConsistentAccessGuard(); }
      const std::vector<EChangeCode> codes = notices.TakeCodes();
      if (std::find(codes.begin(), codes.end(), ChangeFailed) != codes.end()) {
        Log("failed: nothing changed");
        m = modelBefore;
        lostSheet = lostBefore;
      }
      check("after it");
    }
    if (::testing::Test::HasFailure()) return;
    // Saved as it stands (the block kept as it is stored) and loaded again.
    Log("full write of the damaged copy, and a load");
    ASSERT_EQ(engine->handler->Save(0), NoError) << Where();
    ASSERT_TRUE(side->Commit()) << Where();
    ASSERT_EQ(engine->handler->SaveChanges(true), NoError) << Where();
    actions.clear();
    engine = std::make_unique<TestEngine>(true, 0);
    engine->handler->GetMemoryHandler()->Storage().SetStorage(side);
    ASSERT_EQ(engine->handler->Load(), NoError) << Where();
    check("after the reload");
  }

  // What a load replaces: the actions, the clipboard's content and the twin.
  void Forget() {
    undo_.clear();
    redo_.clear();
    if (clip_) clip_->detached = true;
    twin_.reset();
    loadedSincePending_ = true;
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
      StartTwin();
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
    const bool replay = journalExact_ && !pending_ && Pick(2) == 0;
    Forget();
    Snapshot expected;
    if (replay) {
      Log("replay");
      Memory().Storage().WriterPass();
      expected = ended_ ? *ended_ : Snapshot{model_, EngineState(model_)};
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
    twin_.reset();  // the twin has no actions to undo
    if (!done.replayed) journalExact_ = pendingExact_ = false;
    if (done.epoch < committedBase_) journalExact_ = false;
    if (done.epoch < pendingBase_) pendingExact_ = false;
  }
  // An action dropped undone from the redo stack, its record journaled.
  void Dropped(const Done& done) {
    if (done.epoch >= committedBase_) journalExact_ = false;
    if (done.epoch >= pendingBase_) pendingExact_ = false;
  }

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

  // The switch reads the blocks not read yet into memory: the writer must be held off, as for
  // any write from the host's thread.
  EErrorValue SetStorageHeldOff(RefPtr<CMemoryBackingStorage> next) {
    auto guard = H().GetConsistentAccessGuard();
    return Memory().Storage().SetStorage(next);
  }

  void SwitchStorage() {
    Log("switch storage");
    if (pending_) EndPendingWrite();
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    ASSERT_EQ(SetStorageHeldOff(storage_), NoError) << Where();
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
    StartTwin();
  }

  std::mt19937 rng_;
  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  std::unique_ptr<TestEngine> engine_;
  Model model_;
  std::vector<Done> undo_, redo_;
  std::optional<Clipboard> clip_;
  std::optional<Snapshot> ended_;  // set while a new process opens the storage
  // The twin engine: the same edits in the other form (plain or action), while it holds the
  // same document; onTwin_ points H() at it.
  std::unique_ptr<TestEngine> twin_;
  bool twinClip_ = false;
  bool onTwin_ = false;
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
  // The target blocks of the last pastes, and their cells: places every check looks at.
  std::vector<CellRange> pastedBlocks_;
  std::set<Key> pastedPlaces_;
};

// ------------------------------------------------------------------------------ the runs

// Seeds 1 to 4 of 160 steps; under the thread sanitizer, which runs them many times slower, 1
// and 2 of 100 steps. HOST_SESSION_SEEDS=first:count and HOST_SESSION_STEPS choose others.
#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kSeedCount = 2;
constexpr int32_t kSteps = 100;
#else
constexpr uint32_t kSeedCount = 4;
constexpr int32_t kSteps = 160;
#endif

std::vector<uint32_t> SessionSeeds() { return testing::SeedList("HOST_SESSION_SEEDS", kSeedCount); }

void RunSession(uint32_t seed, int32_t steps) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (again: HOST_SESSION_SEEDS=" +
               std::to_string(seed) + ":1), kinds off: " + KindsOffText());
  HostSession session(seed);
  for (int32_t step = 0; step < steps; ++step)
    if (!session.Step(step)) return;
  session.Finish();
}

// One case per seed, so that seeds run side by side (and in the thread sanitizer's shards).
class HostSessionTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(HostSessionTest, EditsUndoSavesAndReloadsKeepTheModelsCells) {
  RunSession(GetParam(), testing::EnvCount("HOST_SESSION_STEPS", kSteps));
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
