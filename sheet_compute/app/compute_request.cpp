#include "app/compute_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "app/cell_text.h"
#include "app/json_output.h"
#include "app/ordered_work.h"
#include "app/plain_input.h"
#include "base/ovm_string.h"

namespace sheet::app {

using base::CellAddress;
using base::CSpreadsheetHeapImpl;
using base::OVMString;
using base::ProcessHeap;
using base::RefPtr;
using data_handler::CellOutput;
using data_handler::IConsistentAccessGuard;
using data_handler::IDataHandler;

namespace {

constexpr std::int32_t kKindText = 1;
constexpr std::int32_t kKindInteger = 2;
constexpr const char* kNonFiniteText = "#DIV/0!";

// Sheets read ahead of the main thread per work thread: enough to keep it busy, few enough that
// prepared cells waiting for it stay a small part of the input.
constexpr std::size_t kReadAheadPerThread = 2;
// Sheets queued to the engine between two recalculation points (see CLoadRecalculation).
constexpr std::int32_t kSheetsQueuedAhead = 4;

std::u16string ToWide(std::string_view utf8) { return OVMString::FromUtf8(utf8).ToWString(); }

// The UTF-8 conversion drops a high surrogate that ends a text; the output keeps it (in its
// 3-byte form, which the JSON writer escapes) so a cell text is never cut short.
std::string ToUtf8(const std::u16string& wide) {
  std::string utf8 = OVMString::FromWString(wide).ToUtf8();
  if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) {
    const char16_t unit = wide.back();
    utf8.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    utf8.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    utf8.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  }
  return utf8;
}

// ToUtf8 into a buffer kept from call to call. Texts of ASCII units (every formula text, most
// values) convert unit for unit; any other text takes the general conversion.
void AssignUtf8(std::string& utf8, const std::u16string& wide) {
  utf8.clear();
  for (const char16_t unit : wide) {
    if (unit == 0 || unit >= 0x80) {
      utf8 = ToUtf8(wide);
      return;
    }
    utf8.push_back(static_cast<char>(unit));
  }
}

// A sheet name for a message: as it is when it is valid UTF-8, else with its bytes from 0x80 up
// written as \xNN.
std::string PrintableName(std::string_view name) {
  if (OVMString::FromUtf8(name).ToUtf8() == name) return std::string(name);
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

// The sheets' names as the engine gets them (UTF-16, invalid UTF-8 bytes replaced). Names that
// differ only in such bytes would turn into one name and one sheet would overwrite the other:
// that input is refused.
std::vector<std::u16string> EngineSheetNames(const std::vector<std::string_view>& names) {
  std::vector<std::u16string> wide;
  wide.reserve(names.size());
  for (const std::string_view name : names) wide.push_back(ToWide(name));
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&wide](std::size_t a, std::size_t b) {
    return wide[a] < wide[b] || (wide[a] == wide[b] && a < b);
  });
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (wide[order[k - 1]] != wide[order[k]]) continue;
    throw InputRefused(fmt::format(
        "the sheet names \"{}\" and \"{}\" differ only in bytes that are not valid UTF-8 and "
        "would become the same name",
        PrintableName(names[order[k - 1]]), PrintableName(names[order[k]])));
  }
  return wide;
}

// The engine with its two heap wrappers; destroyed data handler first, then B, then A.
struct Engine {
  explicit Engine(const ComputeEnvironment& env)
      : heapA(ProcessHeap()), heapB(ProcessHeap()), handler(env.createEngine(heapA, heapB)) {}
  CSpreadsheetHeapImpl heapA;
  CSpreadsheetHeapImpl heapB;
  DataHandlerOwner handler;
};

// What the output needs of the loaded sheets.
struct LoadedSheets {
  std::int32_t count = 0;
  std::vector<SheetBounds> bounds;
  std::vector<std::string> wanted;  // the "returnSheets" names, as texts
};

class SheetTotals {
 public:
  void Add(const SheetBounds& b) {
    total_ += b.cellCount;
    highestRow_ = std::max(highestRow_, b.highestRow);
    highestColumn_ = std::max(highestColumn_, b.highestColumn);
    most_ = std::max(most_, b.cellCount);
  }
  std::string Summary(std::int32_t sheets) const {
    return fmt::format(
        "compute-sheets summary: {} sheets with {} cells total; highest single row {}, column "
        "{}, cells {}",
        sheets, total_, std::int64_t{highestRow_} + 1, std::int64_t{highestColumn_} + 1, most_);
  }

