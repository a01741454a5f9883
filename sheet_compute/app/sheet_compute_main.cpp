/*
 * Runs one computation from an input file to an output file and turns its outcome into an exit
 * code. HandleRequest reads the input stream and may pass output on in parts while it works; the
 * response body is appended last. Only the Commit at the end replaces the target, so the earlier
 * returns leave an existing output as it was.
 */
#include "app/sheet_compute_main.h"

#include <json/value.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/output_file.h"
#include "base/xovm.h"

namespace sheet::app {

using base::XOVM;

int RunSheetCompute(int argc, const char* const* argv, const ComputeEnvironment& env,
                    std::ostream& err) {
  // argv[0] is the program's name, so two file names make three arguments.
  if (argc < 3) return kExitMissingArguments;

  // A folder opens as a file but reads nothing (and its size reads as nonsense).
  std::error_code ignored;
  // With an error code passed in, a path that cannot be looked up does not throw; it answers false
  // and fails at the open below.
  if (std::filesystem::is_directory(argv[1], ignored)) {
    err << "sheet_compute: cannot read the input file " << argv[1] << ": " << std::strerror(EISDIR)
        << '\n';
    return kExitInputUnreadable;
  }
  std::ifstream input(argv[1], std::ios::in | std::ios::binary);
  if (!input.is_open()) {
    err << "sheet_compute: cannot open the input file " << argv[1] << ": " << std::strerror(errno)
        << '\n';
    return kExitInputUnreadable;
  }
  // The output goes out as it is made; it replaces the target only once it is whole.
  COutputFile output(argv[2]);
  ComputeRequest request;
  request.command = ComputeSheetsCommand;
  // The request only borrows the stream, and the callback below the output file, so both must
  // outlive HandleRequest.
  request.input = &input;
  request.output = [&output](std::string_view part) { output.Append(part); };
  ComputeResponse response;
  bool parsed = false;
  // The first matching handler wins, so the one for std::exception must stay below the more
  // specific ones, or their exit codes would be lost.
  try {
    parsed = HandleRequest(request, response, env);
  } catch (const InputTooLarge& e) {
    err << "sheet_compute: cannot read the input file " << argv[1] << ": it is larger than "
        << e.MaxBytes() << " bytes, the most the calculator reads\n";
    return kExitInputUnreadable;
  } catch (const std::ios_base::failure& e) {
    // Only the input stream reads from a file here (a folder, a device that fails).
    err << "sheet_compute: cannot read the input file " << argv[1] << ": " << e.what() << '\n';
    return kExitInputUnreadable;
  } catch (const Json::Exception& e) {
    err << "sheet_compute: the input cannot be used: " << e.what() << '\n';
    return kExitInputTypeError;
  } catch (const InputRefused& e) {
    err << "sheet_compute: the input cannot be used: " << e.what() << '\n';
    return kExitInputTypeError;
  } catch (const XOVM& e) {
    err << "sheet_compute: engine failure: " << e.what() << '\n';
    return kExitEngineFailure;
  } catch (const std::exception& e) {
    err << "sheet_compute: failure: " << e.what() << '\n';
    return kExitEngineFailure;
  } catch (...) {
    err << "sheet_compute: failure of an unknown kind\n";
    return kExitEngineFailure;
  }
  request.pairs.clear();
  if (!parsed) {
    err << "sheet_compute: the input file " << argv[1] << " is not a JSON document\n";
    return kExitInputNotJson;
  }

  std::string error;
  output.Append(response.body);
  if (!output.Commit(error)) {
    err << "sheet_compute: cannot write the output file " << argv[2] << ": " << error << '\n';
    return kExitOutputUnwritable;
  }
  // A finished run exits with the status that HandleRequest set.
  return response.status;
}

}  // namespace sheet::app
