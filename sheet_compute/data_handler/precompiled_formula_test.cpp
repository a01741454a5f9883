#include "data_handler/precompiled_formula.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "data_handler/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::TestEngine;

// Three sheets "A", "B", "C" whose A1 hold 10, 20 and 30.
void NameAndFill(TestEngine& engine) {
  const char16_t* names[] = {u"A", u"B", u"C"};
  for (int32_t i = 0; i < 3; ++i) {
    engine.handler->SetSheetName(0, i, names[i], nullptr);
    engine.Number(At("A1", i), 10.0 * (i + 1));
  }
}

std::string FormulaText(TestEngine& engine, const CellAddress& cell) {
  auto guard = engine.handler->GetConsistentAccessGuard();
  std::u16string text;
  if (engine.handler->GetFormula(0, &cell, &text) != frame::NoError) return "(none)";
  return std::string(text.begin(), text.end());
}

struct QueuedChangeCase {
  const char* name;
  std::function<void(TestEngine&)> change;  // queued just before the formula
  std::u16string formula;
  std::string value;     // the formula cell's value once everything is applied
  bool precompiledKept;  // the worker applies the formula as its queuing thread compiled it
  std::function<void(TestEngine&)> prepare = {};  // applied first in both engines (may be empty)
};

// The formula is queued (and so compiled) while the change before it is still waiting in the
// queue: the worker must end with exactly what compiling after the change gives, which an engine
// without a worker (every request applied as it is queued) shows.
TEST(PrecompiledFormulaTest, QueuedSheetChangesBeforeTheFormulaGiveTheSameResult) {
  const CellAddress cell = At("B2");
  const std::vector<QueuedChangeCase> cases = {
      {"no change", [](TestEngine&) {}, u"=B!A1+1", "21", true},
      {"rename to the referenced name",
       [](TestEngine& e) { e.handler->SetSheetName(0, 1, u"X", nullptr); }, u"=X!A1", "20", false},
      {"rename away from the referenced name",
       [](TestEngine& e) { e.handler->SetSheetName(0, 1, u"X", nullptr); }, u"=b!A1", "#FORM!",
       false},
      {"rename of another sheet",
       [](TestEngine& e) { e.handler->SetSheetName(0, 2, u"Z", nullptr); }, u"=B!A1", "20", true},
      {"insert in front", [](TestEngine& e) { e.handler->InsertSheets(0, 0, 1, nullptr); },
       u"=C!A1*2", "60", false},
      {"insert behind", [](TestEngine& e) { e.handler->InsertSheets(0, 3, 1, nullptr); }, u"=B!A1",
       "20", true},
      {"move the referenced sheet to the front",
       [](TestEngine& e) { e.Manager().QueueMoveSheets(nullptr, 2, 1, 0); }, u"=SUM(C!A1,A!A1)",
       "40", false},
      {"delete in front", [](TestEngine& e) { e.handler->DeleteSheets(0, 0, 1, nullptr); },
       u"=C!A1", "30", false},
      // A cell written on a sheet without a record yet gives it one with the empty name, which
      // the empty sheet part of "!A1" then finds.
      {"cell write on an unnamed sheet", [](TestEngine& e) { e.Number(At("A1", 3), 5); }, u"=!A1",
       "5", false, [](TestEngine& e) { e.handler->InsertSheets(0, 3, 1, nullptr); }},
  };
  for (const QueuedChangeCase& row : cases) {
    SCOPED_TRACE(row.name);
    TestEngine inline_(false, 3);
    NameAndFill(inline_);
    if (row.prepare) row.prepare(inline_);
    row.change(inline_);
    inline_.Formula(cell, row.formula);

    TestEngine queued(true, 3);
    NameAndFill(queued);
    if (row.prepare) row.prepare(queued);
    ASSERT_EQ(queued.Show(At("A1", 2)), "30");
    const uint64_t before = queued.Manager().PrecompiledFormulaCount();
    {
      // Held by this thread: what it queues waits behind the guard's marker.
      auto guard = queued.handler->GetConsistentAccessGuard();
      row.change(queued);
      queued.Formula(cell, row.formula);
    }
    EXPECT_EQ(queued.Show(cell), row.value);
    EXPECT_EQ(inline_.Show(cell), row.value);
    EXPECT_EQ(FormulaText(queued, cell), FormulaText(inline_, cell));
    EXPECT_EQ(queued.Manager().PrecompiledFormulaCount() - before, row.precompiledKept ? 1u : 0u);
  }
}

TEST(PrecompiledFormulaTest, TextsThatDoNotCompileKeepTheirStatusAndText) {
  for (const std::u16string text : {u"=SUM(", u"=NOSUCH(1)", u"=ABS(1,2)", u"A1+1", u"=1 2"}) {
    TestEngine inline_(false, 1);
    TestEngine queued(true, 1);
    inline_.Formula(At("A1"), text);
    queued.Formula(At("A1"), text);
    EXPECT_EQ(queued.Show(At("A1")), inline_.Show(At("A1")));
    EXPECT_EQ(FormulaText(queued, At("A1")), FormulaText(inline_, At("A1")));
  }
}

// Formulas compiled and checked on several threads while the worker renames and inserts sheets that
// they do not reference: every lookup of a queuing thread runs beside the worker's changes to the
// sheet list (ThreadSanitizer checks the locking), and every formula ends with its exact value.
TEST(PrecompiledFormulaTest, CompilingWhileTheWorkerChangesSheetsIsSafe) {
  TestEngine engine(true, 3);
  NameAndFill(engine);
  ASSERT_EQ(engine.Show(At("A1", 2)), "30");  // the names are applied: checks can find them
  constexpr int kWriters = 3;
  constexpr int kRows = 150;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&engine, w] {
      for (int r = 0; r < kRows; ++r) {
        const CellAddress cell{0, 2 + w, r};
        engine.Formula(cell, u"=B!A1+A!A1*" + std::u16string(1, static_cast<char16_t>(u'0' + w)));
      }
    });
  }
  std::atomic<int> checkFailures{0};
  threads.emplace_back([&engine, &checkFailures] {
    for (int i = 0; i < 200; ++i) {
      if (engine.handler->CheckFormula(0, u"=SUM(B!A1,A!B2)") != frame::NoError) ++checkFailures;
    }
  });
  threads.emplace_back([&engine] {
    for (int i = 0; i < 60; ++i) {
      engine.handler->SetSheetName(0, 2, i % 2 == 0 ? u"Y" : u"C", nullptr);
      if (i % 10 == 0) engine.handler->InsertSheets(0, 3, 1, nullptr);
    }
  });
  for (std::thread& t : threads) t.join();
  for (int w = 0; w < kWriters; ++w) {
    for (int r = 0; r < kRows; r += 37) {
      EXPECT_EQ(engine.Show({0, 2 + w, r}), std::to_string(20 + 10 * w)) << w << " " << r;
    }
  }
  EXPECT_EQ(checkFailures.load(), 0);
  EXPECT_GT(engine.Manager().PrecompiledFormulaCount(), 0u);
}

}  // namespace
}  // namespace sheet::data_handler
