/*
 * Runs the line exchange against a simulated sensor and a clock that the tests control, so waits
 * take no real time and durations can be compared exactly. Most tests script the sensor's replies,
 * delays or injected data, call one exchange function, and then check the result together with the
 * queues and the log. Replacing the transport with a scripted one gives control over single reads
 * and their errors. The expected log texts are part of the checks, so a changed message breaks
 * them.
 */
#include "sensors/ky/driver/device_comms.h"

#include <gtest/gtest.h>

#include "sim/fake_transport.h"
#include "sim/ky_frames.h"
#include "sim/ky_harness.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {
namespace {

using namespace std::chrono_literals;
using protocol::KySensorError;
using sim::KySensorSim;
using Fault = KySensorSim::ReplyFault;

// Builds the error that command returns, with the full reply text including its newline, so the
// cases can compare whole errors.
BridgeError invalid_command(std::string_view text) {
  return KySensorError::CommandResponse(fmt::format("Invalid command response: {}", text));
}
BridgeError invalid_inquiry(std::string_view text) {
  return KySensorError::InquiryResponse(fmt::format("Invalid inquiry response: {}", text));
}
// Written as a literal instead of using kResponseTimeout, so a change of that constant makes these
// tests fail.
BridgeError read_timeout() { return BridgeError::SensorReadTimeout(1200ms); }

// Copies the display texts and leaves the queue as it was, so a test can look at it repeatedly.
std::vector<std::string> data_texts(const KySensor& sensor) {
  std::vector<std::string> out;
  for (const auto& line : sensor.data_lines) out.push_back(line.display());
  return out;
}

TEST(DeviceCommsTest, AnInquiryReturnsItsAnswerAfterTheNextPoll) {
  sim::KyHarness h;
  const auto start = h.clock.now();
  EXPECT_EQ(device_comms::inquire(h.sensor, "?dev/version\n"), "1.4.400");
  // The answer is not there at the read right after the write, but at the next poll.
  EXPECT_EQ(h.clock.sleeps(), std::vector<util::Clock::Duration>{2ms});
  EXPECT_EQ(h.clock.now() - start, 2ms);
  EXPECT_EQ(h.device->received_lines(), std::vector<std::string>{"?dev/version\n"});
}

// The match is exact: "<OK\r\n" fails although it looks like success, and "<OK \n" gives an empty
// text, not nullopt. Replies of another class fail however they read.
TEST(DeviceCommsTest, CommandReplies) {
  const struct {
    std::string reply;
    std::expected<std::optional<std::string>, BridgeError> expected;
  } cases[] = {
      {"<OK\n", std::nullopt},
      {"<OK 150000\n", "150000"},
      {"<OK \n", ""},
      {"<OK a b\n", "a b"},
      {"<OK\r\n", std::unexpected(invalid_command("<OK\r\n"))},
      {"<OKAY\n", std::unexpected(invalid_command("<OKAY\n"))},
      {"<ERR\n", std::unexpected(invalid_command("<ERR\n"))},
      {"=1\n", std::unexpected(invalid_command("=1\n"))},
      {"^failed\n", std::unexpected(invalid_command("^failed\n"))},
      {"Serial overrun error\n", std::unexpected(invalid_command("Serial overrun error\n"))},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    sim::KyHarness h;
    // The reply is tied to this command line, newline included, and the harness is new for each
    // case, so nothing queued carries over.
    h.device->set_reply(">in/sampler/prepare\n", {c.reply});
    EXPECT_EQ(device_comms::command(h.sensor, ">in/sampler/prepare\n"), c.expected) << c.reply;
  }
}

// Exactly one character is cut from the end. A '\r' before the newline therefore stays in the
// answer, and a two-byte character before it stays whole.
TEST(DeviceCommsTest, InquiryReplies) {
  const struct {
    std::string reply;
    std::expected<std::string, BridgeError> expected;
  } cases[] = {
      {"=1.4.400\n", "1.4.400"},
      {"=\n", ""},
      {"=1.4\r\n", "1.4\r"},
      {"=caf\xc3\xa9\n", "caf\xc3\xa9"},
      {"<OK\n", std::unexpected(invalid_inquiry("<OK\n"))},
      {"*OK\n", std::unexpected(invalid_inquiry("*OK\n"))},
      {"^no such value\n", std::unexpected(invalid_inquiry("^no such value\n"))},
      {"Serial overrun error\n", std::unexpected(invalid_inquiry("Serial overrun error\n"))},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    sim::KyHarness h;
    h.device->set_reply("?dev/version\n", {c.reply});
    EXPECT_EQ(device_comms::inquire(h.sensor, "?dev/version\n"), c.expected) << c.reply;
  }
}

TEST(DeviceCommsTest, AnUnansweredInquiryTakesThreeAttemptsOf1200Ms) {
  log::ScopedCapture capture;
  sim::KyHarness h;
  // One dropped reply for each attempt; with fewer, a later attempt would get its answer.
  h.device->fault_next_replies({Fault::Kind::Drop}, 3);
  const auto start = h.clock.now();
  EXPECT_EQ(device_comms::inquire(h.sensor, "?dev/serialnum\n"),
            std::unexpected(BridgeError(KySensorError::NoBytes())));
  // A retry sends the full line again; it does not just go on waiting.
  EXPECT_EQ(h.device->received_lines(), std::vector<std::string>(3, "?dev/serialnum\n"));
  // Each attempt polls every 2 ms until more than 1200 ms have passed.
  EXPECT_EQ(h.clock.now() - start, 3 * 1202ms);
  EXPECT_EQ(capture->messages(log::Level::Warn),
            (std::vector<std::string>{
                "For KY-WOK-00012, inquiry timed-out, retrying (attempts remaining: 2)",
                "For KY-WOK-00012, inquiry timed-out, retrying (attempts remaining: 1)",
                "For KY-WOK-00012, inquiry timed-out, retrying (attempts remaining: 0)"}));
  // transact logs an error per attempt, in addition to the warning that inquire adds.
  EXPECT_EQ(capture->messages(log::Level::Error),
            std::vector<std::string>(3,
                                     "Read response failed for KySensor (KY-WOK-00012) after "
                                     "1202 ms"));
}

TEST(DeviceCommsTest, AResponseCountsUntilTheFirstPollAfter1200Ms) {
  // Replies are ready 0.3 ms plus the extra delay after the write; polls run
  // every 2 ms, and the wait ends at the first poll more than 1200 ms in.
  const struct {
    // With the 0.3 ms added, the replies are ready at 1199.3, 1201.8 and 1202.3 ms. The polls at
    // 1200 and 1202 ms catch the first two; the third misses the last poll.
    util::Clock::Duration extra;
    bool answered;
  } cases[] = {{1199ms, true}, {1201ms + 500us, true}, {1202ms, false}};
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    sim::KyHarness h;
    h.device->fault_next_replies({Fault::Kind::Late, c.extra});
    const auto reply = device_comms::transact(h.sensor, ">in/sampler/stop\n");
    if (c.answered) {
      ASSERT_TRUE(reply) << reply.error().to_string();
      EXPECT_EQ(reply->kind, wire::KyResponseKind::CommandReply);
    } else {
      EXPECT_EQ(reply, std::unexpected(read_timeout()));
    }
  }
}

