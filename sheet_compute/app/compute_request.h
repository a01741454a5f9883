// The compute request of sheet_compute: reads the input JSON, loads its cells into an engine
// through IDataHandler, waits for every formula, and builds the output JSON.
//
// The request runs on the main thread and makes every write to the engine there. It uses work
// threads of its own for pure steps: reading the sheets' JSON values and preparing their cells
// (while the engine already computes the sheets handed to it), and writing the sheets' output
// texts while the main thread holds the consistency guard (reads with flags 0, which the data
// handler serves from any thread while the guard keeps the engine still).
//
// JSON conversion errors (Json::LogicError), refused input (InputRefused), input over the size
// limit (InputTooLarge) and engine exceptions (XOVM) are not caught here: they end the request,
// and the engine is torn down on the way out.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/log_line.h"
#include "app/sheet_cells.h"
#include "base/cell_address.h"
#include "base/heap.h"
#include "data_handler/data_handler_interface.h"

namespace sheet::app {

using base::CellAddress;
using base::ISpreadsheetHeap;
using data_handler::IDataHandler;

inline constexpr std::int32_t ComputeSingleSheetCommand = 5;
inline constexpr std::int32_t ComputeSheetsCommand = 6;

struct ComputeRequest {
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string id = "1";
  std::int32_t command = ComputeSheetsCommand;
  std::istream* input = nullptr;
  std::string second;
  // When set, the compute-sheets command hands the output JSON here in parts, in order, as the
  // sheets' texts become ready (so that writing it out overlaps making it), and leaves the
  // response's body empty. Called on the main thread.
  std::function<void(std::string_view)> output;
};

struct ComputeResponse {
  std::string body;  // the output JSON, UTF-8
  std::string second;
  std::int32_t status = 200;
  std::int32_t reserved = 0;
};

// Destroys the data handler through its deleting destructor, whatever its count.
struct DataHandlerDeleter {
  void operator()(IDataHandler* handler) const { delete handler; }
};
using DataHandlerOwner = std::unique_ptr<IDataHandler, DataHandlerDeleter>;

// Assembles an engine over the two heaps (which outlive it) and returns its data handler, with
// its worker running.
using EngineFactory = std::function<DataHandlerOwner(ISpreadsheetHeap& a, ISpreadsheetHeap& b)>;

// The most input bytes a request reads: 256 MiB. The largest workbooks of the benchmarks, 400
// sheets that fill the whole sheet area (mostly with formulas), take about 47 MB and 370 MB of
// memory to compute; the limit leaves more than five times that, about 2 GB of memory at the
// engine's rate. It stops an endless input (a device such as /dev/zero, a file that keeps
// growing) long before it exhausts memory.
inline constexpr std::size_t kMaxInputBytes = std::size_t{256} << 20;

struct ComputeEnvironment {
  EngineFactory createEngine;
  LogWriter* log = nullptr;
  std::size_t maxInputBytes = kMaxInputBytes;
};

// Input that parses but cannot be loaded without losing data (the message says why).
class InputRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Input longer than the request reads; nothing of it has been loaded.
class InputTooLarge : public std::runtime_error {
 public:
  explicit InputTooLarge(std::size_t maxBytes);
  std::size_t MaxBytes() const { return maxBytes_; }

 private:
  std::size_t maxBytes_;
};

// Runs ComputeSingleSheet for command 5, ComputeSheets otherwise; false when the input does not
// parse (the response body then stays empty).
bool HandleRequest(const ComputeRequest& request, ComputeResponse& response,
                   const ComputeEnvironment& env);

// Each returns false when the input does not parse (the body then stays empty).
bool ComputeSheets(const ComputeRequest& request, std::string& body, const ComputeEnvironment& env);
bool ComputeSingleSheet(const ComputeRequest& request, std::string& body,
                        const ComputeEnvironment& env);

// Parses the whole stream with comments allowed and any root value; false when it does not
// parse (nesting deeper than 1000 levels included). A UTF-8 byte-order mark is skipped.
// Throws InputTooLarge when the stream holds more than maxBytes.
bool ParseInput(std::istream& input, Json::Value& root, std::size_t maxBytes = kMaxInputBytes);
// Everything left in the stream's buffer, whatever the stream's state. Throws InputTooLarge as
// soon as that is known to be more than maxBytes (before reading, when the stream can tell its
// size).
std::string ReadWholeStream(std::istream& input, std::size_t maxBytes = kMaxInputBytes);

void ReadSheetCells(const Json::Value& cells, std::int32_t sheet, IDataHandler& handler,
                    SheetBounds& bounds, LogWriter& log);
void SetCellFromText(IDataHandler& handler, const std::string& text, const CellAddress& address);
// Appends the JSON array of the sheet's "cells" member to `out`: every occupied address of the
// rectangle up to the bounds, by row, then column. Reads with flags 0 only, so it may run on any
// thread while the caller's thread holds the consistency guard.
void WriteSheetCells(IDataHandler& handler, std::int32_t sheet, const SheetBounds& bounds,
                     std::string& out);

}  // namespace sheet::app
