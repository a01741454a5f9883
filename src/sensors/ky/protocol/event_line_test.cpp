/*
 * Feeds whole lines to the event parser and compares the value or the fault, covering each event
 * and each fault at least once.
 */
#include "sensors/ky/protocol/event_line.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tavo::sensors::ky::wire {
namespace {

using Parsed = std::expected<KyEvent, EventLineFault>;

TEST(EventLine, ReadsTheThreeEventsAndNamesWhatIsWrong) {
  // A carriage return stays attached to the argument: it makes a start unrecognised, but leaves an
  // ADC failure standing without its position. In "4,7,9\r\n" it sticks to the ignored third
  // argument, so index 7 is still read. Channel 256 fails because the channel is eight bits wide.
  const struct {
    std::string_view line;
    Parsed expected;
  } cases[] = {
      {"&tInStart 1100500\n", SamplerStart{1100500}},
      {"&tInStart 5 trailing\n", SamplerStart{5}},
      {"&tInStart 5\r\n", std::unexpected(EventLineFault::Unrecognised)},
      {"&tInStart,5\n", std::unexpected(EventLineFault::Unrecognised)},
      {"&tInStart\n", std::unexpected(EventLineFault::Unrecognised)},
      {"&tADCReadFailure 42\n", AdcReadFailure{42}},
      {"&tADCReadFailure 5\r\n", AdcReadFailure{std::nullopt}},
      {"&uunderflow 3,120\n", OutputUnderflow{3, 120}},
      {"&uunderflow ch3,120\n", OutputUnderflow{3, 120}},
      {"&uunderflow 4,7,9\r\n", OutputUnderflow{4, 7}},
      {"&uunderflow 4,7\t\n", OutputUnderflow{4, 7}},
      {"&uunderflow 3\n", std::unexpected(EventLineFault::UnderflowFormat)},
      {"&uunderflow x,120\n", std::unexpected(EventLineFault::UnderflowChannel)},
      {"&uunderflow 256,120\n", std::unexpected(EventLineFault::UnderflowChannel)},
      {"&uunderflow 3,x\n", std::unexpected(EventLineFault::UnderflowIndex)},
      {"&tWhatever 1\n", std::unexpected(EventLineFault::Unrecognised)},
      {"", std::unexpected(EventLineFault::Unrecognised)},
  };
  for (const auto& c : cases) {
    // Adds the input line to a failure message, since all cases share one assertion.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_event_line(c.line), c.expected);
  }
}

}  // namespace
}  // namespace tavo::sensors::ky::wire