TEST(DeviceCommsTest, ALateResponseIsDiscardedBeforeTheNextWrite) {
  log::ScopedCapture capture;
  sim::KyHarness h;
  h.device->fault_next_replies({Fault::Kind::Late, 1500ms});
  // Gives up at 1202 ms, while the reply is still on its way.
  EXPECT_EQ(device_comms::transact(h.sensor, "?dev/version\n"), std::unexpected(read_timeout()));
  // Moves the clock to 1702 ms, past the moment the late reply becomes ready, so the next read
  // finds it.
  h.clock.advance(500ms);
  ASSERT_TRUE(device_comms::read_lines(h.sensor));  // the sensor thread's read phase
  ASSERT_EQ(h.sensor.responses.size(), 1u);
  // Without the clearing in transact this inquiry would return the old version text instead of the
  // serial number.
  EXPECT_EQ(device_comms::inquire(h.sensor, "?dev/serialnum\n"), "KY-WOK-00012");
  EXPECT_EQ(capture->messages(log::Level::Warn),
            std::vector<std::string>{
                "Clearing leftover response for KySensor (KY-WOK-00012) =1.4.400\n"});
}

TEST(DeviceCommsTest, DataLinesArrivingDuringAnExchangeStayQueuedInOrder) {
  sim::KyHarness h;
  // Two text lines are there from the start, the binary frame follows at 1 ms, and the reply is
  // ready at 3.3 ms. The exchange therefore ends at the 4 ms poll, with three data lines queued
  // and the one for 10 ms still to come.
  h.device->inject("+1,2\n&tInStart\n", h.clock.now());
  h.device->inject(sim::bin_frame(0, {5}), h.clock.now() + 1ms);
  h.device->fault_next_replies({Fault::Kind::Late, 3ms});
  h.device->inject("+3,4\n", h.clock.now() + 10ms);
  EXPECT_EQ(device_comms::inquire(h.sensor, "?dev/variant\n"), "1");
  EXPECT_EQ(data_texts(h.sensor),
            (std::vector<std::string>{"+1,2\n", "&tInStart\n", "[126, 1, 0, 0, 1, 0, 5, 0]"}));
  // Brings the clock to 14 ms, so a separate read picks up the last line and appends it behind the
  // others.
  h.clock.advance(10ms);
  ASSERT_TRUE(device_comms::read_lines(h.sensor));
  EXPECT_EQ(data_texts(h.sensor).back(), "+3,4\n");
}

