/*
 * Turns two environment variables into a bus and its settings; the scenario is read first, so a
 * faulty one ends the setup before a transcript is opened.
 */
#include "sim/core_sim/sim_environment.h"

#include <cstdlib>

namespace sim::core_sim {

namespace {

// A variable set to an empty text counts as unset.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::expected<SimSetup, std::string> setup_from_environment(tavo::util::Clock& clock,
                                                            tavo::util::Clock::TimePoint start) {
  Scenario scenario;
  if (const auto path = variable(kScenarioVariable)) {
    auto read = read_scenario(*path);
    if (!read) return std::unexpected(read.error());
    scenario = std::move(*read);
  }
  std::shared_ptr<Transcript> transcript;
  if (const auto path = variable(kTranscriptVariable)) {
    auto opened = Transcript::open(*path, start);
    if (!opened) return std::unexpected(opened.error());
    transcript = std::move(*opened);
  }
  // Copied first because the braced list below moves the scenario away before its second element
  // is evaluated.
  const auto settings = scenario.settings;
  return SimSetup{std::make_shared<SimulatedBus>(std::move(scenario), clock, start, transcript),
                  settings};
}

}  // namespace sim::core_sim
