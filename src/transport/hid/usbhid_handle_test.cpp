/*
 * Drives `UsbHidHandle` against a scripted HID device on a manual clock, so that waits can be
 * checked to the exact millisecond. The read cases sit in one table: a script queues reports at
 * chosen times, one read runs, and its result, the count of device reads, the elapsed time and the
 * logged lines are compared. The other tests cover the limit on noise warnings, the layout of
 * output reports, the completion of a shared identity and the transport check in `create`. Log
 * capture starts before the handle exists, because the handle can still log while it is destroyed.
 */
#include "transport/hid/usbhid_handle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/fake_hid_api.h"
#include "sim/scripted_hid_model.h"
#include "util/log.h"

namespace tavo::transport::usbhid {
namespace {

using namespace std::chrono_literals;
using protocol::BridgeError;
using Bytes = std::vector<std::uint8_t>;

// Must agree with the path and identifiers given in `Rig` and `hid_id()`; the expected log lines
// quote it.
constexpr std::string_view kInstance = "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw3";

// A GoDirect-style packet: report id, total length, then counting bytes.
Bytes packet(std::size_t length, std::uint8_t declared) {
  // `length` must be at least 2, since the first two bytes are overwritten below; `declared` may
  // differ from it to fake a wrong total.
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  bytes[0] = 0x20;
  bytes[1] = declared;
  return bytes;
}
Bytes packet(std::size_t length) { return packet(length, static_cast<std::uint8_t>(length)); }

// A full report whose chunk length claims more than the report holds, as
// line noise makes them.
Bytes noise(std::uint8_t chunk_length) {
  // 64 bytes are one length byte and 63 of payload, so only a `chunk_length` above 63 makes this
  // noise.
  Bytes report(64, 0xA5);
  report[0] = chunk_length;
  return report;
}

// Holds for full reports only; the case with shortened reports spells out its own byte count.
std::string noise_warning(int chunk_length) {
  return fmt::format("HID id ({}) report chunk length {} exceeds the 63 bytes received: skipping "
                     "such reports",
                     kInstance, chunk_length);
}

// `count` must not exceed the size, or zeros would be appended instead of bytes cut.
Bytes first_bytes(Bytes bytes, std::size_t count) {
  bytes.resize(count);
  return bytes;
}

SensorId hid_id() {
  return SensorId{.instance_id = std::string(kInstance),
                  .transport = TransportKind::UsbHidApi,
                  .product_name = "unknown",
                  .device_number = SensorId::kUnassignedDeviceNumber,
                  .serial_number = "0J1000T1",
                  .vendor_id = 2295,
                  .product_id = 16,
                  .incomplete = SensorId::new_completion()};
}

// Member order matters: the handle keeps a reference to the clock, so it is declared last and
// destroyed first.
struct Rig {
  util::ManualClock clock;
  std::shared_ptr<sim::ScriptedHidModel> model = std::make_shared<sim::ScriptedHidModel>();
  std::shared_ptr<sim::SimHidDevice> device = std::make_shared<sim::SimHidDevice>(
      sim::hid_record("/dev/hidraw3", 2295, 16, "0J1000T1"), model, clock);
  std::unique_ptr<UsbHidHandle> handle = *UsbHidHandle::create(hid_id(), device->open(), clock);
};

struct ReadCase {
  std::string name;
  // Scripts the device, given the time the read starts.
  std::function<void(Rig&, util::Clock::TimePoint)> script;
  // Empty makes the read use the handle's own 250 ms.
  std::optional<util::Clock::Duration> timeout;
  std::expected<Bytes, BridgeError> expected;
  // Counts calls on the device, including one that waits and brings nothing.
  std::size_t reports_read;
  util::Clock::Duration elapsed;
  std::vector<std::string> warnings = {};
  std::vector<std::string> errors = {};
};

TEST(UsbHidHandleTest, AssemblesOnePacketWithinOneTimeOut) {
  const auto gone = BridgeError::HidApiErrorString(
      "hid_read_timeout: unexpected poll error (device disconnected)");
  const std::string id(kInstance);
  const std::vector<ReadCase> cases = {
      {"one report holds the packet", [](Rig& r, auto) { r.model->push_packet(packet(10)); },
       std::nullopt, packet(10), 1, 0ms},
      {"reply split over reports",
       [](Rig& r, auto) {
         // 63 is the most one report carries, which leaves 37 of the 100 bytes for the second.
         r.model->push_packet(packet(100), {63, 37});
       },
       std::nullopt, packet(100), 2, 0ms},
      {"second report comes later within the time-out",
       [](Rig& r, auto start) {
         const auto reports = sim::ScriptedHidModel::packet_reports(packet(100), {63, 37});
         r.model->push_report(reports[0]);
         r.model->push_report(reports[1], start + 100ms);
       },
       std::nullopt, packet(100), 2, 100ms},
      {"a packet that begins late in the wait is not cut",
       [](Rig& r, auto start) {
         const auto reports = sim::ScriptedHidModel::packet_reports(packet(100), {63, 37});
         // The first report comes 1 ms before the wait ends and the second 1 ms after it. The rest
         // has its own time-out from 249 ms, so 251 ms is still in time.
         r.model->push_report(reports[0], start + 249ms);
         r.model->push_report(reports[1], start + 251ms);
       },
       std::nullopt, packet(100), 2, 251ms},
      {"a packet that begins as the wait ends is not cut",
       [](Rig& r, auto start) {
         const auto reports = sim::ScriptedHidModel::packet_reports(packet(100), {63, 37});
         // Arrival at exactly the 40 ms limit still counts, and the rest may then take until 80
         // ms.
         r.model->push_report(reports[0], start + 40ms);
         r.model->push_report(reports[1], start + 45ms);
       },
       40ms, packet(100), 2, 45ms},
      {"reports a USB frame apart",
       [](Rig& r, auto) {
         // 150 bytes need three reports (63 + 63 + 24), hence two gaps of 1 ms.
         r.device->set_report_interval(1ms);
         r.model->push_packet(packet(150));
       },
       std::nullopt, packet(150), 3, 2ms},
      {"more bytes than the packet length",
       [](Rig& r, auto) {
         // The chunks bring 63 + 40 = 103 bytes but the packet declares 100: the last 3 are cut
         // off with a Warn, and the read succeeds.
         r.model->push_packet(packet(103, 100), {63, 40});
       },
       std::nullopt,
       first_bytes(packet(103, 100), 100),
       2,
       0ms,
       {"HID id (" + id + ") received more bytes (103) than requested: 100"}},
      {"time-out with nothing", [](Rig&, auto) {}, std::nullopt, Bytes{}, 1, 250ms},
      {"time-out with nothing, time-out given", [](Rig&, auto) {}, 40ms, Bytes{}, 1, 40ms},
      {"short first report",
       [](Rig& r, auto) {
         // The chunk length 10 does not fit in 4 bytes either, yet so short a first report ends
         // the read with an error at once instead of being skipped as noise.
         r.device->set_report_length(4);
         r.model->push_packet(packet(10));
       },
       std::nullopt, std::unexpected(BridgeError::IncompleteRead(5)), 1, 0ms},
      {"second report never comes",
       [](Rig& r, auto) {
         // With 63 of 100 bytes in hand the time-out is an error, unlike the empty result when
         // nothing came at all.
         r.model->push_report(sim::ScriptedHidModel::packet_reports(packet(100))[0]);
       },
       std::nullopt,
       std::unexpected(BridgeError::SensorReadTimeout(250ms)),
       2,
       250ms,
       {},
       {"HID id (" + id + ") packet length expected: 100, received: 63"}},
      {"the rest of a late packet never comes",
       [](Rig& r, auto start) {
         // The rest is awaited from 200 ms until 450 ms; the error still names the 250 ms
         // time-out, not the time spent.
         r.model->push_report(sim::ScriptedHidModel::packet_reports(packet(100))[0], start + 200ms);
       },
       std::nullopt,
       std::unexpected(BridgeError::SensorReadTimeout(250ms)),
       2,
       450ms,
       {},
       {"HID id (" + id + ") packet length expected: 100, received: 63"}},
      {"noise before the packet is skipped",
       [](Rig& r, auto) {
         // Both noise reports form one run, so the single Warn names the first chunk length, 91.
         r.model->push_report(noise(91));
         r.model->push_report(noise(64));  // a 64-byte report has room for 63
         r.model->push_packet(packet(10));
       },
       std::nullopt, packet(10), 3, 0ms, {noise_warning(91)}},
      {"noise that comes later in the wait is skipped",
       [](Rig& r, auto start) {
         r.model->push_report(noise(200), start + 100ms);
         r.model->push_packet(packet(10), {}, start + 200ms);
       },
       std::nullopt, packet(10), 2, 200ms, {noise_warning(200)}},
      {"noise within a packet adds nothing",
       [](Rig& r, auto) {
         // Noise between two chunks must neither add bytes nor lose the 63 already collected.
         const auto reports = sim::ScriptedHidModel::packet_reports(packet(100), {63, 37});
         r.model->push_report(reports[0]);
         r.model->push_report(noise(91));
         r.model->push_report(reports[1]);
       },
       std::nullopt, packet(100), 3, 0ms, {noise_warning(91)}},
      {"nothing but noise in the wait",
       [](Rig& r, auto start) {
         r.model->push_report(noise(91));
         // Noise does not extend the wait: the read still ends at 250 ms, after two skipped
         // reports and one wait that brings nothing.
         r.model->push_report(noise(92), start + 100ms);
       },
       std::nullopt, Bytes{}, 3, 250ms, {noise_warning(91)}},
      {"chunk length beyond a short report",
       [](Rig& r, auto) {
         // A 10-byte report has 9 bytes after its length byte, fewer than the 20 claimed, so the
         // limit follows what arrived and not the full report size.
         r.device->set_report_length(10);
         r.model->push_packet(packet(20));
       },
       std::nullopt, Bytes{}, 2, 250ms,
       {"HID id (" + id + ") report chunk length 20 exceeds the 9 bytes received: skipping such "
        "reports"}},
      {"unplug while waiting for the second report",
       [](Rig& r, auto start) {
         r.model->push_report(sim::ScriptedHidModel::packet_reports(packet(100))[0]);
         // The device's own error ends the wait at 100 ms, and the 63 bytes collected are dropped
         // without the Error line a time-out logs.
         r.device->unplug_at(start + 100ms);
       },
       std::nullopt, std::unexpected(gone), 2, 100ms},
      {"unplugged before the read", [](Rig& r, auto) { r.device->unplug(); }, std::nullopt,
       std::unexpected(gone), 1, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    Rig rig;
    // Scripts place reports relative to this moment; the clock stands still unless something
    // waits, so reports already queued give 0 ms.
    const auto start = rig.clock.now();
    c.script(rig, start);
    EXPECT_EQ(rig.handle->read(c.timeout), c.expected);
    EXPECT_EQ(rig.device->reads(), c.reports_read);
    EXPECT_EQ(rig.clock.now() - start, c.elapsed);
    EXPECT_EQ(cap->messages(log::Level::Warn), c.warnings);
    EXPECT_EQ(cap->messages(log::Level::Error), c.errors);
  }
}

// Checks both levels of restraint: one Warn per run of noise, then the limiter across runs.
TEST(UsbHidHandleTest, WarnsOncePerRunOfNoiseAndHoldsBackRunsThatKeepComing) {
  log::ScopedCapture cap;
  Rig rig;
  // A run goes on across reads until a report that fits comes.
  rig.model->push_report(noise(91));
  // This read ends inside the run, so the same noise at the start of the next read stays silent;
  // the good packet after it closes the run.
  EXPECT_EQ(rig.handle->read(std::nullopt), Bytes{});
  rig.model->push_report(noise(91));
  rig.model->push_packet(packet(10));
  EXPECT_EQ(rig.handle->read(std::nullopt), packet(10));
  EXPECT_EQ(cap->messages(log::Level::Warn), std::vector{noise_warning(91)});

  // Every later run warns again, up to ten in ten seconds; the rest are
  // summed up when the device goes.
  for (int run = 0; run < 11; ++run) {
    // Packets are ready at once, so the clock does not move and all these runs fall within one
    // ten-second window. With the earlier Warn there are 12: ten are logged and two held back.
    rig.model->push_report(noise(92));
    rig.model->push_packet(packet(10));
    EXPECT_EQ(rig.handle->read(std::nullopt), packet(10));
  }
  EXPECT_EQ(cap->messages(log::Level::Warn).size(), 10u);
  // Destroying the handle logs the summary, which makes the eleventh message.
  rig.handle.reset();
  const auto warnings = cap->messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 11u);
  EXPECT_EQ(warnings.back(), noise_warning(92) + " ... repeated 2 times");
  EXPECT_TRUE(cap->messages(log::Level::Error).empty());
}

// A successful write returns the size of the whole report, 65, whatever the payload length.
TEST(UsbHidHandleTest, WritesOneReportAndRefusesWhatDoesNotFit) {
  log::ScopedCapture cap;
  Rig rig;
  ASSERT_EQ(rig.handle->write(Bytes{0xb0, 0xb1, 0xb2}), 65u);
  // Byte 0 stays 0 as the report number, byte 1 holds the payload length 3, and the zeros after
  // the payload are padding.
  Bytes expected(65, 0);
  expected[1] = 3;
  expected[2] = 0xb0;
  expected[3] = 0xb1;
  expected[4] = 0xb2;
  EXPECT_EQ(rig.model->output_reports(), std::vector<Bytes>{expected});

  // 63 is the largest payload: 65 less the report number and the length byte.
  EXPECT_EQ(rig.handle->write(Bytes(63, 7)), 65u);
  EXPECT_EQ(rig.handle->write(Bytes(64, 7)), std::unexpected(BridgeError::InvalidParameters()));
  EXPECT_EQ(rig.model->output_reports().size(), 2u);  // the long one never went out

  rig.device->unplug();
  EXPECT_EQ(rig.handle->write(Bytes{1}),
            std::unexpected(BridgeError::HidApiErrorString("hid_write: No such device")));
  EXPECT_EQ(rig.handle->io_timeout(), 250ms);
  // Still true after the unplug: a lost device shows in the errors of `read` and `write`, not
  // here.
  EXPECT_TRUE(rig.handle->is_connected());
}

TEST(UsbHidHandleTest, CompletesTheIdentityThatEveryCopyShares) {
  log::ScopedCapture cap;
  Rig rig;
  // Taken before the update, to show that completing the identity also reaches copies made
  // earlier.
  SensorId backend_copy = rig.handle->sensor_id();

  SensorId wrong = rig.handle->sensor_id();
  // Product 17 instead of 16 names another device, so the update must be refused although the
  // identity is marked complete.
  wrong.product_id = 17;
  wrong.incomplete.reset();
  EXPECT_EQ(rig.handle->update_sensor_info(wrong),
            std::unexpected(BridgeError::InvalidParameters()));
  ASSERT_EQ(cap->messages(log::Level::Error).size(), 2u);
  EXPECT_TRUE(cap->messages(log::Level::Error)[1].starts_with("HID failed to update sensor info"));

  // The refused update left the handle's identity open, so a matching one is still accepted.
  SensorId complete = rig.handle->sensor_id();
  complete.product_name = "GDX-HD";
  complete.device_number = 1;
  complete.incomplete.reset();
  ASSERT_TRUE(rig.handle->update_sensor_info(complete));
  // The older copy takes over the new fields through the completion it shares with the handle.
  sensor::update_info(backend_copy);
  EXPECT_EQ(backend_copy.product_name, "GDX-HD");
  EXPECT_EQ(backend_copy.device_number, 1u);
  EXPECT_EQ(rig.handle->sensor_id().incomplete, nullptr);
}

// The transport kind decides: the same identity with another transport is refused even though an
// opened device is handed over.
TEST(UsbHidHandleTest, OnlyHidIdentitiesMakeAHandle) {
  log::ScopedCapture cap;
  util::ManualClock clock;
  auto device = std::make_shared<sim::SimHidDevice>(
      sim::hid_record("/dev/hidraw0", 1, 2, {}), std::make_shared<sim::ScriptedHidModel>(), clock);
  SensorId id = hid_id();
  id.transport = TransportKind::UsbDravon;
  EXPECT_EQ(UsbHidHandle::create(id, device->open(), clock).error(),
            BridgeError::InvalidSensorBackend());
  EXPECT_EQ(cap->messages(log::Level::Error),
            std::vector<std::string>{"Invalid transport for USB HID sensor-handle: UsbDravon"});
}

}  // namespace
}  // namespace tavo::transport::usbhid