TEST(DeviceCommsTest, RepliesCutIntoSmallReadsStillAnswer) {
  sim::KyHarness h;
  // The pieces must survive in the line reader between reads, because no single read holds the
  // whole reply.
  h.device->set_in_chunk_size(3);
  EXPECT_EQ(device_comms::inquire(h.sensor, "?dev/packtime\n"), "2024-03-05 10:20:30");
  EXPECT_EQ(h.clock.sleeps().size(), 7u);  // 21 bytes, 3 a poll
}

TEST(DeviceCommsTest, AReplyOfTheWrongClassFailsTheExchange) {
  log::ScopedCapture capture;
  sim::KyHarness h;
  // Two faults serve the two calls below, which also shows that inquire does not retry a wrong
  // reply: a retry would use up the fault meant for the command.
  h.device->fault_next_replies({Fault::Kind::WrongClass}, 2);
  EXPECT_EQ(device_comms::inquire(h.sensor, "?dev/version\n"),
            std::unexpected(invalid_inquiry("<1.4.400\n")));
  EXPECT_EQ(device_comms::command(h.sensor, ">in/sampler/stop\n"),
            std::unexpected(invalid_command("=OK\n")));
}

TEST(DeviceCommsTest, TransportFailures) {
  log::ScopedCapture capture;
  {
    // A write of nothing.
    sim::KyHarness h;
    // An empty line makes the transport report 0 bytes written, which fails before any read.
    EXPECT_EQ(device_comms::transact(h.sensor, ""),
              std::unexpected(BridgeError(KySensorError::NoBytes())));
  }
  {
    // An unplugged sensor: the write error comes back unchanged.
    sim::KyHarness h;
    // The sensor goes away before the write, so the error comes from there and no polling starts.
    h.device->unplug(h.clock.now());
    const auto reply = device_comms::transact(h.sensor, "?dev/type\n");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), BridgeError::Kind::UnknownOrOther);
    EXPECT_EQ(*reply.error().text(),
              "Write failed. KySensor (KY-WOK-00012). Err: The device is not connected.");
  }
  sim::KyHarness h;
  // From here on the reads are scripted one by one through `control`; the harness's own transport
  // is replaced.
  auto [transport, control] = sim::make_fake_transport(h.sensor.transport->sensor_id());
  h.sensor.transport = std::move(transport);
  // A read time-out of the transport is an empty read; other read errors end the exchange.
  control->push_read_error(BridgeError::SensorReadTimeout(50ms));
  control->push_read(sim::bytes_of("<OK\n"));
  // The first read takes the time-out and the next poll takes the reply, so the command succeeds
  // despite the error.
  EXPECT_EQ(device_comms::command(h.sensor, ">dev/restart\n"), std::nullopt);
  // Drops the messages so far, so the check below sees just those of the next failure.
  capture->clear();
  control->push_read_error(BridgeError::UnknownOrOther("gone"));
  // An error other than a time-out is not retried and comes back unchanged. It arrives at the read
  // right after the write, hence the 0 ms in the log.
  EXPECT_EQ(device_comms::inquire(h.sensor, "?dev/type\n"),
            std::unexpected(BridgeError::UnknownOrOther("gone")));
  EXPECT_EQ(
      capture->messages(log::Level::Error),
      std::vector<std::string>{"Read response failed for KySensor (KY-WOK-00012) after 0 ms"});
  // With no scripted read left, the call reports 0 bytes and not an error.
  EXPECT_EQ(device_comms::read_lines(h.sensor), 0u);
}

