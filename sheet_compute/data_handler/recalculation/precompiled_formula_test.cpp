#include "data_handler/recalculation/precompiled_formula.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "data_handler/recalculation/reference_cursor.h"
#include "sheet/engine_test_support.h"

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
  if (engine.handler->GetFormula(0, &cell, &text) != base::NoError) return "(none)";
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
      if (engine.handler->CheckFormula(0, u"=SUM(B!A1,A!B2)") != base::NoError) ++checkFailures;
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

// The store is asked once per name and generation, from however many threads, and asked again
// once the generation moves on.
TEST(SheetIndexCacheTest, AsksTheStoreOncePerNameAndGeneration) {
  CSheetIndexCache cache;
  std::atomic<int> asked{0};
  const auto lookup = [&](std::u16string_view name, uint64_t generation) {
    return cache.Lookup(name, generation, [&] {
      ++asked;
      return static_cast<int32_t>(name.size() + generation);
    });
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const std::u16string name(static_cast<size_t>(1 + i % 300), u'S');
        EXPECT_EQ(lookup(name, 1), static_cast<int32_t>(name.size() + 1));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GE(asked.load(), 300);
  EXPECT_LE(asked.load(), 4 * 300);  // threads that missed the same name at once each ask
  const int before = asked.load();
  EXPECT_EQ(lookup(u"SS", 1), 3);
  EXPECT_EQ(asked.load(), before);
  EXPECT_EQ(lookup(u"SS", 2), 4);
  EXPECT_EQ(lookup(u"SS", 2), 4);
  EXPECT_EQ(asked.load(), before + 1);
}

// The first miss of a generation takes the whole list; names on it are not asked for again,
// others are asked for one by one, and a new generation lists again.
TEST(SheetIndexCacheTest, FirstMissOfAGenerationTakesTheWholeList) {
  CSheetIndexCache cache;
  int listed = 0;
  int asked = 0;
  const auto lookup = [&](std::u16string_view name, uint64_t generation) {
    return cache.Lookup(
        name, generation,
        [&] {
          ++asked;
          return int32_t{-1};
        },
        [&] {
          ++listed;
          return std::vector<std::pair<std::u16string, int32_t>>{
              {u"S001", 0}, {u"S002", static_cast<int32_t>(generation)}};
        });
  };
  EXPECT_EQ(lookup(u"S002", 7), 7);
  EXPECT_EQ(lookup(u"S001", 7), 0);
  EXPECT_EQ(lookup(u"S002", 7), 7);
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(lookup(u"Other", 7), -1);
  EXPECT_EQ(lookup(u"Other", 7), -1);
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(lookup(u"S002", 8), 8);
  EXPECT_EQ(listed, 2);
  EXPECT_EQ(asked, 1);
}

// True when the cell's stored formula is the very one `prepared` compiled (the write took it).
bool TookPrepared(TestEngine& engine, const CellAddress& cell,
                  const RefPtr<data_handler::IPreparedFormula>& prepared) {
  auto* own = dynamic_cast<CPrecompiledFormula*>(prepared.get());
  if (own == nullptr) return false;
  auto guard = engine.handler->GetConsistentAccessGuard();
  storage::RefPtr<storage::IFormula> entry = engine.handler->GetMemoryHandler()->GetFormula(cell);
  if (!entry) return false;
  return engine.handler->GetCalculationEngine()->GetFormulaRep(entry->GetId()) == own->Formula();
}

struct PreparedWriteCase {
  const char* name;
  std::u16string text;       // written
  CellAddress preparedCell;  // the cell and text the formula was prepared for
  std::u16string preparedText;
  bool takesPrepared;  // the write takes the prepared formula
};

// A formula written with a prepared formula ends exactly as one written with SetFormula (status,
// value, formula text), whether the prepared one is taken or, made for another cell or text, left.
// Sheets "A", "b" and "B" (two names equal but for case) hold 10, 20 and 30 in A1.
TEST(PreparedFormulaTest, PreparedWritesEndAsSetFormulaWrites) {
  const CellAddress cell = At("C3");
  const std::vector<PreparedWriteCase> cases = {
      {"reference to another sheet", u"=b!A1+1", cell, u"=b!A1+1", true},
      {"name that two sheets share but for case", u"=B!A1*2", cell, u"=B!A1*2", true},
      {"relative references", u"=A1+SUM(A1:A2)", cell, u"=A1+SUM(A1:A2)", true},
      {"no leading =", u"A1+1", cell, u"A1+1", true},
      {"unknown sheet", u"=Q!A1", cell, u"=Q!A1", true},
      {"does not compile", u"=SUM(", cell, u"=SUM(", true},
      {"unknown function", u"=NOSUCH(1)", cell, u"=NOSUCH(1)", true},
      {"only =", u"=", cell, u"=", true},
      {"empty text", u"", cell, u"", false},
      {"prepared for another cell", u"=A1+1", At("C4"), u"=A1+1", false},
      {"prepared for another sheet", u"=A1+1", At("C3", 1), u"=A1+1", false},
      {"prepared for another text", u"=A1+1", cell, u"=A1+2", false},
  };
  for (const PreparedWriteCase& row : cases) {
    SCOPED_TRACE(row.name);
    TestEngine plain(true, 3);
    TestEngine prepared(true, 3);
    for (TestEngine* e : {&plain, &prepared}) {
      const char16_t* names[] = {u"A", u"b", u"B"};
      for (int32_t i = 0; i < 3; ++i) {
        e->handler->SetSheetName(0, i, names[i], nullptr);
        e->Number(At("A1", i), 10.0 * (i + 1));
      }
      ASSERT_EQ(e->Show(At("A1", 2)), "30");  // names applied before the compile
    }
    const EErrorValue expected = plain.handler->SetFormula(0x80000000, &cell, row.text, nullptr);
    RefPtr<data_handler::IPreparedFormula> formula =
        prepared.handler->PrepareFormula(row.preparedCell, row.preparedText);
    EXPECT_EQ(formula == nullptr, row.preparedText.empty());
    EXPECT_EQ(
        prepared.handler->SetPreparedFormula(0x80000000, &cell, row.text, formula.get(), nullptr),
        expected);
    EXPECT_EQ(prepared.Show(cell), plain.Show(cell));
    EXPECT_EQ(FormulaText(prepared, cell), FormulaText(plain, cell));
    EXPECT_EQ(TookPrepared(prepared, cell, formula), row.takesPrepared);
  }
}

// A prepared formula is taken once, by its own engine, and only by a write that passes the checks.
TEST(PreparedFormulaTest, PreparedFormulaIsTakenOnceByItsOwnEngine) {
  TestEngine engine(true, 1);
  TestEngine other(true, 1);
  const CellAddress cell = At("B1");
  engine.Number(At("A1"), 4);
  other.Number(At("A1"), 5);
  RefPtr<data_handler::IPreparedFormula> formula = engine.handler->PrepareFormula(cell, u"=A1*3");
  ASSERT_NE(formula, nullptr);

  EXPECT_EQ(engine.handler->SetPreparedFormula(0, nullptr, u"=A1*3", formula.get(), nullptr),
            base::InvalidArgument);
  EXPECT_EQ(other.handler->SetPreparedFormula(0, &cell, u"=A1*3", formula.get(), nullptr),
            base::NoError);
  EXPECT_EQ(other.Show(cell), "15");
  EXPECT_FALSE(TookPrepared(other, cell, formula));

  EXPECT_EQ(engine.handler->SetPreparedFormula(0, &cell, u"=A1*3", formula.get(), nullptr),
            base::NoError);
  EXPECT_EQ(engine.Show(cell), "12");
  EXPECT_TRUE(TookPrepared(engine, cell, formula));

  // Written again with the same prepared formula: compiled anew, the first one is not shared.
  const CellAddress again = cell;
  EXPECT_EQ(engine.handler->SetPreparedFormula(0, &again, u"=A1*3", formula.get(), nullptr),
            base::NoError);
  EXPECT_EQ(engine.Show(cell), "12");
  EXPECT_FALSE(TookPrepared(engine, cell, formula));
}

// Formulas prepared on several threads while the worker applies writes and renames sheets, then
// written in order by one thread: every formula ends with its exact value, formulas whose sheet
// names were answered differently since are compiled again, the rest are taken as prepared
// (ThreadSanitizer checks the preparing threads against the worker).
TEST(PreparedFormulaTest, PreparingOnSeveralThreadsWhileTheWorkerApplies) {
  TestEngine engine(true, 3);
  NameAndFill(engine);
  engine.handler->WaitForQueuedChanges();
  constexpr int kPreparers = 3;
  constexpr int kRows = 100;
  std::vector<std::vector<RefPtr<data_handler::IPreparedFormula>>> prepared(kPreparers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kPreparers; ++p) {
    threads.emplace_back([&engine, &prepared, p] {
      for (int r = 0; r < kRows; ++r) {
        const CellAddress cell{0, 2 + p, r};
        // Column 2 reads sheet "C", which is renamed meanwhile (and named "C" again).
        const std::u16string text = p == 0 ? u"=C!A1+1" : u"=B!A1*2+A!A1";
        prepared[p].push_back(engine.handler->PrepareFormula(cell, text));
      }
    });
  }
  for (int r = 0; r < kRows; ++r) {
    engine.Number({0, 6, r}, r);
    if (r % 25 == 0) engine.handler->SetSheetName(0, 2, r % 50 == 0 ? u"Y" : u"C", nullptr);
  }
  engine.handler->SetSheetName(0, 2, u"C", nullptr);
  for (std::thread& t : threads) t.join();

  const uint64_t before = engine.Manager().PrecompiledFormulaCount();
  for (int r = 0; r < kRows; ++r) {
    for (int p = 0; p < kPreparers; ++p) {
      const CellAddress cell{0, 2 + p, r};
      const std::u16string text = p == 0 ? u"=C!A1+1" : u"=B!A1*2+A!A1";
      EXPECT_EQ(engine.handler->SetPreparedFormula(
                    0x80000000, &cell, text, prepared[p][static_cast<size_t>(r)].get(), nullptr),
                base::NoError);
    }
  }
  for (int r = 0; r < kRows; ++r) {
    EXPECT_EQ(engine.Show({0, 2, r}), "31") << r;
    EXPECT_EQ(engine.Show({0, 3, r}), "50") << r;
    EXPECT_EQ(engine.Show({0, 4, r}), "50") << r;
  }
  // Columns 3 and 4 name sheets that were never renamed: all of them are taken as prepared.
  EXPECT_GE(engine.Manager().PrecompiledFormulaCount() - before, uint64_t{2 * kRows});
}

// What a precompiled formula carries for the worker is what the worker would work out from the
// formula and its cell: the stored text's hash, and the read spans and flags for that cell.
TEST(PrecompiledFormulaTest, CarriesTheStoredTextHashAndReadSpansOfItsCell) {
  TestEngine engine(true, 3);
  NameAndFill(engine);
  engine.handler->WaitForQueuedChanges();
  const CellAddress cell = At("C3", 1);
  for (const std::u16string text :
       {u"=1+2", u"=A1", u"=$A$1+B!C2", u"=SUM(A1:B4,$C$1:C9)*A!A1", u"=SUM(A:A)+ROUND(B$2,1)",
        u"=SUM(A1:Z1000000)", u"=A1+A1+A1"}) {
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    RefPtr<CPrecompiledFormula> p = engine.Manager().PrecompileFormula(cell, text);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->StoredText().empty());
    EXPECT_EQ(p->StoredTextHash(), storage::CStringHeap::TextHash(p->StoredText()));
    std::vector<CellSpan> spans;
    std::vector<uint8_t> flags;
    ReadSpansAndFlags(*p->Formula(), cell, spans, flags);
    EXPECT_EQ(std::vector<CellSpan>(p->ReadSpans().begin(), p->ReadSpans().end()), spans);
    EXPECT_EQ(std::vector<uint8_t>(p->ReadFlags().begin(), p->ReadFlags().end()), flags);
    // A cursor drawn from the spans yields the cells of one over the formula's tokens.
    ReferenceCursor fromTokens(p->Formula(), cell);
    ReferenceCursor fromSpans(p->ReadSpans());
    std::vector<CellAddress> a, b;
    for (CellAddress x; fromTokens.Next(x);) a.push_back(x);
    for (CellAddress x; fromSpans.Next(x);) b.push_back(x);
    EXPECT_EQ(a, b);
    EXPECT_EQ(fromTokens.WideSpans(), fromSpans.WideSpans());
  }
}

