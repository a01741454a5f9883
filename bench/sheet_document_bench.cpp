// A large stored document loaded into a fresh engine and written in full once.
//
// The document: `sheets` sheets of 26 x 100 cells; cell i of a sheet (row by row) holds a
// formula when i % 11 == 10, else a text when i % 7 == 6 (one of 100 texts), else a number.
// A formula adds cells next to it that come before it: the two cells above it and the one to
// its left (on row 1 the cells to its left, in column A the three cells above). Without
// formulas those cells hold numbers. It is built once per process in a forked child and kept in a
// temporary file, which each case reads into an in-memory backing storage.
//
// Each case runs in a forked child, so that its memory is its own:
//   load_s          the load (`Load`, up to a granted consistency guard) in a fresh engine;
//   rss_load_mb     resident size after the load (the stored bytes included);
//   write_s         the first full write: `Save`, the storage's commit, `SaveChanges(true)`;
//   rss_write_mb    resident size after it;
//   peak_write_mb   peak resident size from the write's start to its end;
//   write_kept_mb   rss_write_mb - rss_load_mb: what the write left in memory;
//   write_peak_mb   peak_write_mb - rss_load_mb: what the write held at most;
//   edit_s          then a formula written into a cell of the first sheet that a formula reads
//                   (its cycle check needs the order of all formulas), until its value shows;
//   edit_kept_mb    resident size after it - rss_write_mb: what the first edit took in;
//   stored_mb       the stored bytes (all five streams), resident before the load.
//
//   build/sheet_document_bench --benchmark_counters_tabular=true
//   build/sheet_document_bench --benchmark_filter='sheets:20/'   # the small document only
//
// Results: see bench/README.md.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "sheet/engine_test_support.h"
#include "sheet/process_memory.h"
#include "storage/backing/memory_backing_storage.h"
#include "storage/memory_handler.h"

namespace {

using sheet::base::CellAddress;
using sheet::data_handler::testing::TestEngine;
using sheet::storage::CMemoryBackingStorage;
using sheet::storage::EStorageStream;
using sheet::storage::kStorageStreamCount;
using sheet::testing::ResetPeakRss;
using sheet::testing::RunForked;
using sheet::testing::StatusKb;

constexpr int kColumns = 26;
constexpr int kRows = 100;

std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Column(int column) { return std::string(1, static_cast<char>('A' + column)); }

// The formula of cell (column, row), both 0-based; it reads only cells before it.
std::string LocalSum(int column, int row) {
  const std::string above = std::to_string(row);  // 1-based number of the row above
  const std::string here = std::to_string(row + 1);
  if (row == 0) return "=SUM(A1:" + Column(column - 1) + "1)";
  if (column == 0) return "=SUM(A" + above + ":C" + above + ")";
  return "=SUM(" + Column(column - 1) + above + ":" + Column(column) + above + ")+" +
         Column(column - 1) + here;
}

void WriteDocument(TestEngine& engine, int sheets, bool formulas) {
  for (int s = 0; s < sheets; ++s) {
    for (int i = 0; i < kColumns * kRows; ++i) {
      const CellAddress cell{s, i % kColumns, i / kColumns};
      if (formulas && i % 11 == 10) {
        engine.Formula(cell, Utf16(LocalSum(cell.column, cell.row)));
      } else if (i % 7 == 6) {
        engine.Text(cell, Utf16("item " + std::to_string(i % 100)));
      } else {
        engine.Number(cell, s * 10000.0 + i * 0.5);
      }
    }
  }
}

double Mb(long kb) { return static_cast<double>(kb) / 1024.0; }

constexpr EStorageStream kStreams[kStorageStreamCount] = {
    EStorageStream::Control, EStorageStream::Journal, EStorageStream::Cells,
    EStorageStream::RowProperties, EStorageStream::Strings};

bool WriteStreams(const CMemoryBackingStorage& storage, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const EStorageStream stream : kStreams) {
    const auto& bytes = storage.Committed(stream);
    const uint64_t size = bytes.size();
    out.write(reinterpret_cast<const char*>(&size), sizeof size);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
  }
  return static_cast<bool>(out);
}

bool ReadStreams(CMemoryBackingStorage& storage, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  for (const EStorageStream stream : kStreams) {
    uint64_t size = 0;
    in.read(reinterpret_cast<char*>(&size), sizeof size);
    auto& bytes = storage.MutableCommitted(stream);
    bytes.resize(size);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  }
  return static_cast<bool>(in);
}

// The files of the stored documents built so far, by sheet count and formulas.
std::map<std::pair<int, bool>, std::string>& StoredFiles() {
  static std::map<std::pair<int, bool>, std::string> files;
  return files;
}

