/*
 * Checks compute requests end to end against in-memory data handlers, along with the text
 * conversion, JSON writing, log, stream and program-exit code around them. Two harnesses carry
 * most of it. The fixture's Compute returns the output JSON and learns from the handler, as it is
 * destroyed, how many guards were taken. RunRequest records every engine write through a recording
 * handler and packs the result into an Outcome, so that reading sheet by sheet can be compared
 * with reading the whole document. Both give the log a fixed clock so that its text can be
 * compared exactly, and the program tests run on temporary folders.
 */
#include "app/compute_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <sstream>
#include <vector>

#include "app/cell_text.h"
#include "app/json_output.h"
#include "app/plain_input.h"
#include "app/sheet_compute_main.h"
#include "base/xovm.h"
#include "sheet/memory_data_handler.h"

namespace sheet::app {

using sheet::testing::CMemoryDataHandler;

using base::CellAddress;
using base::CReferenceCountImpl;
using base::EErrorValue;
using base::ISpreadsheetHeap;
using base::MakeRef;
using base::RefPtr;
using base::XOVM;
using data_handler::ActionHolder;
using data_handler::IConsistentAccessGuard;
using data_handler::IDataHandler;
using data_handler::IPreparedFormula;
namespace {

using namespace std::chrono;

// The chrono calendar types make this a UTC time point, so the expected log texts do not depend on
// the time zone of the machine.
const system_clock::time_point kFixedTime = sys_days{2026y / December / 14} + 13h + 41min + 30s;

// Runs requests against a memory data handler that stays inspectable after the request.
class ComputeRequestTest : public ::testing::Test {
 protected:
  // log_ keeps writing into logText_, so logText_ must stay declared before it: members are built
  // in the order of declaration and destroyed in reverse.
  ComputeRequestTest() : log_(logText_, [] { return kFixedTime; }) {
    env_.log = &log_;
    env_.createEngine = [this](ISpreadsheetHeap&, ISpreadsheetHeap&) {
      return DataHandlerOwner(Observed(new CMemoryDataHandler()));
    };
  }

  // The request destroys the handler before it returns, so a test cannot ask it anything
  // afterwards. The hook copies the guard count into the fixture at the last moment it can be
  // read.
  CMemoryDataHandler* Observed(CMemoryDataHandler* handler) {
    handler->onDestroy = [this](const CMemoryDataHandler& h) { guardsTaken_ = h.GuardsTaken(); };
    return handler;
  }

  // Ignores the result of HandleRequest: input that does not parse shows up as an empty body,
  // while the status is still 200. Exceptions pass through to the test, which is what the
  // EXPECT_THROW tests rely on.
  std::string Compute(const std::string& input, std::int32_t command = ComputeSheetsCommand) {
    std::istringstream in(input);
    ComputeRequest request;
    request.command = command;
    request.input = &in;
    ComputeResponse response;
    HandleRequest(request, response, env_);
    EXPECT_EQ(response.status, 200);
    return response.body;
  }

  std::ostringstream logText_;
  LogWriter log_;
  ComputeEnvironment env_;
  // Stays -1 until a handler is destroyed, so 0 means that an engine existed and took no guard.
  int guardsTaken_ = -1;
};

// White space may come before a number, but of the endings tried here only a line break is
// accepted: "12\r\n" is 12 while "12 " stays a text. Values outside the normal range of a double
// are refused at both ends (1e999 and the subnormal 1e-320), and hexadecimal is read, so "0x10" is
// 16.
TEST(NumberTextTest, NumberTestTable) {
  struct Case {
    std::u16string text;
    bool number;
    double value;
  };
  const Case cases[] = {
      {u"12", true, 12},         {u" 12", true, 12},
      {u"12\r\n", true, 12},     {u"12 ", false, 0},
      {u"1e999", false, 0},      {u"1e-320", false, 0},
      {u"=", false, 0},          {u"3.5", true, 3.5},
      {u"-1.25e3", true, -1250}, {u"1,5", false, 0},
      {u"\r\n", false, 0},       {u"   ", false, 0},
      {u"12\u00a0", false, 0},   {u"0x10", true, 16},
      {u"+.5", true, 0.5},       {std::u16string{u'1', 0}, false, 0},
      {u"\t7", true, 7},         {u"abc", false, 0},
  };
  for (const Case& c : cases) {
    const auto got = ParseNumberText(c.text);
    EXPECT_EQ(got.has_value(), c.number) << std::string(c.text.begin(), c.text.end());
    // Rows that are no number carry a dummy value of 0, so the value is compared only when a
    // number was both found and expected.
    if (got && c.number) {
      EXPECT_EQ(*got, c.value);
    }
  }
  // Infinity and NaN are accepted as numbers. They are tested apart from the table because NaN
  // never equals itself, so EXPECT_EQ would fail on it.
  EXPECT_TRUE(std::isinf(*ParseNumberText(u"inf")));
  EXPECT_TRUE(std::isnan(*ParseNumberText(u"nan")));
}

// Reals keep 16 significant digits, so 0.12345678901234567 ends in ...457, and a whole real loses
// its fraction: 3.0 becomes "3". 64-bit integers are written in full, up to the largest unsigned
// one. An array has no text and throws, which is how a cell with "val": [1] ends a request.
TEST(NumberTextTest, JsonValueTexts) {
  EXPECT_EQ(JsonValueText(Json::Value()), "");
  EXPECT_EQ(JsonValueText(Json::Value(true)), "true");
  EXPECT_EQ(JsonValueText(Json::Value(3.5)), "3.5");
  EXPECT_EQ(JsonValueText(Json::Value(3.0)), "3");
  EXPECT_EQ(JsonValueText(Json::Value(0.12345678901234567)), "0.1234567890123457");
  EXPECT_EQ(JsonValueText(Json::Value(Json::Int64{-12345678901})), "-12345678901");
  EXPECT_EQ(JsonValueText(Json::Value(Json::UInt64{18446744073709551615u})),
            "18446744073709551615");
  EXPECT_EQ(JsonValueText(Json::Value("text")), "text");
  EXPECT_THROW(JsonValueText(Json::Value(Json::arrayValue)), Json::LogicError);
}

// Members come out in byte order of their keys, whatever the order of insertion: "B" (0x42) before
// "a" (0x61). The control character 0x1f is escaped while the two bytes of a valid UTF-8 letter
// stay as they are, and one line feed ends the document.
TEST(JsonOutputTest, WriterForm) {
  Json::Value v(Json::objectValue);
  v["b"] = 3.0;
  v["B"] = Json::Value(Json::Int64{1} << 40);
  v["a"] = "q\"\\\n\x1f\xc3\xa9";
  v["c"] = Json::Value(Json::arrayValue);
  v["c"].append(0.1);
  v["c"].append(-2.5e-300);
  v["c"].append(Json::Value());
  v["c"].append(false);
  EXPECT_EQ(WriteJson(v),
            "{\"B\":1099511627776,\"a\":\"q\\\"\\\\\\n\\u001f\xc3\xa9\",\"b\":3,"
            "\"c\":[0.1,-2.5e-300,null,false]}\n");
  EXPECT_EQ(WriteJson(Json::Value(Json::objectValue)), "{}\n");
}

TEST(JsonOutputTest, RealsAreWrittenAsPrintfWrites16SignificantDigits) {
  // The fixed seed makes a failing value come back on the next run.
  std::mt19937_64 random(7);
  std::vector<double> values = {0.1,
                                -2.5e-300,
                                1e16,
                                123456789012345678.0,
                                5e-324,
                                1.7976931348623157e308,
                                0.30000000000000004,
                                1.0 / 3,
                                -0.0,
                                9007199254740993.0,
                                1e-5,
                                123.456e-7};
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach every exponent, subnormals included. Patterns that are infinite or
    // NaN are dropped because JSON has no number for them.
    const double v = std::bit_cast<double>(random());
    if (std::isfinite(v)) values.push_back(v);
    // Adds decimals with up to three places at very different sizes: a shift by 0 keeps the full
    // 64-bit range, while a shift by 59 leaves only -16 to 15, so values from -0.016 to 0.015.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(random()) >> (i % 60)) / 1000);
  }
  for (const double v : values) {
    // Forty bytes are ample: the longest form has a sign, 16 digits, a point and an exponent such
    // as e-308, 23 characters in all.
    char expected[40];
    std::snprintf(expected, sizeof(expected), "%.16g", v);
    std::string written;
    AppendJsonReal(written, v);
    // Whole values below 1e16 must be plain digits; from 1e16 on, %.16g turns to an exponent and
    // gives "1e+16". The sign test keeps out -0.0, which printf writes as "-0" while the integer
    // conversion would give "0".
    if (v == std::trunc(v) && std::fabs(v) < 1e16 && !std::signbit(v)) {
      EXPECT_EQ(written, fmt::format_int(static_cast<long long>(v)).str()) << expected;
    }
    EXPECT_EQ(written, expected);
  }
}

TEST(JsonOutputTest, OutputIsAlwaysValidUtf8) {
  struct Case {
    std::string text;
    std::string written;
  };
  // A hexadecimal escape in a C++ literal takes in every hexadecimal digit that follows, so
  // "\x80b" would be read as one escape. The literal is split before the "b" to end the escape
  // there.
  const Case cases[] = {
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xed\xb0\x80"
       "b",
       "\"a\\udc00b\""},                                         // lone low surrogate
      {"\xed\xa0\xbd", "\"\\ud83d\""},                           // lone high surrogate
      {"\xed\xa0\xbd\xed\xb8\x80", "\"\\ud83d\\ude00\""},        // split pair
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},                      // U+D7FF is fine
      {"\xff", "\"\\ufffd\""},                                   // stray byte
      {"\xc3", "\"\\ufffd\""},                                   // cut sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},             // overlong
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteJson(Json::Value(c.text)), c.written + "\n") << c.text;
    // The same text is tried as a member name, because names need the same escaping as values for
    // the document to stay valid.
    Json::Value keyed(Json::objectValue);
    keyed[c.text] = 1;
    EXPECT_EQ(WriteJson(keyed), "{" + c.written + ":1}\n") << c.text;
  }
}