 private:
  std::int64_t total_ = 0;
  std::int32_t highestRow_ = -1;
  std::int32_t highestColumn_ = -1;
  std::int32_t most_ = 0;
};

std::vector<std::string> WantedSheets(const Json::Value& root) {
  std::vector<std::string> wanted;
  const Json::Value& returnSheets = root["returnSheets"];
  if (returnSheets.isArray()) {
    for (const Json::Value& element : returnSheets) wanted.push_back(JsonValueText(element));
  }
  return wanted;
}

// For the length of a load the engine applies the cells as they are queued but computes
// formulas only at the points queued after every kSheetsQueuedAhead-th sheet, and after the last
// one: never merely because it ran out of queued cells. So the order of computing, which decides
// what formulas that read a cycle show, follows from the input alone, whichever reader loads it
// and however the threads run.
class CLoadRecalculation {
 public:
  explicit CLoadRecalculation(IDataHandler& handler) : handler_(handler) {
    handler_.HoldRecalculation(true);
  }
  ~CLoadRecalculation() { handler_.HoldRecalculation(false); }
  CLoadRecalculation(const CLoadRecalculation&) = delete;
  CLoadRecalculation& operator=(const CLoadRecalculation&) = delete;

  // Whether a point follows sheet `index`.
  static bool PointFollows(std::int32_t index) { return (index + 1) % kSheetsQueuedAhead == 0; }
  // After sheet `index` is queued: the point that follows it, or null where none does. The
  // sheets after it are still to come: formulas that read them wait for a later point rather
  // than being computed there and again once they have come.
  RefPtr<data_handler::IRecalculationPoint> SheetQueued(std::int32_t index) {
    return PointFollows(index) ? handler_.QueueRecalculationPoint(index + 1) : nullptr;
  }

 private:
  IDataHandler& handler_;
};

// The document read whole: sheets in the order of the root value's members.
void LoadParsedSheets(Json::Value& parsed, IDataHandler& handler, LogWriter& log,
                      LoadedSheets& loaded) {
  const Json::Value& root = parsed;
  const Json::Value& sheets = root["sheets"];
  const auto n = static_cast<std::int32_t>(sheets.size());
  const std::vector<std::string> names =
      n > 0 ? sheets.getMemberNames() : std::vector<std::string>{};
  const std::vector<std::u16string> wideNames =
      EngineSheetNames(std::vector<std::string_view>(names.begin(), names.end()));
  if (n > 0) handler.InsertSheets(0, 0, n, nullptr);
  for (std::int32_t i = 0; i < n; ++i) {
    handler.SetSheetName(2, i, wideNames[static_cast<std::size_t>(i)], nullptr);
  }

  loaded.count = n;
  loaded.bounds.assign(static_cast<std::size_t>(n), SheetBounds{});
  SheetTotals totals;
  CLoadRecalculation recalculation(handler);
  for (std::int32_t i = 0; i < n; ++i) {
    const std::string& name = names[static_cast<std::size_t>(i)];
    SheetBounds& b = loaded.bounds[static_cast<std::size_t>(i)];
    ReadSheetCells(sheets[name]["cells"], i, handler, b, log);
    recalculation.SheetQueued(i);
    // Its cells are queued: the sheet's input goes now, while the worker is busy with them.
    parsed["sheets"][name] = Json::Value();
    totals.Add(b);
  }
  log.Write(totals.Summary(n));
  loaded.wanted = WantedSheets(root);
}

// Holds the work threads back from compiling formulas until the sheet names are in the engine:
// compiled before, every reference to another sheet would miss and be compiled again when the
// formula is applied. Opened once, to compile or (the load having stopped) not to.
class CSheetNamesGate {
 public:
  void Open(bool compile) {
    {
      std::lock_guard lock(mutex_);
      if (open_) return;
      open_ = true;
      compile_ = compile;
    }
    opened_.notify_all();
  }
  // Blocks until opened; true when the formulas are to be compiled.
  bool Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
    return compile_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  bool compile_ = false;
};

