// Costs of the program's hot paths: text copies and appends, input number tests and the output
// writer for a full sheet area.
#include <benchmark/benchmark.h>
#include <json/value.h>

#include "app/cell_text.h"
#include "app/json_output.h"
#include "base/ovm_string.h"

namespace {

using sheet::base::OVMString;

void BM_OVMStringCopy(benchmark::State& state) {
  const OVMString text(u"a cell text of moderate length");
  for (auto _ : state) {
    // Construction and destruction both fall inside the timed loop, so each iteration pays for the
    // two.
    OVMString copy = text;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_OVMStringCopy);

void BM_OVMStringAppend(benchmark::State& state) {
  for (auto _ : state) {
    OVMString text;
    // The string starts empty on every iteration, so any buffer growth on the way to the full
    // length is timed too.
    for (int i = 0; i < state.range(0); ++i) text.AppendChar(u'x');
    benchmark::DoNotOptimize(text);
  }
  // Items are characters, which makes the rates of the 16 and 1024 cases comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OVMStringAppend)->Arg(16)->Arg(1024);

void BM_OVMStringFromUtf8(benchmark::State& state) {
  // The umlaut and the sharp s take two bytes each in UTF-8, so the conversion cannot treat bytes
  // as characters.
  const std::string utf8 = "Grüße aus der Tabelle, Zeile 42";
  for (auto _ : state) benchmark::DoNotOptimize(OVMString::FromUtf8(utf8));
}
BENCHMARK(BM_OVMStringFromUtf8);

void BM_NumberTest(benchmark::State& state) {
  const std::u16string inputs[] = {u"12", u"-1.25e3", u"text value", u"=A1+B2"};
  for (auto _ : state) {
    for (const auto& input : inputs) {
      benchmark::DoNotOptimize(sheet::app::ParseNumberText(input));
    }
  }
  // The 4 is the length of inputs and must change with it.
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_NumberTest);

void BM_WriteFullSheet(benchmark::State& state) {
  Json::Value output(Json::objectValue);
  // A reference into output: the assignment and appends below fill the tree in place.
  Json::Value& cells = output["Sheet"]["cells"];
  cells = Json::Value(Json::arrayValue);
  for (int row = 0; row < 100; ++row) {
    for (int column = 0; column < 26; ++column) {
      Json::Value cell(Json::objectValue);
      cell["col"] = column;
      cell["row"] = row;
      // Odd rows give fractions, even rows whole numbers: row 1, column 2 is 28.5; row 2, column 2
      // is 55.
      cell["val"] = row * 26.5 + column;
      // Columns 0, 5, 10, 15, 20 and 25 match, so 600 of the 2,600 cells carry a formula.
      if (column % 5 == 0) cell["f"] = "SUM(A1:B2)*2";
      cells.append(std::move(cell));
    }
  }
  // The tree is built once, before the loop, so its construction stays out of the time.
  for (auto _ : state) benchmark::DoNotOptimize(sheet::app::WriteJson(output));
}
BENCHMARK(BM_WriteFullSheet);

}  // namespace

BENCHMARK_MAIN();