// Fractions of a second are cut off, not rounded: 999 ms later the text is still 13:41:30. The
// second argument moves the time by minutes, so 20 turns 13:41:30 into 14:01:30 and leaves the
// "GMT" ending as it is.
TEST(LogLineTest, EnglishUtcTimestamp) {
  EXPECT_EQ(LogTimestamp(kFixedTime, 0), "Mon, 14 Dec 2026 13:41:30 GMT");
  EXPECT_EQ(LogTimestamp(kFixedTime + 999ms, 0), "Mon, 14 Dec 2026 13:41:30 GMT");
  EXPECT_EQ(LogTimestamp(sys_days{2027y / January / 1} - 1s, 0), "Thu, 31 Dec 2026 23:59:59 GMT");
  EXPECT_EQ(LogTimestamp(kFixedTime, 20), "Mon, 14 Dec 2026 14:01:30 GMT");
  std::ostringstream out;
  LogWriter log(out, [] { return kFixedTime; });
  log.Write("hello");
  EXPECT_EQ(out.str(), "VRELDEBUG, Mon, 14 Dec 2026 13:41:30 GMT: hello\n");
}

// An empty text and a null both come back as "", and a formula without a result is written with
// "f" and no "val". The summary counts from one, so the zero-based row 1 and column 2 are reported
// as row 2 and column 3. A guard count of 1 means that one guard covered the whole output.
TEST_F(ComputeRequestTest, LoadsCellsAndWritesThemBack) {
  const std::string body = Compute(R"({"sheets": {"S": {"cells": [
      {"col": 0, "row": 0, "val": "=A2*2"},
      {"col": 1, "row": 0, "val": ""},
      {"col": 2, "row": 0, "val": null},
      {"col": 0, "row": 1, "val": 21}]}}})");
  EXPECT_EQ(body,
            "{\"S\":{\"cells\":[{\"col\":0,\"f\":\"A2*2\",\"row\":0},"
            "{\"col\":1,\"row\":0,\"val\":\"\"},{\"col\":2,\"row\":0,\"val\":\"\"},"
            "{\"col\":0,\"row\":1,\"val\":21}]}}\n");
  EXPECT_EQ(guardsTaken_, 1);
  EXPECT_EQ(logText_.str(),
            "VRELDEBUG, Mon, 14 Dec 2026 13:41:30 GMT: compute-sheets summary: 1 sheets with 4 "
            "cells total; highest single row 2, column 3, cells 4\n");
}

