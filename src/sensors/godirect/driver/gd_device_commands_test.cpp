// send_command and DISCONNECT, over a scripted packet transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensors/godirect/driver/gd_device.h"
#include "sim/godirect_testbed.h"
#include "util/log.h"

namespace tavo::sensors::godirect::driver {
namespace {

using namespace std::chrono_literals;
using protocol::BridgeError;
using protocol::GoDirectDeviceError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

const Bytes kGetStatus = {0x10};
// send_command returns packets without interpreting them, so the tests compare against these exact
// bytes.
const Bytes kReply = {0xB8, 0x07, 0, 0, 0x10, 0, 1};

// A device set up over the packet fake, whose later reads the test scripts.
struct ScriptedDevice {
  // Set-up runs while the fake still answers commands. Removing the responder afterwards leaves
  // later reads to the script, and a read with nothing scripted comes back empty.
  ScriptedDevice() {
    auto [transport, c] = bed.packet_fake();
    control = c;
    // The test bed's own clock and labels replace the default arguments, so tests do not share the
    // default label table.
    auto made = GdDevice::init(std::move(transport), bed.clock, bed.labels);
    EXPECT_TRUE(made.has_value());
    device.emplace(std::move(*made));
    control->set_responder({});
  }
  // Each read records its timeout, so the list's size counts reads. It includes those of set-up,
  // which is why tests compare with an earlier count.
  std::size_t reads() const { return control->read_timeouts().size(); }

  // Members are destroyed in reverse order: the device goes first and can still send DISCONNECT
  // while the control and the test bed's clock exist.
  sim::GoDirectTestbed bed{sim::godirect_profile("GDX-TMP")};
  std::shared_ptr<sim::FakeTransportControl> control;
  std::optional<GdDevice> device;
};

// Two empty packets use up two attempts, so this reply arrives on the last one allowed.
TEST(SendCommand, AwaitedReplyMayComeOnTheThirdRead) {
  ScriptedDevice s;
  s.control->push_read({});
  s.control->push_read({});
  s.control->push_read(kReply);
  const std::size_t before = s.reads();
  EXPECT_EQ(s.device->send_command(kGetStatus, true), kReply);
  EXPECT_EQ(s.reads() - before, 3u);
  // Covers the reads made during set-up too.
  for (const auto& timeout : s.control->read_timeouts()) EXPECT_EQ(timeout, std::nullopt);
}

// Nothing is scripted, so all three reads come back empty.
TEST(SendCommand, ThreeEmptyReadsFailAnAwaitedReply) {
  ScriptedDevice s;
  const std::size_t before = s.reads();
  const auto reply = s.device->send_command(kGetStatus, true);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), BridgeError(GoDirectDeviceError::DeviceResponseError(
                               "Failed to get WRITE RESPONSE for " + sim::kTestbedInstanceId)));
  EXPECT_EQ(s.reads() - before, 3u);
}

TEST(SendCommand, CommandWithoutReplyReadsOnceAndTakesWhateverCame) {
  ScriptedDevice s;
  const std::size_t before = s.reads();
  EXPECT_THAT(s.device->send_command(kGetStatus, false), Optional(IsEmpty()));
  EXPECT_EQ(s.reads() - before, 1u);
  // Any packet that arrives is handed to the caller, even if it does not answer the command.
  const Bytes sample = {0x20, 0x05, 0, 0, 6};
  s.control->push_read(sample);
  EXPECT_EQ(s.device->send_command(kGetStatus, false), sample);
}

// The same timeout is scripted twice; only the awaits_reply argument changes the outcome.
TEST(SendCommand, ReadTimeoutFailsOnlyAnAwaitedReply) {
  ScriptedDevice s;
  log::ScopedCapture capture;
  s.control->push_read_error(BridgeError::SensorReadTimeout(250ms));
  EXPECT_THAT(s.device->send_command(kGetStatus, false), Optional(IsEmpty()));
  EXPECT_THAT(capture->messages(log::Level::Error), IsEmpty());

  s.control->push_read_error(BridgeError::SensorReadTimeout(250ms));
  const auto reply = s.device->send_command(kGetStatus, true);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), BridgeError::SensorReadTimeout(250ms));
  // The capture spans both calls, so the single line also confirms that the first stayed silent.
  // Its 250 ms is the transport's io_timeout, not the value inside the scripted error.
  EXPECT_THAT(capture->messages(log::Level::Error),
              ElementsAre("Timeout (GoDirect device (" + sim::kTestbedInstanceId +
                          "), t: 250 ms) in 'send_command()'"));
}

