// The transport contract as device code sees it, through the test fake.
#include "transport/sensor_transport.h"

#include <gtest/gtest.h>

#include "sim/fake_transport.h"
#include "util/log.h"

namespace tavo::transport {
namespace {

using namespace std::chrono_literals;

// Here the serial number is already known, while the product name and device number are
// placeholders waiting for the completion.
SensorId provisional_hid() {
  return SensorId{.instance_id = "usbhid:if=-1:vid=2000:pid=3:path=GDX",
                  .transport = TransportKind::UsbHidApi,
                  .product_name = "unknown",
                  .device_number = SensorId::kUnassignedDeviceNumber,
                  .serial_number = "0J1000",
                  .vendor_id = 2000,
                  .product_id = 3,
                  .incomplete = SensorId::new_completion()};
}

TEST(SensorTransportTest, CompletionThroughTheTransportReachesTheBackEndsCopy) {
  log::ScopedCapture cap;
  auto [transport, control] =
      sim::make_fake_transport(provisional_hid(), sim::FakeTransport::IdentityUpdate::Merge, 250ms);
  // Taken before the update, so it shares the still unset cell with the identity inside the
  // transport.
  SensorId backend_copy = transport->sensor_id();
  // From here on the code works through the base interface, as a device handler does; control
  // stays usable for looking inside the fake.
  std::unique_ptr<SensorTransport> owned = std::move(transport);

  SensorId complete = owned->sensor_id();
  complete.product_name = "GDX-HD";
  complete.device_number = 1;
  // An identity that still carries a cell counts as incomplete and would be refused by the merge.
  complete.incomplete.reset();
  ASSERT_TRUE(owned->update_sensor_info(complete));
  EXPECT_FALSE(backend_copy.awaiting_identity());
  // The merge filled just the shared cell as far as this copy is concerned; its own fields change
  // here.
  sensor::update_info(backend_copy);
  EXPECT_EQ(backend_copy.product_name, "GDX-HD");
  EXPECT_EQ(owned->io_timeout(), 250ms);

  // A second, different identity is refused by the merge: the first one stays.
  SensorId other_device = complete;
  other_device.product_id = 9;
  // A refused merge is not reported as an error, so the call still succeeds.
  ASSERT_TRUE(owned->update_sensor_info(other_device));
  EXPECT_EQ(control->identity().product_name, "GDX-HD");

  // Destroying the transport is what closes a device; control outlives it and can report that it
  // happened.
  owned.reset();
  EXPECT_TRUE(control->destroyed());
}

TEST(SensorTransportTest, ScriptedReadsWritesAndFailures) {
  auto [transport, control] = sim::make_fake_transport(provisional_hid());
  // Echoes every write back as one queued message: the outer braces make the list of messages, the
  // inner ones a single message with the written bytes.
  control->set_responder([](std::span<const std::uint8_t> written) {
    return std::vector<SensorTransport::Bytes>{{written.begin(), written.end()}};
  });
  const std::uint8_t ping[] = {1, 2, 3};
  EXPECT_EQ(transport->write(ping), 3u);
  EXPECT_EQ(transport->read(std::nullopt), SensorTransport::Bytes({1, 2, 3}));
  EXPECT_EQ(transport->read(10ms), SensorTransport::Bytes{});  // nothing queued
  control->push_read_error(protocol::BridgeError::SensorReadTimeout(250ms));
  // A queued error is returned in place of bytes by the next read.
  EXPECT_EQ(transport->read(std::nullopt).error(), protocol::BridgeError::SensorReadTimeout(250ms));
  control->fail_writes(protocol::BridgeError::UnknownOrOther("Write failed"));
  EXPECT_FALSE(transport->write(ping));
  control->set_connected(false);
  EXPECT_FALSE(transport->is_connected());
  // Of the two writes, just the first counts; the one that failed is not recorded.
  EXPECT_EQ(control->writes().size(), 1u);
  // All three reads are recorded in order with the time-out they were given, including the empty
  // one and the one that failed.
  EXPECT_EQ(control->read_timeouts(),
            (std::vector<std::optional<util::Clock::Duration>>{std::nullopt, 10ms, std::nullopt}));
}

}  // namespace
}  // namespace tavo::transport