TEST_F(ComputeRequestTest, ResultKindsAreWrittenByType) {
  env_.createEngine = [this](ISpreadsheetHeap&, ISpreadsheetHeap&) {
    auto* handler = Observed(new CMemoryDataHandler());
    // The sheet is put in before the seeds because each seeded address names sheet 0; addresses
    // read sheet, column, row.
    handler->InsertSheets(0, 0, 1, nullptr);
    CMemoryDataHandler::Cell c;
    c.kind = 2;
    c.integer = std::int64_t{1} << 40;
    handler->Seed({0, 0, 0}, c);
    c = {};
    // An error is a text with the error flag set, and it is written as a string beside its
    // formula.
    c.kind = 1;
    c.text = u"#DIV/0!";
    c.error = true;
    c.hasFormula = true;
    c.formula = u"1/0";
    handler->Seed({0, 1, 0}, c);
    c = {};
    c.kind = 7;
    c.number = 45000.25;
    handler->Seed({0, 2, 0}, c);
    // Only kind and number change here, since c still holds the rest of the previous cell. JSON
    // cannot express infinity, and the expected output shows it as "#DIV/0!".
    c.kind = 3;
    c.number = INFINITY;
    handler->Seed({0, 3, 0}, c);
    // The input writes =1+1 into this same cell after the seeding, so the expected output has the
    // formula but not the seeded 2.
    c.number = 2.0;
    c.hasFormula = true;
    c.formula = u"1+1";
    handler->Seed({0, 4, 0}, c);
    return DataHandlerOwner(handler);
  };
  // The input only sets the bounds of the sheet; the seeded results are what is read back.
  const std::string body =
      Compute(R"({"sheets": {"S": {"cells": [{"col": 4, "row": 0, "val": "=1+1"}]}}})");
  EXPECT_EQ(body,
            "{\"S\":{\"cells\":[{\"col\":0,\"row\":0,\"val\":1099511627776},"
            "{\"col\":1,\"f\":\"1/0\",\"row\":0,\"val\":\"#DIV/0!\"},"
            "{\"col\":2,\"row\":0,\"val\":45000.25},{\"col\":3,\"row\":0,\"val\":\"#DIV/0!\"},"
            "{\"col\":4,\"f\":\"1+1\",\"row\":0}]}}\n");
}

// A lone half of a surrogate pair cannot be written as UTF-8, so it must come out as an escape,
// and the halves at the end of one cell and the start of the next must not be joined. The intact
// pair in the input comes back as four UTF-8 bytes. That input cell also stretches the bounds to
// column 2, so that the seeded columns 0 and 1 are written.
TEST_F(ComputeRequestTest, BrokenSurrogatePairsInResultsAreKept) {
  env_.createEngine = [this](ISpreadsheetHeap&, ISpreadsheetHeap&) {
    auto* handler = Observed(new CMemoryDataHandler());
    handler->InsertSheets(0, 0, 1, nullptr);
    CMemoryDataHandler::Cell c;
    c.kind = 1;
    c.text = u"a\xD83D";  // a text function cut a pair: the high half ends the text
    handler->Seed({0, 0, 0}, c);
    // The literal is split because "\xDE00b" would be read as a single, too large escape.
    c.text =
        u"\xDE00"
        u"b";
    handler->Seed({0, 1, 0}, c);
    return DataHandlerOwner(handler);
  };
  const std::string body =
      Compute(R"({"sheets": {"S": {"cells": [{"col": 2, "row": 0, "val": "\ud83d\ude00"}]}}})");
  EXPECT_EQ(body,
            "{\"S\":{\"cells\":[{\"col\":0,\"row\":0,\"val\":\"a\\ud83d\"},"
            "{\"col\":1,\"row\":0,\"val\":\"\\ude00b\"},"
            "{\"col\":2,\"row\":0,\"val\":\"\xf0\x9f\x98\x80\"}]}}\n");
}

// The count of destroyed handlers is shared by the whole test program, so only its growth is
// compared: four requests must destroy four engines, although none of them got as far as loading a
// cell. The brackets nested 5000 deep go over the parser's limit of 1000 levels.
TEST_F(ComputeRequestTest, UnparsableInputLeavesBodyEmptyAndTearsDown) {
  const int before = CMemoryDataHandler::DestroyedCount();
  EXPECT_EQ(Compute("{\"sheets\": "), "");
  EXPECT_EQ(Compute(""), "");
  EXPECT_EQ(Compute(std::string(5000, '[') + std::string(5000, ']')), "");
  EXPECT_EQ(Compute("{\"a\": 1,}"), "");  // no trailing commas
  EXPECT_EQ(CMemoryDataHandler::DestroyedCount(), before + 4);
  EXPECT_EQ(logText_.str(), "");
}

// Each input is well-formed JSON with a wrong type or range at a different level: the root,
// "sheets", a sheet, a cell, its members and the returned names. Row 4294967296 is 2^32 and fits
// no 32-bit index. The growth by one shows that unwinding destroys the engine exactly once.
TEST_F(ComputeRequestTest, ConversionErrorsPropagateAfterTeardown) {
  const std::string inputs[] = {
      R"({"sheets": {"S": {"cells": [{"col": "x", "row": 0}]}}})",
      R"({"sheets": {"S": {"cells": [{"col": 0, "row": 4294967296}]}}})",
      R"({"sheets": {"S": {"cells": [{"col": 0, "row": 0, "val": [1]}]}}})",
      R"({"sheets": {"S": {"cells": [5]}}})",
      R"({"sheets": {"S": 5}})",
      R"({"sheets": [{"cells": []}]})",
      R"([1])",
      R"({"sheets": {}, "returnSheets": [{"a": 1}]})",
  };
  for (const std::string& input : inputs) {
    const int before = CMemoryDataHandler::DestroyedCount();
    EXPECT_THROW(Compute(input), Json::LogicError) << input;
    EXPECT_EQ(CMemoryDataHandler::DestroyedCount(), before + 1) << input;
  }
}

// The highest column and row are tracked separately and counted from one: [2, 201] joins column 1
// of the first cell with row 200 of the second, and no single cell lies there. The cell outside
// the bounds is missing from the output, and this command logs no summary line.
TEST_F(ComputeRequestTest, SingleSheetCommand) {
  const std::string body =
      Compute(R"({"cells": [{"col": 1, "row": 1, "val": "x"}, {"col": 0, "row": 200}]})",
              ComputeSingleSheetCommand);
  EXPECT_EQ(body, "{\"cells\":[{\"col\":1,\"row\":1,\"val\":\"x\"}]}\n");
  EXPECT_EQ(logText_.str(),
            "VRELDEBUG, Mon, 14 Dec 2026 13:41:30 GMT: Table has cells outside bounds [26, 100], "
            "highest [2, 201]\n");
}

// Counting from one turns 2147483647 into 2147483648, which does not fit a signed 32-bit integer,
// so the sum has to be made in a wider type.
TEST_F(ComputeRequestTest, ExtremeIndexesAreLoggedWithoutOverflow) {
  Compute(R"({"sheets": {"S": {"cells": [{"col": 2147483647, "row": 2147483647}]}}})");
  EXPECT_NE(logText_.str().find("highest [2147483648, 2147483648]"), std::string::npos)
      << logText_.str();
}

// Spells a text as hexadecimal UTF-16 units, so "=1" gives "3d.31.". Lone surrogates, control
// characters and empty texts thus stay distinct and readable when two call lists are compared.
std::string Units(const std::u16string& text) {
  std::string out;
  for (const char16_t unit : text) out += fmt::format("{:x}.", static_cast<unsigned>(unit));
  return out;
}

