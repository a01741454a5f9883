/*
 * Checks the basic runner against a fake transport, without a second thread. Messages are queued
 * first and their channel closed, so the service loop drains the queue and returns on the test's
 * own thread. Two tests go through the serve() helper and look at the responses, events and unread
 * messages it collects; the other two call the runner itself, to see an identity completed and to
 * see the returned callable serve and then release its transport.
 */
#include "sim/basic_device_runner.h"

#include <gtest/gtest.h>

#include "sim/fake_transport.h"
#include "transport/device_labels.h"
#include "util/log.h"

namespace sim {
namespace {

using tavo::protocol::Command;

// An identity with nothing awaited; the tests compare the reported record, the log line and the
// CloseDevice serial number with these values.
tavo::transport::SensorId complete_identity() {
  return tavo::transport::SensorId{
      .instance_id = "dev-1",
      .transport = tavo::protocol::TransportKind::UsbDravon,
      .product_name = "KY-WOK",
      .device_number = 2,
      .serial_number = "KY-WOK-00012",
      .vendor_id = 0x2D3C,
      .product_id = 1,
      .incomplete = nullptr,
  };
}

tavo::transport::SensorMessage command(Command::Variant value) {
  return tavo::transport::SensorMessage{Command{std::move(value)}};
}

// Queues `messages`, closes the channel and serves them on this thread.
struct Served {
  // Filled after the service has returned, in the order the channels deliver.
  std::vector<tavo::transport::SensorResponse> responses;
  std::vector<tavo::protocol::ClientEvent> events;
  std::size_t unread = 0;  // messages left when the service returned
};

Served serve(tavo::transport::SensorTransport& transport,
             std::vector<tavo::transport::SensorMessage> messages,
             std::optional<std::uint8_t> hub = std::nullopt) {
  auto [message_tx, message_rx] = tavo::util::make_channel<tavo::transport::SensorMessage>();
  auto [response_tx, response_rx] = tavo::util::make_channel<tavo::transport::SensorResponse>();
  auto [event_tx, event_rx] = tavo::util::make_channel<tavo::protocol::ClientEvent>();
  for (auto& m : messages) EXPECT_TRUE(message_tx.send(std::move(m)));
  // Replacing the sender closes the channel while the queued messages stay readable. Without this,
  // the service would wait forever on this thread once the queue ran empty.
  message_tx = {};
  serve_basic_device(transport, hub, message_rx, response_tx, event_tx);
  Served served;
  // Counted after the service returns: 0 when it drained the channel, more when a message made it
  // stop early.
  served.unread = message_rx.size();
  while (auto r = response_rx.try_recv()) served.responses.push_back(std::move(*r));
  while (auto e = event_rx.try_recv()) served.events.push_back(std::move(*e));
  return served;
}

TEST(BasicDeviceRunner, AnswersTheBackEndAndReportsTheDeviceRecord) {
  // Capturing starts before the service runs, so that its closing log line is caught.
  tavo::log::ScopedCapture cap;
  auto [transport, control] = sim::make_fake_transport(complete_identity());
  const auto served =
      serve(*transport,
            {tavo::transport::SensorMessage{tavo::transport::SensorMessage::StatusCheck{}},
             command(Command::DevicesInfo{}), command(Command::StopSampling{}),
             command(Command::CloseDevice{"OTHER-00001"})},
            std::uint8_t{3});

  // One Ack for each of the four messages: the StatusCheck and three commands, including the
  // CloseDevice for a foreign serial number, which must not end the service.
  EXPECT_EQ(served.responses,
            std::vector<tavo::transport::SensorResponse>(
                4, tavo::transport::SensorResponse{tavo::transport::SensorResponse::Ack{}}));
  // Only DevicesInfo produces an event; ASSERT guards the index below.
  ASSERT_EQ(served.events.size(), 1u);
  const auto& info = std::get<tavo::protocol::DeviceInfo>(served.events[0].ok_event()->value);
  EXPECT_EQ(info.device_instance_id, "dev-1");
  EXPECT_EQ(info.serial_number, "KY-WOK-00012");
  EXPECT_EQ(info.device_name, "KY-WOK");
  EXPECT_EQ(info.device_number, 2u);
  EXPECT_EQ(info.usb_root_hub, 3);
  // This line is logged only when the channel closes, so it also shows that no message ended the
  // loop.
  EXPECT_EQ(cap->messages(tavo::log::Level::Info),
            std::vector<std::string>{"Rx close for KY-WOK (dev-1) serial KY-WOK-00012"});
}

TEST(BasicDeviceRunner, EndsOnRestartAndOnClosingItself) {
  // Each of these must end the service by itself; the CloseDevice carries the device's own serial
  // number.
  const std::vector<tavo::transport::SensorMessage> enders = {
      tavo::transport::SensorMessage{tavo::transport::SensorMessage::Restart{}},
      command(Command::CloseDevices{}),
      command(Command::CloseDevice{"KY-WOK-00012"}),
  };
  for (const auto& ender : enders) {
    SCOPED_TRACE(tavo::util::debug_text(ender));
    auto [transport, control] = sim::make_fake_transport(complete_identity());
    // The StatusCheck queued behind the ender is the probe: it must stay unread, leaving one
    // message and no response.
    const auto served = serve(
        *transport,
        {ender, tavo::transport::SensorMessage{tavo::transport::SensorMessage::StatusCheck{}}});
    EXPECT_TRUE(served.responses.empty());
    EXPECT_EQ(served.unread, 1u);
  }
}

TEST(BasicDeviceRunner, CompletesAnAwaitedIdentityFromTheListing) {
  // Numbers handed out earlier in the process would change the expected 1, so the labels are reset
  // before and after.
  tavo::transport::device_labels::reset_for_tests();
  tavo::transport::SensorId listed{
      .instance_id = "usbhid:if=0:vid=2000:pid=3:path=/dev/hidraw4",
      .transport = tavo::protocol::TransportKind::UsbHidApi,
      .product_name = "unknown",
      .device_number = tavo::transport::SensorId::kUnassignedDeviceNumber,
      .serial_number = "GDX-123",
      .vendor_id = 2000,
      .product_id = 3,
      .incomplete = tavo::transport::SensorId::new_completion(),
  };
  // The copy shares the completion object with `listed`, so a completion made through the
  // transport becomes visible here.
  const tavo::transport::SensorId back_end_copy = listed;
  auto [transport, control] =
      sim::make_fake_transport(listed, sim::FakeTransport::IdentityUpdate::Merge);

  // Only the transport is given: the identity is completed by this call, and the returned callable
  // is never run, so no channels are needed.
  auto started =
      basic_device_runner()(tavo::transport::OpenedDevice{.transport = std::move(transport)});
  ASSERT_TRUE(started);
  ASSERT_TRUE(back_end_copy.incomplete->is_set());
  // The provisional product name stays, the serial number comes from the listing, and the
  // unassigned number has become 1, the first within "unknown".
  EXPECT_EQ(*back_end_copy.incomplete->get(), (tavo::transport::UniqueId{"unknown", 1, "GDX-123"}));
  tavo::transport::device_labels::reset_for_tests();
}

TEST(BasicDeviceRunner, ServesUntilItsChannelCloses) {
  auto [transport, control] = sim::make_fake_transport(complete_identity());
  auto [message_tx, message_rx] = tavo::util::make_channel<tavo::transport::SensorMessage>();
  auto [response_tx, response_rx] = tavo::util::make_channel<tavo::transport::SensorResponse>();
  auto [event_tx, event_rx] = tavo::util::make_channel<tavo::protocol::ClientEvent>();
  auto run =
      basic_device_runner()(tavo::transport::OpenedDevice{.transport = std::move(transport),
                                                          .messages = std::move(message_rx),
                                                          .responses = std::move(response_tx),
                                                          .events = std::move(event_tx),
                                                          .usb_root_hub = 0});
  ASSERT_TRUE(run);
  // Sent before the callable runs, so the message waits in the channel until the service starts.
  ASSERT_TRUE(message_tx.send(
      tavo::transport::SensorMessage{tavo::transport::SensorMessage::StatusCheck{}}));
  message_tx = {};
  // Returns because the sender was dropped above; a closed channel counts as success.
  EXPECT_TRUE((*run)());
  EXPECT_EQ(response_rx.try_recv(),
            tavo::transport::SensorResponse{tavo::transport::SensorResponse::Ack{}});
  *run = nullptr;
  // The callable owned the opened device, so clearing it must destroy the transport too.
  EXPECT_TRUE(control->destroyed());
}

}  // namespace
}  // namespace sim
