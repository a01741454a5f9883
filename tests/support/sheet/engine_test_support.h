// A whole engine for tests and benchmarks: two heaps, the assembled engine and short helpers
// that write cells as the calculator frame does and read them under a consistency guard.
#pragma once

#include <future>
#include <string>
#include <thread>

#include "base/heap.h"
#include "data_handler/engine_assembly.h"

namespace sheet::data_handler::testing {

class TestEngine {
 public:
  explicit TestEngine(bool startWorker = true, int32_t sheets = 1)
      : heapA_(base::ProcessHeap()), heapB_(base::ProcessHeap()) {
    EngineOptions options;
    options.startWorker = startWorker;
    handler = CreateSheetEngine(heapA_, heapB_, options);
    if (sheets > 0) handler->InsertSheets(0, 0, sheets, nullptr);
  }
  ~TestEngine() { handler.reset(); }

  CChangeManager& Manager() { return *handler->GetChangeManager(); }

  void Number(const CellAddress& cell, double value) {
    handler->SetNumber(0, &cell, value, nullptr);
  }
  void Formula(const CellAddress& cell, const std::u16string& text) {
    handler->SetFormula(0x80000000, &cell, text, nullptr);
  }
  void Text(const CellAddress& cell, const std::u16string& text) {
    handler->SetString(0, &cell, text, nullptr);
  }

  // What the output writer would show for the cell, read under a fresh guard: the number, the
  // text, the error text, or "" when empty.
  std::string Show(const CellAddress& cell) {
    auto guard = handler->GetConsistentAccessGuard();
    return ShowHeld(cell);
  }
  // The same, for a caller that already holds a guard.
  std::string ShowHeld(const CellAddress& cell) {
    int32_t kind = 0;
    const EErrorValue s = handler->GetValueType(0, &cell, &kind);
    std::u16string text;
    if (s == base::CellHoldsError || (s == base::NoError && kind == 1)) {
      handler->GetText(0, &cell, &text);
      return std::string(text.begin(), text.end());
    }
    if (s == base::EmptyCell) return "";
    if (s != base::NoError) return "status " + std::to_string(s);
    if (kind == 2) {
      int64_t v = 0;
      handler->GetInteger64(0, &cell, &v);
      return std::to_string(v);
    }
    double d = 0;
    handler->GetNumber(0, &cell, &d);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", d);
    return buffer;
  }

  RefPtr<CDataHandler> handler;

 private:
  base::CSpreadsheetHeapImpl heapA_;
  base::CSpreadsheetHeapImpl heapB_;
};

// A consistency guard held by another thread, with a long change (a sheet inserted) queued
// behind it: until Release(), reads with flags 0 are refused and waiting reads wait.
class LongChangeBehindHeldGuard {
 public:
  explicit LongChangeBehindHeldGuard(TestEngine& engine)
      : holder_([this, &engine] {
          auto guard = engine.handler->GetConsistentAccessGuard();
          held_.set_value();
          release_.get_future().wait();
        }) {
    held_.get_future().wait();
    engine.handler->InsertSheets(0, 1, 1, nullptr);  // waits behind the holder's marker
  }
  ~LongChangeBehindHeldGuard() { Release(); }

  void Release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::thread holder_;
};

// {sheet, column, row} from "A1"-style text on sheet 0.
inline CellAddress At(const char* a1, int32_t sheet = 0) {
  int32_t column = 0;
  const char* p = a1;
  while (*p >= 'A' && *p <= 'Z') column = column * 26 + (*p++ - 'A' + 1);
  return {sheet, column - 1, std::atoi(p) - 1};
}

}  // namespace sheet::data_handler::testing