std::string Where(const CellAddress* c) {
  return fmt::format("{},{},{}", c->sheet, c->column, c->row);
}

// How the formula writes of a request used formulas prepared ahead.
struct PreparedUse {
  int taken = 0;       // written with the formula prepared for that cell and text
  int unprepared = 0;  // written without one
  int mismatched = 0;  // written with one prepared for another cell or text
  int early = 0;       // prepared before the sheet names were applied
  int waits = 0;       // catch-ups: WaitForQueuedChanges calls and recalculation points
  friend bool operator==(const PreparedUse&, const PreparedUse&) = default;
};

// A prepared formula of the recording handler: the cell and text it was asked for.
class CRecordedFormula final : public CReferenceCountImpl<IPreparedFormula> {
 public:
  // Keeps its own copies of the cell and text, so that the later write can be checked against what
  // was asked for, whatever the caller has done with its own since.
  CRecordedFormula(const CellAddress& c, std::u16string t) : cell(c), text(std::move(t)) {}
  const CellAddress cell;
  const std::u16string text;
};

// Records every write a request makes, in order, and forwards all calls to a memory data
// handler; a formula write is recorded alike with or without a prepared formula, whose use is
// counted apart. A text "boom" makes SetString fail the way the engine fails.
class CRecordingDataHandler final : public CReferenceCountImpl<IDataHandler> {
 public:
  // Both references point into the caller's Outcome, which must outlive the handler: the request
  // destroys the handler before the test looks at the records.
  CRecordingDataHandler(std::vector<std::string>& calls, PreparedUse& use)
      : calls_(calls), use_(use) {}

  EErrorValue SetValue(std::int32_t flags, const CellAddress* cell, const platform::VARIANT& value,
                       ActionHolder* action) override {
    // Only the type tag of the variant is recorded, not its content.
    calls_.push_back(fmt::format("value {} {}", Where(cell), value.vt));
    return inner_.SetValue(flags, cell, value, action);
  }
  EErrorValue SetNumber(std::int32_t flags, const CellAddress* cell, double value,
                        ActionHolder* action) override {
    // The bit pattern is recorded instead of a decimal text, so the slightest difference shows,
    // even that between 0.0 and -0.0.
    calls_.push_back(fmt::format("number {} {}", Where(cell), std::bit_cast<std::uint64_t>(value)));
    return inner_.SetNumber(flags, cell, value, action);
  }
  EErrorValue SetString(std::int32_t flags, const CellAddress* cell, const std::u16string& text,
                        ActionHolder* action) override {
    // The call is recorded before the failure is raised, so both ways of reading must reach the
    // failing write after the same earlier writes.
    calls_.push_back(fmt::format("string {} {}", Where(cell), Units(text)));
    if (text == u"boom") throw XOVM(u"engine failure");
    return inner_.SetString(flags, cell, text, action);
  }
  EErrorValue SetFormula(std::int32_t flags, const CellAddress* cell, const std::u16string& formula,
                         ActionHolder* action) override {
    calls_.push_back(fmt::format("formula {} {} {}", flags, Where(cell), Units(formula)));
    return inner_.SetFormula(flags, cell, formula, action);
  }
  // Any thread: touches nothing but the counter of formulas prepared too early.
  RefPtr<IPreparedFormula> PrepareFormula(const CellAddress& cell,
                                          const std::u16string& formula) override {
    // Runs on work threads, hence the atomics. A formula may name other sheets, so one prepared
    // before the names are in place counts as early.
    if (!namesApplied_.load()) early_.fetch_add(1);
    return MakeRef<CRecordedFormula>(cell, formula);
  }
  EErrorValue SetPreparedFormula(std::int32_t flags, const CellAddress* cell,
                                 const std::u16string& formula, IPreparedFormula* prepared,
                                 ActionHolder* action) override {
    // Must stay the same text as in SetFormula, since the two ways of reading are compared call by
    // call and only one of them uses prepared formulas.
    calls_.push_back(fmt::format("formula {} {} {}", flags, Where(cell), Units(formula)));
    // A cast from null gives null, so a write without a prepared formula is counted as unprepared.
    const auto* recorded = dynamic_cast<const CRecordedFormula*>(prepared);
    if (recorded == nullptr) {
      ++use_.unprepared;
    } else if (recorded->cell == *cell && recorded->text == formula) {
      ++use_.taken;
    } else {
      ++use_.mismatched;
    }
    // Copies the atomic count into the plain record on the writing thread; the counter itself dies
    // with the handler.
    use_.early = early_.load();
    // The prepared formula ends here: the inner handler gets the plain text, so both ways of
    // reading leave the same cells.
    return inner_.SetFormula(flags, cell, formula, action);
  }
  // Only notes the call and does not pass it on. The first call marks the point from which
  // preparing a formula no longer counts as early.
  void WaitForQueuedChanges() override {
    ++use_.waits;
    namesApplied_ = true;
  }
  // Counts as a catch-up and returns null, so a request running on this handler has to cope with
  // having no point to wait on.
  RefPtr<data_handler::IRecalculationPoint> QueueRecalculationPoint(std::int32_t) override {
    ++use_.waits;
    return nullptr;
  }
  // The reads are forwarded without being recorded. They may come from several work threads at
  // once during the output, where adding to the shared list would be a data race and the order
  // would change from run to run.
  EErrorValue GetValueType(std::int32_t flags, const CellAddress* cell,
                           std::int32_t* kind) override {
    return inner_.GetValueType(flags, cell, kind);
  }
  EErrorValue GetNumber(std::int32_t flags, const CellAddress* cell, double* value) override {
    return inner_.GetNumber(flags, cell, value);
  }
  EErrorValue GetInteger(std::int32_t flags, const CellAddress* cell,
                         std::int32_t* value) override {
    return inner_.GetInteger(flags, cell, value);
  }
  EErrorValue GetInteger64(std::int32_t flags, const CellAddress* cell,
                           std::int64_t* value) override {
    return inner_.GetInteger64(flags, cell, value);
  }
  EErrorValue GetText(std::int32_t flags, const CellAddress* cell, std::u16string* text) override {
    return inner_.GetText(flags, cell, text);
  }
  EErrorValue GetFormula(std::int32_t flags, const CellAddress* cell,
                         std::u16string* text) override {
    return inner_.GetFormula(flags, cell, text);
  }
  EErrorValue IsEmpty(std::int32_t flags, const CellAddress* cell, bool* empty) override {
    return inner_.IsEmpty(flags, cell, empty);
  }
  EErrorValue HasFormula(std::int32_t flags, const CellAddress* cell, bool* hasFormula) override {
    return inner_.HasFormula(flags, cell, hasFormula);
  }
  RefPtr<IConsistentAccessGuard> GetConsistentAccessGuard() override {
    // Recording the guard fixes its place among the writes, so a guard taken earlier or later in
    // one way of reading shows as a difference.
    calls_.push_back("guard");
    return inner_.GetConsistentAccessGuard();
  }
  EErrorValue GetSheetName(std::int32_t flags, std::int32_t sheet, std::u16string* name) override {
    return inner_.GetSheetName(flags, sheet, name);
  }
  EErrorValue GetSheetIndex(std::int32_t flags, const std::u16string& name,
                            std::int32_t* sheet) override {
    return inner_.GetSheetIndex(flags, name, sheet);
  }
  EErrorValue SetSheetName(std::int32_t flags, std::int32_t sheet, const std::u16string& name,
                           ActionHolder* action) override {
    calls_.push_back(fmt::format("name {} {}", sheet, Units(name)));
    return inner_.SetSheetName(flags, sheet, name, action);
  }
  EErrorValue InsertSheets(std::int32_t flags, std::int32_t position, std::int32_t count,
                           ActionHolder* action) override {
    calls_.push_back(fmt::format("insert {} {}", position, count));
    return inner_.InsertSheets(flags, position, count, action);
  }