// The stored document's file, built on first use (in a child, which leaves no memory behind).
const std::string& StoredDocument(int sheets, bool formulas) {
  auto [it, added] = StoredFiles().try_emplace({sheets, formulas});
  if (!added) return it->second;
  const std::string path = "/tmp/sheet_document_bench." + std::to_string(getpid()) + "." +
                           std::to_string(sheets) + (formulas ? ".f" : ".n");
  const bool ok = RunForked<bool>([&] {
    auto storage = sheet::base::MakeRef<CMemoryBackingStorage>();
    TestEngine engine(true, sheets);
    engine.handler->GetMemoryHandler()->Storage().SetStorage(storage);
    WriteDocument(engine, sheets, formulas);
    engine.handler->GetConsistentAccessGuard().reset();
    const bool saved = engine.handler->Save(0) == sheet::base::NoError && storage->Commit() &&
                       engine.handler->SaveChanges(true) == sheet::base::NoError;
    return saved && WriteStreams(*storage, path);
  });
  if (ok) it->second = path;
  return it->second;
}

void RemoveStoredDocuments() {
  for (const auto& [key, path] : StoredFiles())
    if (!path.empty()) std::remove(path.c_str());
}

struct DocumentResult {
  bool ok;
  double storedMb, loadSeconds, rssLoadMb, writeSeconds, rssWriteMb, peakWriteMb;
  double editSeconds, rssEditMb;
};

DocumentResult LoadAndWrite(const std::string& path) {
  DocumentResult r{};
  auto storage = sheet::base::MakeRef<CMemoryBackingStorage>();
  if (!ReadStreams(*storage, path)) return r;
  for (const EStorageStream stream : kStreams) r.storedMb += storage->Committed(stream).size();
  r.storedMb /= 1024.0 * 1024.0;

  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  TestEngine engine(true, 0);
  engine.handler->GetMemoryHandler()->Storage().SetStorage(storage);
  const bool loaded = engine.handler->Load() == sheet::base::NoError;
  engine.handler->GetConsistentAccessGuard().reset();
  r.loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.rssLoadMb = Mb(StatusKb("VmRSS:"));

  ResetPeakRss();
  start = Clock::now();
  const bool written = engine.handler->Save(0) == sheet::base::NoError && storage->Commit() &&
                       engine.handler->SaveChanges(true) == sheet::base::NoError;
  r.writeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.rssWriteMb = Mb(StatusKb("VmRSS:"));
  r.peakWriteMb = Mb(StatusKb("VmHWM:"));

  // F2 is a number that G2's formula reads.
  start = Clock::now();
  engine.Formula(CellAddress{0, 5, 1}, u"=A1+1");
  const bool edited = !engine.Show(CellAddress{0, 5, 1}).empty();
  r.editSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.rssEditMb = Mb(StatusKb("VmRSS:"));
  r.ok = loaded && written && edited;
  return r;
}

// Arguments: sheet count, 1 with formulas or 0 without.
void BM_LoadThenFullWrite(benchmark::State& state) {
  const std::string& path = StoredDocument(static_cast<int>(state.range(0)), state.range(1) != 0);
  if (path.empty()) {
    state.SkipWithError("the document could not be built");
    return;
  }
  for (auto _ : state) {
    const DocumentResult r = RunForked<DocumentResult>([&] { return LoadAndWrite(path); });
    if (!r.ok) {
      state.SkipWithError("load, full write or edit failed");
      return;
    }
    state.SetIterationTime(r.loadSeconds);
    state.counters["stored_mb"] = r.storedMb;
    state.counters["load_s"] = r.loadSeconds;
    state.counters["rss_load_mb"] = r.rssLoadMb;
    state.counters["write_s"] = r.writeSeconds;
    state.counters["rss_write_mb"] = r.rssWriteMb;
    state.counters["peak_write_mb"] = r.peakWriteMb;
    state.counters["write_kept_mb"] = r.rssWriteMb - r.rssLoadMb;
    state.counters["write_peak_mb"] = r.peakWriteMb - r.rssLoadMb;
    state.counters["edit_s"] = r.editSeconds;
    state.counters["edit_kept_mb"] = r.rssEditMb - r.rssWriteMb;
  }
}
BENCHMARK(BM_LoadThenFullWrite)
    ->ArgNames({"sheets", "formulas"})
    ->Args({20, 1})
    ->Args({20, 0})
    ->Args({400, 1})
    ->Args({400, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RemoveStoredDocuments();
  return 0;
}
