// What `tavo_core_sim` takes from its environment: the scenario named by
// TAVO_SIM_SCENARIO (none: no devices, built-in settings) and the transcript
// file named by TAVO_SIM_TRANSCRIPT (none: no transcript).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shared/tavo_settings.h"
#include "sim/core_sim/simulated_bus.h"
#include "util/clock.h"

namespace sim::core_sim {

struct SimSetup {
  std::shared_ptr<SimulatedBus> bus;
  tavo::shared::TavoSettings settings;
};

inline constexpr const char* kScenarioVariable = "TAVO_SIM_SCENARIO";
inline constexpr const char* kTranscriptVariable = "TAVO_SIM_TRANSCRIPT";

// The simulated bus of the scenario with its transcript, times counting from
// `start` on `clock`; a message for standard error when the scenario cannot be
// read or is wrong, or the transcript cannot be opened.
std::expected<SimSetup, std::string> setup_from_environment(tavo::util::Clock& clock,
                                                            tavo::util::Clock::TimePoint start);

}  // namespace sim::core_sim
