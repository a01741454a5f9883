// The log sink of the bridge's fuzz targets: records are dropped, unless
// FUZZ_LOG is set in the environment, then they go to standard error (to see
// how far a corpus entry gets when it is run alone).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "util/log.h"

namespace fuzz_bridge {

class StderrSink final : public tavo::log::Sink {
 public:
  void write(const tavo::log::Record& record) override {
    std::fprintf(stderr, "%s %s\n", std::string(tavo::log::level_name(record.level)).c_str(),
                 record.message.c_str());
  }
};

inline void install_log_sink() {
  const char* wanted = std::getenv("FUZZ_LOG");
  tavo::log::set_sink(wanted && *wanted ? std::make_shared<StderrSink>() : nullptr);
}

}  // namespace fuzz_bridge
