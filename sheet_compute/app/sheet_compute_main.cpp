#include "app/sheet_compute_main.h"

#include <json/value.h>

#include <fstream>

#include "base/xovm.h"

namespace sheet::app {

using base::XOVM;

int RunSheetCompute(int argc, const char* const* argv, const ComputeEnvironment& env,
                    std::ostream& err) {
  if (argc < 3) return kExitMissingArguments;

  std::ifstream input(argv[1], std::ios::in | std::ios::binary);
  ComputeRequest request;
  request.command = ComputeSheetsCommand;
  request.input = &input;
  ComputeResponse response;
  try {
    HandleRequest(request, response, env);
  } catch (const Json::Exception& e) {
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

  std::ofstream output(argv[2], std::ios::out | std::ios::binary | std::ios::trunc);
  output.write(response.body.data(), static_cast<std::streamsize>(response.body.size()));
  output.close();
  if (!output) err << "sheet_compute: could not write " << argv[2] << '\n';
  return response.status;
}

}  // namespace sheet::app