// The pairs show that the last stop line wins, whatever came before it, and that ordinary data
// lines do not change the answer. The "\r\n" case is true because the comparison takes the raw
// bytes.
TEST(DeviceCommsTest, ClearLeftoverDataTellsWhetherTheSamplerStoppedForAnotherReason) {
  const std::string hardware = "#Sampler stopped, Hardware error\n";
  const std::string other = "#Sampler stopped, Buffer overflow\n";
  const struct {
    std::vector<std::string> queued;
    bool expected;
  } cases[] = {
      {{}, false},
      {{"+1\n"}, false},
      {{hardware}, false},
      {{other}, true},
      {{other, hardware}, false},
      {{hardware, "+1\n", other}, true},
      {{"#Sampler stopped, Hardware error\r\n"}, true},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    sim::KyHarness h;
    // Everything is due at the current time, so the read that starts the clearing can find it
    // without any waiting.
    for (const auto& line : c.queued) h.device->inject(line, h.clock.now());
    EXPECT_EQ(device_comms::clear_leftover_data(h.sensor), c.expected) << c.queued.size();
    EXPECT_TRUE(h.sensor.data_lines.empty());
  }
}

TEST(DeviceCommsTest, ClearLeftoverDataDrainsEverythingWithWarnings) {
  log::ScopedCapture capture;
  sim::KyHarness h;
  // A response, a stop line with trailing blanks, a binary frame and an unfinished line cover the
  // response queue, the data queue and the line reader in one call.
  h.device->inject("<OK\n#Sampler stopped, Overflow \r\n", h.clock.now());
  h.device->inject(sim::bin_frame(1, {2}), h.clock.now());
  h.device->inject("+12", h.clock.now());
  // True because the stop line gives a reason other than the hardware error; the binary frame
  // after it does not change that.
  EXPECT_EQ(device_comms::clear_leftover_data(h.sensor), true);
  EXPECT_TRUE(h.sensor.responses.empty());
  EXPECT_EQ(h.sensor.line_reader.unread(), 0u);
  // The order follows the draining: responses first, then data lines, then the 3 bytes of "+12".
  // The stop line is logged trimmed, the other lines as they display.
  EXPECT_EQ(capture->messages(log::Level::Warn),
            (std::vector<std::string>{
                "Clearing leftover response for KySensor (KY-WOK-00012) <OK\n",
                "KySensor (KY-WOK-00012) found string-response in the queue: '#Sampler "
                "stopped, Overflow'",
                "KySensor (KY-WOK-00012) found leftover data in the queue: '[126, 1, 1, 0, 1, 0, "
                "2, 0]'",
                "KySensor (KY-WOK-00012) cleared leftover bytes from line reader 3"}));
}

}  // namespace
}  // namespace tavo::sensors::ky::driver