TEST(SendCommand, OtherErrorsAreLoggedAndReturned) {
  const BridgeError gone = BridgeError::HidApiErrorString("gone");
  const std::string logged = "GoDirect device (" + sim::kTestbedInstanceId +
                             ") reading command-response, unexpected error: "
                             "HidApiErrorString(\"gone\")";
  // Errors other than a timeout fail the command whether or not a reply is awaited.
  for (bool awaits : {false, true}) {
    ScriptedDevice s;
    log::ScopedCapture capture;
    s.control->push_read_error(gone);
    EXPECT_EQ(s.device->send_command(kGetStatus, awaits), std::unexpected(gone));

    s.control->fail_writes(gone);
    const std::size_t before = s.reads();
    EXPECT_EQ(s.device->send_command(kGetStatus, awaits), std::unexpected(gone));
    EXPECT_EQ(s.reads(), before) << "no read after a failed write";
    // One line from the failed read and one from the failed write; both go through the same
    // logging helper and so have the same text.
    EXPECT_THAT(capture->messages(log::Level::Error), ElementsAre(logged, logged));
    // Lets the DISCONNECT sent at the end of this pass be written.
    s.control->fail_writes(std::nullopt);
  }
}

TEST(SendCommand, SequenceAdvancesEvenWhenACommandFails) {
  ScriptedDevice s;
  const std::uint8_t after_setup = s.device->sequence();
  s.control->fail_writes(BridgeError::HidApiErrorString("gone"));
  (void)s.device->send_command(kGetStatus, false);
  s.control->fail_writes(std::nullopt);
  // With the failed command this makes 255 steps of minus one, which modulo 256 equals plus one:
  // from 0x80 the counter reaches 0x81. The command after that returns it to 0x80.
  for (int i = 0; i < 254; ++i) (void)s.device->send_command(kGetStatus, false);
  // 255 commands on: the counter is back one short of where it was.
  EXPECT_EQ(s.device->sequence(), static_cast<std::uint8_t>(after_setup + 1));
  (void)s.device->send_command(kGetStatus, false);
  // Byte 2 of a command packet carries the sequence number.
  EXPECT_EQ(s.control->writes().back()[2], after_setup);
}

TEST(Disconnect, DroppingADeadDeviceLogsTheErrorAndCloses) {
  ScriptedDevice s;
  log::ScopedCapture capture;
  s.control->fail_writes(BridgeError::HidApiErrorString("gone"));
  // Runs the destructor, whose DISCONNECT fails here; the transport must be closed all the same.
  s.device.reset();
  EXPECT_TRUE(s.control->destroyed());
  // Contains rather than an exact list, because send_command logs the write error before
  // disconnect adds its own line.
  EXPECT_THAT(capture->messages(log::Level::Error),
              ::testing::Contains("GoDirect (" + sim::kTestbedInstanceId +
                                  ") DISCONNECT error: HidApiErrorString(\"gone\")"));
}

TEST(Disconnect, SentOnceAndClearsTheConnectedFlag) {
  ScriptedDevice s;
  // Started after set-up, so the exact match below sees no set-up messages.
  log::ScopedCapture capture;
  GdDevice moved(std::move(*s.device));
  s.device.reset();  // the moved-from object sends nothing
  // Byte 4 is the first payload byte, the command code; a DISCONNECT from the moved-from object
  // would have put 0x54 there.
  EXPECT_EQ(s.control->writes().back()[4], 0x50) << "the last command is still GET_SENSOR_INFO";
  moved.disconnect();
  EXPECT_FALSE(moved.connected());
  // The response is empty because no reply was scripted.
  EXPECT_THAT(capture->messages(log::Level::Info),
              ElementsAre("DISCONNECT (id: " + sim::kTestbedInstanceId + ", resp: [])"));
  const auto writes = s.control->writes();
  // Bytes 2 and 3 are copied from the packet itself, so the comparison checks its length and the
  // other three bytes.
  EXPECT_EQ(writes.back(), (Bytes{0x58, 0x05, writes.back()[2], writes.back()[3], 0x54}));
}

}  // namespace
}  // namespace tavo::sensors::godirect::driver