struct CompileLikeCase {
  const char* name;
  CellAddress likeCell;  // where the formula before was prepared
  std::u16string likeText;
  CellAddress cell;  // the one prepared after it
  std::u16string text;
  bool shared;  // it shares the compile of the one before
};

// A formula prepared after another one shares that one's compile only when it compiles to the
// same formula relative to its cell; shared or not, it carries exactly what a compile of its own
// gives (stored text, tokens, read spans and flags, status). Sheets "A", "B", "C".
TEST(PrecompiledFormulaTest, CompileLikeSharesOnlyWhatCompilesTheSame) {
  const CellAddress c2 = At("C2"), c3 = At("C3");
  const std::vector<CompileLikeCase> cases = {
      {"copied down", c2, u"=A2+B2*C1/100", c3, u"=A3+B3*C2/100", true},
      {"lower case", c2, u"=sum(a2:b2)", c3, u"=SUM(A3:B3)", true},
      {"absolute", c2, u"=$A$1*2", c3, u"=$A$1*2", true},
      {"absolute column", c2, u"=$A2", c3, u"=$A3", true},
      {"absolute row", c2, u"=A$1", c3, u"=A$1", true},
      {"same relative text", c2, u"=A1", c3, u"=A1", false},
      {"absolute column, same text", c2, u"=$A1", c3, u"=$A1", false},
      {"row moved the other way", c3, u"=A3", c2, u"=A3", false},
      {"other sheet copied down", c2, u"=B!A2+B!D2/10", c3, u"=B!A3+B!D3/10", true},
      {"other sheet by another name", c2, u"=B!A2", c3, u"=C!A3", false},
      {"sheet name in other case", c2, u"=b!A2", c3, u"=B!A3", true},
      {"unknown sheet", c2, u"=Q!A2", c3, u"=Q!A3", false},
      {"from another sheet", At("C2", 1), u"=A2+A!A2", c3, u"=A3+A!A3", true},
      {"past the sheet's last row", At("C99"), u"=A100+1", At("C100"), u"=A101+1", true},
      {"past the last row of all", c2, u"=A2147483647", c3, u"=A2147483648", true},
      {"beyond the last row of all", c2, u"=A2147483648", c3, u"=A2147483649", false},
      {"row zero", c2, u"=A0", c3, u"=A1", false},
      {"error literal", c2, u"=#REF!+A2", c3, u"=#REF!+A3", true},
      {"error literal for a reference", c2, u"=A2+1", c3, u"=#REF!+1", false},
      {"other number", c2, u"=A2*1.5", c3, u"=A3*2.5", false},
      {"same number written otherwise", c2, u"=A2*1.5", c3, u"=A3*1.50", false},
      {"other function", c2, u"=SUM(A2)", c3, u"=MAX(A3)", false},
      {"other operator", c2, u"=A2+1", c3, u"=A3-1", false},
      {"text that looks like a reference", c2, u"=\"A2\"&A2", c3, u"=\"A3\"&A3", false},
      {"same text literal", c2, u"=\"A2\"&A2", c3, u"=\"A2\"&A3", true},
      {"spaces", c2, u"=A2 + 1", c3, u"=A3+1", true},
      {"no leading =", c2, u"A2+1", c3, u"A3+1", true},
      {"wrong argument count", c2, u"=ABS(A2,1)", c3, u"=ABS(A3,1)", false},
      {"operand after operand", c2, u"=A2 1", c3, u"=A3 1", false},
      {"does not compile", c2, u"=SUM(A2", c3, u"=SUM(A3", false},
      {"corners of mixed kinds", c2, u"=SUM(A$1:A2)", c3, u"=SUM(A$1:A3)", false},
      {"range grows", c2, u"=SUM(A1:A2)", c3, u"=SUM(A1:A3)", false},
      {"range moves", c2, u"=SUM(A1:A2)", c3, u"=SUM(A2:A3)", true},
  };
  TestEngine engine(true, 3);
  NameAndFill(engine);
  engine.handler->WaitForQueuedChanges();
  CChangeManager& manager = engine.Manager();
  for (const CompileLikeCase& row : cases) {
    SCOPED_TRACE(row.name);
    RefPtr<CPrecompiledFormula> like =
        manager.PrecompileFormulaLike(row.likeCell, row.likeText, nullptr);
    ASSERT_NE(like, nullptr);
    // Prepared after `like`, and after a formula that shares `like`'s compile.
    RefPtr<CPrecompiledFormula> sharing =
        manager.PrecompileFormulaLike(row.likeCell, row.likeText, like.get());
    ASSERT_NE(sharing, nullptr);
    EXPECT_EQ(sharing->SharesCompile(),
              like->Formula()->GetParseError() == base::NoError && !like->Formula()->IsMalformed());
    for (const CPrecompiledFormula* before : {like.get(), sharing.get()}) {
      RefPtr<CPrecompiledFormula> after = manager.PrecompileFormulaLike(row.cell, row.text, before);
      RefPtr<CPrecompiledFormula> own = manager.PrecompileFormula(row.cell, row.text);
      ASSERT_NE(after, nullptr);
      ASSERT_NE(own, nullptr);
      EXPECT_EQ(after->SharesCompile(), row.shared);
      EXPECT_EQ(after->Formula() == before->Formula(), row.shared);
      EXPECT_EQ(after->StoredText(), own->StoredText());
      EXPECT_EQ(after->StoredTextHash(), own->StoredTextHash());
      EXPECT_EQ(after->Formula()->GetParseError(), own->Formula()->GetParseError());
      EXPECT_EQ(after->Formula()->GetText(row.cell), own->Formula()->GetText(row.cell));
      EXPECT_EQ(after->Formula()->GetFormulaText(row.cell),
                own->Formula()->GetFormulaText(row.cell));
      EXPECT_EQ(std::vector<CellSpan>(after->ReadSpans().begin(), after->ReadSpans().end()),
                std::vector<CellSpan>(own->ReadSpans().begin(), own->ReadSpans().end()));
      EXPECT_EQ(std::vector<uint8_t>(after->ReadFlags().begin(), after->ReadFlags().end()),
                std::vector<uint8_t>(own->ReadFlags().begin(), own->ReadFlags().end()));
      EXPECT_TRUE(after->IsCurrent(*engine.handler->GetMemoryHandler(), manager.SheetGeneration()));
    }
  }
}