// The document in the plain form: each sheet's value is read and its cells prepared on work
// threads (formulas compiled through the handler's PrepareFormula once the sheet names are
// applied), and the main thread hands the sheets to the engine in name order as they become
// ready, so the engine starts on the first sheet while later ones are still being read.
//
// The result equals LoadParsedSheets' on the whole document, also when the document turns out
// not to parse after the first sheets went to the engine: false is returned and nothing is
// logged (lines are held until every sheet has been read), and an error raised on the way (a
// conversion error, an engine exception) is raised only once the rest is known to parse.
bool LoadPlainSheets(const PlainSheetsDocument& document, IDataHandler& handler, LogWriter& log,
                     LoadedSheets& loaded) {
  const std::vector<PlainSheet>& sheets = document.sheets;
  struct ReadSheet {
    bool parsed = false;
    PreparedSheet prepared;
  };
  const std::size_t threads = WorkThreadCount(sheets.size(), 2);  // main thread, engine worker
  CSheetNamesGate namesApplied;
  COrderedWork<ReadSheet> reading(
      sheets.size(), threads, threads * kReadAheadPerThread,
      [&sheets, &handler, &namesApplied](std::size_t i) {
        ReadSheet read;
        if (std::optional<PreparedSheet> fast = PrepareSheetCellsFromText(sheets[i].value)) {
          read.prepared = std::move(*fast);
        } else {
          Json::Value value;
          if (!ParseJsonValueSpan(sheets[i].value, value)) return read;
          read.prepared = PrepareSheetCells(std::as_const(value)["cells"]);
        }
        read.parsed = true;
        if (namesApplied.Wait()) {
          PrepareSheetFormulas(handler, read.prepared, static_cast<std::int32_t>(i));
        }
        return read;
      });
  // Declared after the work threads, so that on every way out they are let go before they are
  // joined.
  struct StopCompilingOnExit {
    CSheetNamesGate& gate;
    ~StopCompilingOnExit() { gate.Open(false); }
  } stopCompiling{namesApplied};

  Json::Value root;
  if (!ParseJsonText(document.skeleton, root)) return false;

  const auto n = static_cast<std::int32_t>(sheets.size());
  loaded.count = n;
  loaded.bounds.assign(sheets.size(), SheetBounds{});
  std::vector<std::string> lines;
  std::exception_ptr failure;
  try {
    std::vector<std::string_view> names;
    names.reserve(sheets.size());
    for (const PlainSheet& sheet : sheets) names.push_back(sheet.name);
    const std::vector<std::u16string> wideNames = EngineSheetNames(names);
    if (n > 0) handler.InsertSheets(0, 0, n, nullptr);
    for (std::int32_t i = 0; i < n; ++i) {
      handler.SetSheetName(2, i, wideNames[static_cast<std::size_t>(i)], nullptr);
    }
    handler.WaitForQueuedChanges();
    namesApplied.Open(true);
  } catch (...) {
    failure = std::current_exception();
  }
  namesApplied.Open(false);  // after a failure: nothing more goes to the engine
  SheetTotals totals;
  CLoadRecalculation recalculation(handler);
  // Sheets queued since the last point, and those between the point before it and that point.
  // Kept until the engine has applied them, so that their compiled formulas (which the queued
  // changes share) are freed here rather than by the engine's worker, whose time is the load's
  // critical path.
  std::vector<ReadSheet> queued;
  std::vector<ReadSheet> beforePoint;
  RefPtr<data_handler::IRecalculationPoint> point;
  // Sheets the engine has applied, freed once the next sheet is queued: the engine works on
  // that one meanwhile instead of waiting for this thread to free them.
  std::vector<ReadSheet> applied;
  for (std::int32_t i = 0; i < n; ++i) {
    ReadSheet& read = queued.emplace_back(reading.Take(static_cast<std::size_t>(i)));
    if (!read.parsed) return false;
    if (failure) {
      queued.clear();
      continue;  // only finding out whether the rest parses
    }
    try {
      SheetBounds& b = loaded.bounds[static_cast<std::size_t>(i)];
      std::string line = ApplyPreparedSheet(handler, read.prepared, i, b);
      applied.clear();
      // With its formulas compiled ahead, this thread queues far faster than the engine
      // applies: at each recalculation point it waits for the one before, so that the changes
      // waiting for the engine (and what they hold) stay a few sheets' worth rather than the
      // whole input, while the engine computes at one point this thread queues up to the next.
      if (CLoadRecalculation::PointFollows(i)) {
        RefPtr<data_handler::IRecalculationPoint> next = recalculation.SheetQueued(i);
        handler.WaitForRecalculationPoint(point.get());
        applied = std::move(beforePoint);
        beforePoint = std::move(queued);
        queued.clear();
        point = std::move(next);
      }
      if (!line.empty()) lines.push_back(std::move(line));
      totals.Add(b);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (const std::string& line : lines) log.Write(line);
  if (failure) std::rethrow_exception(failure);
  log.Write(totals.Summary(n));
  loaded.wanted = WantedSheets(root);
  return true;
}

std::string SheetOutput(IDataHandler& handler, std::int32_t sheet, const SheetBounds& bounds) {
  std::string text("{\"cells\":");
  WriteSheetCells(handler, sheet, bounds, text);
  text.push_back('}');
  return text;
}

// Writes the output document under the consistency guard; the sheets' texts are written on work
// threads. Each part of the document goes to `output` as soon as it is ready, in order.
void WriteOutput(IDataHandler& handler, const LoadedSheets& loaded,
                 const std::function<void(std::string_view)>& output) {
  RefPtr<IConsistentAccessGuard> guard = handler.GetConsistentAccessGuard();
  // Output members by name, in the JSON writer's order (ascending bytes), each with its sheet. A
  // name asked for twice is written once (its sheet is the same both times).
  std::map<std::string, std::int32_t> members;
  if (!loaded.wanted.empty()) {
    // Names that differ only in bytes that are no valid UTF-8 are written as the same key (and
    // name the same sheet): the first of them stands for all.
    std::set<std::string> keys;
    for (const std::string& name : loaded.wanted) {
      std::int32_t index = -1;
      handler.GetSheetIndex(0, ToWide(name), &index);
      if (index < 0 || index >= loaded.count) continue;
      std::string key;
      AppendJsonString(key, name);
      if (!keys.insert(std::move(key)).second && !members.contains(name)) continue;
      members[name] = index;
    }
  } else {
    for (std::int32_t i = 0; i < loaded.count; ++i) {
      std::u16string name;
      handler.GetSheetName(0, i, &name);
      members[ToUtf8(name)] = i;
    }
  }
  std::vector<std::int32_t> order;
  order.reserve(members.size());
  for (const auto& [name, index] : members) order.push_back(index);

  {
    COrderedWork<std::string> writing(
        order.size(), WorkThreadCount(order.size(), 0), order.size(), [&](std::size_t k) {
          const std::int32_t sheet = order[k];
          return SheetOutput(handler, sheet, loaded.bounds[static_cast<std::size_t>(sheet)]);
        });
    std::string head("{");
    std::size_t k = 0;
    for (const auto& [name, index] : members) {
      if (k > 0) head.push_back(',');
      AppendJsonString(head, name);
      head.push_back(':');
      const std::string text = writing.Take(k++);
      output(head);
      output(text);
      head.clear();
    }
    head += "}\n";
    output(head);
  }  // the work threads are gone before the guard is released
  guard.reset();
}

// WriteOutput into one string.
void WriteOutput(IDataHandler& handler, const LoadedSheets& loaded, std::string& body) {
  body.clear();
  std::vector<std::string> parts;
  std::size_t size = 0;
  WriteOutput(handler, loaded, [&](std::string_view part) {
    size += part.size();
    parts.emplace_back(part);
  });
  body.reserve(size);
  for (std::string& part : parts) {
    body += part;
    std::string().swap(part);
  }
}

}  // namespace

InputTooLarge::InputTooLarge(std::size_t maxBytes)
    : std::runtime_error(fmt::format("the input is larger than {} bytes", maxBytes)),
      maxBytes_(maxBytes) {}

std::string ReadWholeStream(std::istream& input, std::size_t maxBytes) {
  std::string text;
  std::streambuf* buffer = input.rdbuf();
  if (buffer == nullptr) return text;
  // One read of the known size where the stream can tell it; then whatever is left.
  const std::streampos here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  const std::streampos end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
  if (here != std::streampos(-1) && end != std::streampos(-1) &&
      buffer->pubseekpos(here, std::ios::in) == here && end > here) {
    const auto size = static_cast<std::size_t>(end - here);
    if (size > maxBytes) throw InputTooLarge(maxBytes);
    text.resize_and_overwrite(size, [buffer](char* data, std::size_t n) {
      return static_cast<std::size_t>(buffer->sgetn(data, static_cast<std::streamsize>(n)));
    });
  }
  char chunk[1 << 16];
  for (;;) {
    const std::streamsize n = buffer->sgetn(chunk, sizeof(chunk));
    if (n <= 0) break;
    if (static_cast<std::size_t>(n) > maxBytes - text.size()) throw InputTooLarge(maxBytes);
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

bool ParseInput(std::istream& input, Json::Value& root, std::size_t maxBytes) {
  return ParseJsonText(ReadWholeStream(input, maxBytes), root);
}

bool HandleRequest(const ComputeRequest& request, ComputeResponse& response,
                   const ComputeEnvironment& env) {
  if (request.command == ComputeSingleSheetCommand) {
    return ComputeSingleSheet(request, response.body, env);
  }
  return ComputeSheets(request, response.body, env);
}

bool ComputeSheets(const ComputeRequest& request, std::string& body,
                   const ComputeEnvironment& env) {
  Engine engine(env);
  IDataHandler& handler = *engine.handler;
  if (request.input == nullptr) return false;
  std::string text = ReadWholeStream(*request.input, env.maxInputBytes);
  LoadedSheets loaded;
  if (const std::optional<PlainSheetsDocument> plain = FindPlainSheets(text)) {
    if (!LoadPlainSheets(*plain, handler, *env.log, loaded)) return false;
  } else {
    Json::Value parsed;
    const bool parses = ParseJsonText(text, parsed);
    std::string().swap(text);
    if (!parses) return false;
    LoadParsedSheets(parsed, handler, *env.log, loaded);
  }
  std::string().swap(text);
  if (request.output) {
    body.clear();
    WriteOutput(handler, loaded, request.output);
  } else {
    WriteOutput(handler, loaded, body);
  }
  return true;
}

bool ComputeSingleSheet(const ComputeRequest& request, std::string& body,
                        const ComputeEnvironment& env) {
  Engine engine(env);
  IDataHandler& handler = *engine.handler;
  Json::Value parsed;
  if (request.input == nullptr || !ParseInput(*request.input, parsed, env.maxInputBytes)) {
    return false;
  }
  const Json::Value& root = parsed;
  SheetBounds bounds;
  {
    CLoadRecalculation recalculation(handler);
    ReadSheetCells(root["cells"], 0, handler, bounds, *env.log);
  }
  parsed = Json::Value();
  RefPtr<IConsistentAccessGuard> guard = handler.GetConsistentAccessGuard();
  body.assign("{\"cells\":");
  WriteSheetCells(handler, 0, bounds, body);
  body += "}\n";
  guard.reset();
  return true;
}

void ReadSheetCells(const Json::Value& cells, std::int32_t sheet, IDataHandler& handler,
                    SheetBounds& bounds, LogWriter& log) {
  const std::string line = ApplyPreparedSheet(handler, PrepareSheetCells(cells), sheet, bounds);
  if (!line.empty()) log.Write(line);
}

void SetCellFromText(IDataHandler& handler, const std::string& text, const CellAddress& address) {
  PreparedCell cell = PrepareCellText(text);
  cell.column = address.column;
  cell.row = address.row;
  ApplyPreparedCell(handler, cell, address.sheet);
}

void WriteSheetCells(IDataHandler& handler, std::int32_t sheet, const SheetBounds& bounds,
                     std::string& out) {
  out.push_back('[');
  bool first = true;
  CellOutput cell;
  std::string utf8;
  for (std::int32_t row = 0; row <= bounds.highestRow; ++row) {
    for (std::int32_t column = 0; column <= bounds.highestColumn; ++column) {
      const CellAddress address{sheet, column, row};
      handler.ReadCellOutput(0, address, cell);
      if (cell.empty && !cell.hasFormula) continue;

      // Members in the writer's key order: "col", "f", "row", "val".
      if (!first) out.push_back(',');
      first = false;
      out += "{\"col\":";
      AppendJsonInteger(out, column);
      if (cell.hasFormulaText) {
        out += ",\"f\":";
        AssignUtf8(utf8, cell.formula);
        AppendJsonString(out, utf8);
      }
      out += ",\"row\":";
      AppendJsonInteger(out, row);
      switch (cell.value) {
        case CellOutput::Value::None:
          break;
        case CellOutput::Value::Text:
          out += ",\"val\":";
          AssignUtf8(utf8, cell.text);
          AppendJsonString(out, utf8);
          break;
        case CellOutput::Value::Integer:
          out += ",\"val\":";
          AppendJsonInteger(out, cell.integer);
          break;
        case CellOutput::Value::Number:
          out += ",\"val\":";
          if (std::isfinite(cell.number)) {
            AppendJsonReal(out, cell.number);
          } else {
            AppendJsonString(out, kNonFiniteText);
          }
          break;
      }
      out.push_back('}');
    }
  }
  out.push_back(']');
}

}  // namespace sheet::app
