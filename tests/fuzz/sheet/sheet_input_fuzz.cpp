// Fuzz target: the bytes of `sheet_compute IN OUT`'s input file, read and computed as the program
// does (the compute-sheets request over the whole engine, without the file system).
//
// Beside "no crash, no sanitizer report" it checks what the reader promises:
// - the plain-form reader (sheets located by one scan, each read on its own) gives exactly the
//   document that reading the whole text gives, and parses exactly when it parses;
// - a request either fails as the program reports it (not JSON, refused input, a conversion
//   error, an engine failure) or answers a body that is itself one JSON document.
#include <json/reader.h>
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "app/compute_request.h"
#include "app/plain_input.h"
#include "base/xovm.h"
#include "data_handler/engine_assembly.h"
#include "fuzz_driver.h"

namespace {

using sheet::app::ComputeEnvironment;
using sheet::app::ComputeRequest;
using sheet::app::ComputeResponse;
using sheet::app::DataHandlerOwner;
using sheet::app::LogWriter;

void CheckPlainFormAgreesWithWholeReader(std::string_view text) {
  Json::Value whole;
  const bool wholeParses = sheet::app::ParseJsonText(text, whole);
  const std::optional<sheet::app::PlainSheetsDocument> plain = sheet::app::FindPlainSheets(text);
  if (!plain) return;

  Json::Value assembled;
  bool plainParses = sheet::app::ParseJsonText(plain->skeleton, assembled);
  for (const sheet::app::PlainSheet& sheet : plain->sheets) {
    Json::Value value;
    if (!sheet::app::ParseJsonValueSpan(sheet.value, value)) {
      plainParses = false;
      break;
    }
    if (plainParses) assembled["sheets"][std::string(sheet.name)] = std::move(value);
  }
  FUZZ_CHECK(plainParses == wholeParses, "the plain form parses: %d, the whole text: %d",
             plainParses, wholeParses);
  FUZZ_CHECK(!plainParses || assembled == whole, "the plain form reads another document");
}

// The body must read back as one JSON document with nothing after it.
void CheckBodyIsJson(const std::string& body) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["stackLimit"] = 2000;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  const bool parses = reader->parse(body.data(), body.data() + body.size(), &value, &errors);
  FUZZ_CHECK(parses && value.isObject(), "the output is not a JSON object: %s", errors.c_str());
}

void RunRequest(const std::string& text) {
  std::ostringstream logged;
  LogWriter log(logged);
  const ComputeEnvironment env{
      [&log](sheet::base::ISpreadsheetHeap& a, sheet::base::ISpreadsheetHeap& b) {
        sheet::data_handler::EngineOptions options;
        options.log = [&log](std::string_view message) { log.Write(message); };
        return DataHandlerOwner(sheet::data_handler::CreateSheetEngine(a, b, options).detach());
      },
      &log};
  std::istringstream input(text);
  ComputeRequest request;
  request.command = sheet::app::ComputeSheetsCommand;
  request.input = &input;
  ComputeResponse response;
  // The failures the program turns into its exit codes 2 and 3 with a message; anything else
  // escaping (std::out_of_range, std::bad_alloc...) is a fault and ends the run.
  try {
    if (sheet::app::HandleRequest(request, response, env)) CheckBodyIsJson(response.body);
  } catch (const Json::Exception&) {
  } catch (const sheet::app::InputRefused&) {
  } catch (const sheet::base::XOVM&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckPlainFormAgreesWithWholeReader(text);
  RunRequest(text);
  return 0;
}