// A column of one formula copied down, prepared one after the other and written in order, ends
// as the same column written by SetFormula; the compile is shared down the column.
TEST(PreparedFormulaTest, ColumnPreparedLikeTheCellAboveEndsAsSetFormula) {
  TestEngine plain(true, 3);
  TestEngine prepared(true, 3);
  for (TestEngine* e : {&plain, &prepared}) {
    NameAndFill(*e);
    for (int32_t r = 0; r < 20; ++r) e->Number({0, 0, r}, r * 1.5);
    e->handler->WaitForQueuedChanges();
  }
  std::vector<RefPtr<data_handler::IPreparedFormula>> formulas;
  data_handler::IPreparedFormula* above = nullptr;
  for (int32_t r = 0; r < 20; ++r) {
    const CellAddress cell{0, 1, r};
    const std::string digits = std::to_string(r + 1);
    const std::u16string n(digits.begin(), digits.end());
    const std::u16string text = u"=A" + n + u"*2+B!$A$1+ROUND(A" + n + u"/3,2)";
    plain.handler->SetFormula(0x80000000, &cell, text, nullptr);
    formulas.push_back(prepared.handler->PrepareFormulaLike(cell, text, above));
    above = formulas.back().get();
    prepared.handler->SetPreparedFormula(0x80000000, &cell, text, formulas.back().get(), nullptr);
  }
  for (int32_t r = 0; r < 20; ++r) {
    EXPECT_EQ(prepared.Show({0, 1, r}), plain.Show({0, 1, r})) << r;
    EXPECT_EQ(FormulaText(prepared, {0, 1, r}), FormulaText(plain, {0, 1, r})) << r;
  }
  auto* last = dynamic_cast<CPrecompiledFormula*>(formulas.back().get());
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->SharesCompile());
}