 private:
  std::vector<std::string>& calls_;
  PreparedUse& use_;
  // Set on the writing thread and read by the threads that prepare formulas, so it has to be
  // atomic.
  std::atomic<bool> namesApplied_{false};  // the first WaitForQueuedChanges came
  std::atomic<int> early_{0};
  CMemoryDataHandler inner_;
};

// Everything a request shows: its output, log, error and the engine calls it made.
struct Outcome {
  std::string body;
  std::string log;
  std::string error;
  std::vector<std::string> calls;
  PreparedUse prepared;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Gives each run an engine and a log of its own, so nothing carries over between two runs that are
// compared. The three expected kinds of failure become texts with different prefixes, so a change
// of kind shows even if the message stays the same. An exception of another type leaves the
// function and fails the test.
Outcome RunRequest(const std::string& input) {
  Outcome outcome;
  std::ostringstream logText;
  LogWriter log(logText, [] { return kFixedTime; });
  ComputeEnvironment env;
  env.log = &log;
  env.createEngine = [&outcome](ISpreadsheetHeap&, ISpreadsheetHeap&) {
    return DataHandlerOwner(new CRecordingDataHandler(outcome.calls, outcome.prepared));
  };
  std::istringstream in(input);
  ComputeRequest request;
  request.input = &in;
  ComputeResponse response;
  try {
    HandleRequest(request, response, env);
  } catch (const Json::Exception& e) {
    outcome.error = std::string("json: ") + e.what();
  } catch (const InputRefused& e) {
    outcome.error = std::string("refused: ") + e.what();
  } catch (const XOVM& e) {
    outcome.error = std::string("engine: ") + e.what();
  }
  outcome.body = response.body;
  outcome.log = logText.str();
  return outcome;
}

// The same document in a form that only the whole-document reader takes: a comment before the
// root changes nothing that the document says.
std::string WholeReaderForm(const std::string& input) {
  // A byte-order mark counts only at the very start of the document, so the comment goes behind
  // it.
  const std::string bom = "\xEF\xBB\xBF";
  if (input.starts_with(bom)) return bom + "/**/" + input.substr(bom.size());
  return "/**/" + input;
}

// Runs one document both ways and compares everything visible.
void ExpectSameAsWholeReader(const std::string& input) {
  // Without this check both runs could take the sheet-by-sheet path, and the comparison would
  // prove nothing.
  ASSERT_FALSE(FindPlainSheets(WholeReaderForm(input)).has_value());
  const Outcome fast = RunRequest(input);
  const Outcome whole = RunRequest(WholeReaderForm(input));
  EXPECT_EQ(fast.body, whole.body) << input;
  EXPECT_EQ(fast.log, whole.log) << input;
  EXPECT_EQ(fast.error, whole.error) << input;
  // The engine calls matter where the document parses; otherwise the engine goes unused.
  if (!whole.body.empty() || !whole.error.empty()) {
    EXPECT_EQ(fast.calls, whole.calls) << input;
  }
  // Read sheet by sheet, every formula is written with the formula prepared for it, each one
  // prepared after the sheet names went in; read whole, none is prepared.
  EXPECT_EQ(whole.prepared.taken, 0) << input;
  // A document that is not plain is read whole in both runs and has no formulas prepared, so these
  // counts are checked only for plain ones.
  if (FindPlainSheets(input).has_value()) {
    EXPECT_EQ(fast.prepared.unprepared, 0) << input;
    EXPECT_EQ(fast.prepared.mismatched, 0) << input;
    EXPECT_EQ(fast.prepared.early, 0) << input;
  }
}

// The table fixes which documents are plain and which failure wins. Comments inside the sheets,
// escaped or repeated sheet names and a second "sheets" member need the whole reader, while text
// after the root is ignored. A syntax error anywhere outranks other failures: the sheet with
// "boom" gives an error when the next sheet is valid, but plain "does not parse" when that sheet
// holds a bare x.
TEST(ComputeSheetsReadingTest, SheetBySheetReadingGivesTheWholeReadersResult) {
  struct Case {
    std::string input;
    bool plain;            // read sheet by sheet
    std::string expected;  // "error", "" (does not parse) or a part of the output
  };
  const std::string cell = R"({"col": 0, "row": 0, "val": "=1+1"})";
  // In the row with "returnSheets", the order of the request does not matter and repeats are
  // written once. The key takes the spelling asked for, "a", although the sheet is "A", and
  // neither the unknown "zz" nor the number 7 is an error.
  const Case cases[] = {
      {R"({"sheets": {"b": {"cells": [{"col": 1, "row": 2, "val": 3.5}]}, "a": {"cells": [)" +
           cell + R"(]}}})",
       true, R"("a":{"cells":[{"col":0,"f":"1+1","row":0}]})"},
      {"\xEF\xBB\xBF"
       R"( {"sheets": {"a": {"cells": [{"col": 0, "row": 0, "val": "x"}]}}})",
       true, R"("val":"x")"},
      {R"({"sheets": {"a": {"cells": [)" + cell + R"(]}}} // trailing comment)", true, "{\"a\""},
      {R"({"sheets": {"a": {"cells": [)" + cell + R"(]}}} garbage ] } [)", true, "{\"a\""},
      {R"({"sheets": /* c */ {"a": {"cells": []}}})", false, "{\"a\""},
      {R"({"sheets": {"a": {"cells": [/* c */ 1]}}})", false, "error"},
      {R"({"sheets": {"a": {"cells": [/* c */]}}})", false, ""},
      {R"({"sheets": {"\u0061": {"cells": [{"col": 0, "row": 0, "val": 1}]}}})", false, "{\"a\""},
      {R"({"sheets": {"a": {"cells": [{"col": 0, "row": 0, "val": 1}]}, "a": {"cells": []}}})",
       false, "{\"a\""},
      {R"({"sheets": {"a": {"cells": [{"col": 0, "row": 0, "val": 1}]}}, "sheets": {"b": {}}})",
       false, "{\"b\""},
      {R"([{"sheets": {}}])", false, "error"},
      {R"({"sheets": {"a": {"cells": [{"col": 0, "row": 0, "val": 1}]}, "b": {"cells": [1,]}}})",
       true, ""},
      {R"({"sheets": {"a": {"cells": [{"col": 0, "row": 0, "val": 1}]}}, "x": [1,]})", true, ""},
      {R"({"sheets": {"a": {"cells": [{"col": 0, "row": 0, "val": 1}]}}, "x": 1x})", true, ""},
      {R"({"sheets": {"a": {"cells": [{"col": 30, "row": 0, "val": 1}]}, "b": {"cells": [{"col": 0, "row": 100}]}}})",
       true, "{\"a\""},
      {R"({"sheets": {"a": {"cells": [{"col": 30, "row": 0}]}, "b": {"cells": [{"col": 0, "row": 100}]}, "c": {"cells": [{"col": "x"}]}}})",
       true, "error"},
      {R"({"sheets": {"a": {"cells": [{"col": 30, "row": 0}]}, "c": {"cells": [{"col": "x"}]}, "d": {"cells": [1,]}}})",
       true, ""},
      {R"({"sheets": {"a": {"cells": [{"col": 1, "row": 0, "val": "boom"}]}, "b": {"cells": []}}})",
       true, "error"},
      {R"({"sheets": {"a": {"cells": [{"col": 1, "row": 0, "val": "boom"}]}, "b": {"cells": x}}})",
       true, ""},
      {R"({"sheets": {"a": {"cells": [{"col": 1, "row": 0, "val": [1]}]}}, "z": nul})", true, ""},
      {R"({"sheets": {"A": {"cells": [)" + cell + R"(]}, "b": {"cells": [)" + cell +
           R"(]}}, "returnSheets": ["b", "a", "b", "zz", 7]})",
       true, R"({"a":{"cells":[{"col":0,"f":"1+1","row":0}]},"b":)"},
      {R"({"sheets": {"a": {"cells": []}}, "returnSheets": [{}]})", true, "error"},
      {R"({"sheets": {"a": {"cells": {"k": {"col": 2, "row": 3, "val": true}}}, "b": {"cells": 5}, "c": {}}})",
       true, R"("val":"true")"},
      {R"({"sheets": {}})", true, "{}"},
      {"{\"sheets\": {\"S\xff\": {\"cells\": []}, \"S\xfe\": {\"cells\": []}}}", true, "error"},
      {"{\"sheets\": {\"S\xff\": {\"cells\": []}, \"S\xfe\": {\"cells\": [1,]}}}", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Checks the classification itself; the comparison below would pass just as well if every
    // document fell back to the whole reader.
    EXPECT_EQ(FindPlainSheets(c.input).has_value(), c.plain);
    ExpectSameAsWholeReader(c.input);
    const Outcome fast = RunRequest(c.input);
    if (c.expected == "error") {
      EXPECT_NE(fast.error, "");
    } else if (c.expected.empty()) {
      EXPECT_EQ(fast.error, "");
      EXPECT_EQ(fast.body, "");
      // Warnings have to be held back until the whole document is known to parse. One case has a
      // cell in column 30, outside the bounds, in its first sheet and a syntax error in its last,
      // and must log nothing.
      EXPECT_EQ(fast.log, "");
    } else {
      EXPECT_NE(fast.body.find(c.expected), std::string::npos) << fast.body;
    }
  }
}

// 0xfe and 0xff are never valid in UTF-8 and both turn into U+FFFD, so the two names would
// collide. The two inputs differ only in the leading comment, which sends the second to the whole
// reader; both must refuse with the same message.
TEST(ComputeSheetsReadingTest, SheetNamesThatBecomeOneNameAreRefusedBeforeAnyWrite) {
  for (const std::string& input : {
           std::string("{\"sheets\": {\"S\xff\": {\"cells\": [{\"col\": 0, \"row\": 0, "
                       "\"val\": 1}]}, \"S\xfe\": {\"cells\": []}, \"\xc3\xa9\": {}}}"),
           std::string("/**/{\"sheets\": {\"S\xff\": {\"cells\": [{\"col\": 0, \"row\": 0, "
                       "\"val\": 1}]}, \"S\xfe\": {\"cells\": []}, \"\xc3\xa9\": {}}}"),
       }) {
    const Outcome outcome = RunRequest(input);
    EXPECT_EQ(outcome.error,
              "refused: the sheet names \"S\\xfe\" and \"S\\xff\" differ only in bytes that are "
              "not valid UTF-8 and would become the same name");
    EXPECT_EQ(outcome.body, "");
    EXPECT_EQ(outcome.log, "");
    // The streamed text is evaluated only if the check fails, and then the list is not empty, so
    // front() has an element to return.
    EXPECT_TRUE(outcome.calls.empty()) << outcome.calls.front();
  }
  // Names that stay apart are kept, invalid bytes replaced.
  const Outcome apart = RunRequest("{\"sheets\": {\"S\xff\": {\"cells\": []}, \"T\xff\": {}}}");
  EXPECT_EQ(apart.error, "");
  EXPECT_EQ(apart.body, "{\"S\xEF\xBF\xBD\":{\"cells\":[]},\"T\xEF\xBF\xBD\":{\"cells\":[]}}\n");
}

TEST_F(ComputeRequestTest, ReturnSheetsThatNameOneSheetAreWrittenOnce) {
  const std::string body = Compute(
      "{\"sheets\": {\"S\xff\": {\"cells\": [{\"col\": 0, \"row\": 0, \"val\": 1}]}}, "
      "\"returnSheets\": [\"S\xfe\", \"S\xff\", \"S\xfe\"]}");
  EXPECT_EQ(body, "{\"S\\ufffd\":{\"cells\":[{\"col\":0,\"row\":0,\"val\":1}]}}\n");
}

// Random documents of many sheets, some broken by a changed byte: the sheet-by-sheet reading and
// the whole reader agree on every one.
TEST(ComputeSheetsReadingTest, RandomDocumentsGiveTheWholeReadersResult) {
  // A fixed seed lets a failing round be repeated.
  std::mt19937 random(11);
  // Gives 0 to n - 1; n must be greater than zero.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::string values[] = {"\"=A1+1\"", "\"12\"",      "\"text\"",   "\"\"",  "null",
                                "true",      "1.5",         "-7",         "[1]",   "{}",
                                "\"=\"",     "\"\\u00e9\"", "\"=S1!A1\"", "1e400", "\"0x1F\""};
  int plain = 0;
  for (int round = 0; round < 300; ++round) {
    std::string doc = "{\"sheets\": {";
    const int sheets = 1 + pick(12);
    for (int s = 0; s < sheets; ++s) {
      if (s > 0) doc += ", ";
      // Up to 12 names are drawn from 60 (three letters, twenty numbers), so some documents repeat
      // a name and need the whole reader.
      doc += fmt::format("\"{}{}\": {{\"cells\": [", static_cast<char>('a' + pick(3)), pick(20));
      const int cells = pick(8);
      for (int c = 0; c < cells; ++c) {
        if (c > 0) doc += ",";
        // Columns run from -1 to 28 and rows from 0 to 103, so cells fall on both sides of the 26
        // by 100 sheet area.
        doc += fmt::format("{{\"col\": {}, \"row\": {}, \"val\": {}}}", pick(30) - 1, pick(104),
                           values[pick(static_cast<int>(std::size(values)))]);
      }
      doc += "]}";
    }
    doc += "}";
    // "B2" can match a sheet b2 only without regard to case, and a name that no sheet has must be
    // harmless too.
    if (pick(3) == 0) doc += ", \"returnSheets\": [\"a1\", \"B2\", \"c3\"]";
    doc += "}";
    // Half of the documents get one byte replaced by a character that matters to JSON, a letter or
    // a space. The result may be broken, still valid, or valid with another meaning.
    if (pick(2) == 0) {
      const auto at = static_cast<std::size_t>(pick(static_cast<int>(doc.size())));
      const char junk[] = {'}', ']', ',', '"', '\\', '/', 'x', ' ', '{', '['};
      doc[at] = junk[pick(static_cast<int>(sizeof(junk)))];
    }
    if (FindPlainSheets(doc).has_value()) ++plain;
    ExpectSameAsWholeReader(doc);
  }
  // More than half of the rounds must really use the sheet-by-sheet reading; otherwise the test
  // would mostly compare the whole reader with itself.
  EXPECT_GT(plain, 150);
}

// Formulas on many sheets, some naming other sheets (one by a name that differs from a sheet's
// only in case): each is written with the formula prepared for its cell and text, in the order of
// reading the sheets one by one, and the engine is let catch up every few sheets.
TEST(ComputeSheetsReadingTest, FormulasAreWrittenWithTheFormulasPreparedForThem) {
  std::string input = R"({"sheets": {)";
  constexpr int kSheets = 30;
  for (int s = 0; s < kSheets; ++s) {
    if (s > 0) input += ",";
    // Each sheet refers to the one before it, and sheet 0 to sheet 29, the last to be read, so a
    // name must be known before its sheet has been loaded.
    input += fmt::format(
        R"x("S{:02}": {{"cells": [{{"col": 0, "row": 0, "val": "=s{:02}!A1+1"}},)x"
        R"x({{"col": 1, "row": 0, "val": "=SUM(A1:A1)"}}, {{"col": 2, "row": 0, "val": "="}},)x"
        R"x({{"col": 3, "row": 0, "val": "=("}}, {{"col": 4, "row": 0, "val": 7}}]}})x",
        s, (s + kSheets - 1) % kSheets);
  }
  input += "}}";
  ASSERT_TRUE(FindPlainSheets(input).has_value());
  ExpectSameAsWholeReader(input);
  const Outcome fast = RunRequest(input);
  EXPECT_EQ(fast.error, "");
  // Three of the five cells in each sheet count, 90 in all: the two complete formulas and "=(",
  // which is prepared although it is cut short.
  EXPECT_EQ(fast.prepared.taken, 3 * kSheets);  // "=" alone is a text
  EXPECT_EQ(fast.prepared.unprepared + fast.prepared.mismatched + fast.prepared.early, 0);
  // Asks for at least 1 + 30 / 4 = 8 catch-ups: one for the sheet names and then at least one for
  // every four sheets.
  EXPECT_GE(fast.prepared.waits, 1 + kSheets / 4);
}

// The sheets come in from 199 down to 0 and must go out in ascending order. Three-digit names make
// byte order agree with number order, and s % 26 keeps the column within the sheet. One guard has
// to cover all 200 sheets.
TEST_F(ComputeRequestTest, ManySheetsAreWrittenInNameOrder) {
  std::string input = R"({"sheets": {)";
  std::string expected = "{";
  for (int s = 199; s >= 0; --s) {
    input += fmt::format(R"("S{:03}": {{"cells": [{{"col": {}, "row": 2, "val": "t{}"}}]}})", s,
                         s % 26, s);
    if (s > 0) input += ",";
  }
  for (int s = 0; s < 200; ++s) {
    if (s > 0) expected += ",";
    expected +=
        fmt::format(R"("S{:03}":{{"cells":[{{"col":{},"row":2,"val":"t{}"}}]}})", s, s % 26, s);
  }
  input += "}}";
  expected += "}\n";
  EXPECT_EQ(Compute(input), expected);
  EXPECT_EQ(guardsTaken_, 1);
}

TEST_F(ComputeRequestTest, ProgramBodyExitCodesAndOutputFile) {
  namespace fs = std::filesystem;
  // The process id keeps test programs running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("sheet_frame_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string in = (dir / "in.json").string();
  const std::string out = (dir / "out.json").string();
  std::ostringstream err;

  // The output path is missing, so the run must end with 400. The input file does not exist yet at
  // this point either.
  const char* one[] = {"sheet_compute", in.c_str()};
  EXPECT_EQ(RunSheetCompute(2, one, env_, err), 400);
  EXPECT_FALSE(fs::exists(out));

  const char* two[] = {"sheet_compute", in.c_str(), out.c_str()};
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // program reads it.
  std::ofstream(in) << R"({"sheets": {"S": {"cells": [{"col": 0, "row": 0, "val": 1}]}}})";
  EXPECT_EQ(RunSheetCompute(3, two, env_, err), 200);
  std::ifstream result(out, std::ios::binary);
  std::stringstream text;
  text << result.rdbuf();
  EXPECT_EQ(text.str(), "{\"S\":{\"cells\":[{\"col\":0,\"row\":0,\"val\":1}]}}\n");
  // Removed so that the later checks for a missing output file cannot be met by this one.
  fs::remove(out);

  std::ofstream(in) << R"({"sheets": {"S": {"cells": [{"col": {}, "row": 0}]}}})";
  EXPECT_EQ(RunSheetCompute(3, two, env_, err), kExitInputTypeError);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_NE(err.str().find("sheet_compute: the input cannot be used"), std::string::npos);

  // Engine failures of any kind end with a message, exit 3 and no output file.
  const std::function<void()> failures[] = {
      [] { throw XOVM(u"Invalid sheet requested"); },
      [] { throw std::bad_alloc(); },
      [] { throw 7; },
  };
  for (const auto& fail : failures) {
    // A copy, so the fixture's own engine factory stays as it was.
    ComputeEnvironment failing = env_;
    failing.createEngine = [&fail](ISpreadsheetHeap&, ISpreadsheetHeap&) -> DataHandlerOwner {
      fail();
      return nullptr;
    };
    std::ostringstream failureText;
    EXPECT_EQ(RunSheetCompute(3, two, failing, failureText), kExitEngineFailure);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_NE(failureText.str(), "");
  }
  fs::remove_all(dir);
}

TEST_F(ComputeRequestTest, ProgramBodyFailuresLeaveAnEarlierOutputAlone) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("sheet_failures_" + std::to_string(getpid()));
  // Clears what an earlier run with the same process id may have left; the entries are counted
  // below, so a stray file would spoil the result.
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  const std::string in = (dir / "in.json").string();
  const std::string out = (dir / "out.json").string();
  const auto read = [](const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  struct Case {
    const char* input;  // null: no input file
    std::string inPath;
    std::string outPath;
    int code;
    std::string message;
  };
  const std::string missingFolder = (dir / "no" / "out.json").string();
  const Case cases[] = {
      {nullptr, in, out, kExitInputUnreadable,
       "sheet_compute: cannot open the input file " + in + ": No such file or directory\n"},
      {nullptr, (dir / "folder").string(), out, kExitInputUnreadable,
       "sheet_compute: cannot read the input file " + (dir / "folder").string() +
           ": Is a directory\n"},
      {R"({"sheets": {)", in, out, kExitInputNotJson,
       "sheet_compute: the input file " + in + " is not a JSON document\n"},
      {"", in, out, kExitInputNotJson,
       "sheet_compute: the input file " + in + " is not a JSON document\n"},
      {"{}", in, missingFolder, kExitOutputUnwritable,
       "sheet_compute: cannot write the output file " + missingFolder +
           ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case starts without an input file; removing one that is not there is no error.
    fs::remove(in);
    if (c.input != nullptr) std::ofstream(in, std::ios::binary) << c.input;
    std::ofstream(out, std::ios::binary) << "earlier output\n";
    const char* argv[] = {"sheet_compute", c.inPath.c_str(), c.outPath.c_str()};
    std::ostringstream err;
    EXPECT_EQ(RunSheetCompute(3, argv, env_, err), c.code);
    // Compares only the beginning, so a case fixes the first message and allows more text after
    // it.
    EXPECT_EQ(err.str().substr(0, c.message.size()), c.message);
    EXPECT_EQ(read(out), "earlier output\n");
    // Expected are the folder, out.json and, where the case has one, in.json. A temporary file
    // left beside the output would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
              c.input != nullptr ? 3 : 2);  // nothing left behind
  }

  // Shows that a success does replace the earlier output in the same place, and writes no message.
  std::ofstream(in, std::ios::binary) << "{}";
  const char* argv[] = {"sheet_compute", in.c_str(), out.c_str()};
  std::ostringstream err;
  EXPECT_EQ(RunSheetCompute(3, argv, env_, err), kExitSuccess);
  EXPECT_EQ(read(out), "{}\n");
  EXPECT_EQ(err.str(), "");
  fs::remove_all(dir);
}

// A stream without end that cannot tell its size, as a character device such as /dev/zero.
class EndlessZeros : public std::streambuf {
 public:
  std::size_t handedOut = 0;

 protected:
  // Hands out the same block again each time the reader has used it up and never reports an end.
  // Seeking is not overridden and so fails, which keeps the size unknown.
  int_type underflow() override {
    setg(zeros_, zeros_, zeros_ + sizeof(zeros_));
    handedOut += sizeof(zeros_);
    return traits_type::to_int_type(zeros_[0]);
  }

 private:
  char zeros_[4096] = {};
};

// The limit itself is allowed: 100 bytes pass and 101 are refused. For the endless stream the
// excess shows only while reading, so the reader has to stop by itself.
TEST(ReadWholeStreamTest, StopsAtTheInputLimit) {
  std::istringstream atLimit(std::string(100, 'x'));
  EXPECT_EQ(ReadWholeStream(atLimit, 100).size(), 100u);
  std::istringstream overLimit(std::string(101, 'x'));
  EXPECT_THROW(ReadWholeStream(overLimit, 100), InputTooLarge);

  EndlessZeros zeros;
  std::istream endless(&zeros);
  EXPECT_THROW(ReadWholeStream(endless, 1 << 20), InputTooLarge);
  // Allows 128 KiB beyond the 1 MiB limit, because the stream is read in blocks and is counted in
  // steps of 4096 bytes.
  EXPECT_LE(zeros.handedOut, (1u << 20) + (1u << 17));  // stopped near the limit
}

TEST_F(ComputeRequestTest, InputOverTheLimitIsUnreadableAndLeavesAnEarlierOutputAlone) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("sheet_limit_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string in = (dir / "in.json").string();
  const std::string out = (dir / "out.json").string();
  const std::string document = R"({"sheets": {"S": {"cells": []}}})";
  std::ofstream(in, std::ios::binary) << document;
  std::ofstream(out, std::ios::binary) << "earlier output\n";
  const char* argv[] = {"sheet_compute", in.c_str(), out.c_str()};
  guardsTaken_ = -1;

  ComputeEnvironment limited = env_;
  // One byte less than the document holds, so the limit is passed by the smallest possible amount.
  limited.maxInputBytes = document.size() - 1;
  std::ostringstream err;
  EXPECT_EQ(RunSheetCompute(3, argv, limited, err), kExitInputUnreadable);
  EXPECT_EQ(err.str(), fmt::format("sheet_compute: cannot read the input file {}: it is larger "
                                   "than {} bytes, the most the calculator reads\n",
                                   in, document.size() - 1));
  std::ifstream earlier(out, std::ios::binary);
  std::stringstream text;
  text << earlier.rdbuf();
  EXPECT_EQ(text.str(), "earlier output\n");
  EXPECT_EQ(guardsTaken_, 0);  // the engine was torn down on the way out, having computed nothing

  // With the limit exactly at the size of the document the same run succeeds, so the boundary is
  // checked from both sides.
  limited.maxInputBytes = document.size();
  std::ostringstream none;
  EXPECT_EQ(RunSheetCompute(3, argv, limited, none), kExitSuccess);
  EXPECT_EQ(none.str(), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sheet::app