// Formulas that close cycles, directly, through ranges and across sheets, applied as their
// queuing thread compiled them (the cycle check draws on the carried spans) end exactly as when
// the worker compiles them.
TEST(PrecompiledFormulaTest, CyclesThroughCarriedSpansEndAsWhenCompiledByTheWorker) {
  const std::vector<std::pair<CellAddress, std::u16string>> writes = {
      {At("A1"), u"=B1+1"},       {At("B1"), u"=SUM(A2:A5)"}, {At("A3"), u"=A1*2"},
      {At("C1"), u"=SUM(C2:C4)"}, {At("C5"), u"=C1"},         {At("C3"), u"=C5+1"},
      {At("D1"), u"=B!D1+1"},     {At("D1", 1), u"=A!D2"},    {At("D2"), u"=D1"},
      {At("E1"), u"=E1"},         {At("F1"), u"=SUM(F2:F9)"}, {At("F9"), u"=G1"},
      {At("G1"), u"=H1+F1"},      {At("H1"), u"=3"},
  };
  TestEngine inline_(false, 2);
  TestEngine queued(true, 2);
  for (TestEngine* e : {&inline_, &queued}) {
    e->handler->SetSheetName(0, 0, u"A", nullptr);
    e->handler->SetSheetName(0, 1, u"B", nullptr);
    e->handler->WaitForQueuedChanges();
  }
  const uint64_t before = queued.Manager().PrecompiledFormulaCount();
  for (const auto& [cell, text] : writes) {
    inline_.Formula(cell, text);
    queued.Formula(cell, text);
  }
  queued.handler->WaitForQueuedChanges();
  EXPECT_EQ(queued.Manager().PrecompiledFormulaCount() - before, writes.size());
  for (const auto& [cell, text] : writes) {
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    EXPECT_EQ(queued.Show(cell), inline_.Show(cell));
    EXPECT_EQ(FormulaText(queued, cell), FormulaText(inline_, cell));
  }
  EXPECT_EQ(inline_.Show(At("A1")), "#CIRC!");
  EXPECT_EQ(inline_.Show(At("E1")), "#CIRC!");
  EXPECT_EQ(inline_.Show(At("H1")), "3");
}

}  // namespace
}  // namespace sheet::data_handler
