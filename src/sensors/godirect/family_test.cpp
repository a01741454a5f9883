// The GoDirect family as the HID transport's device thread runs it.
#include "sensors/godirect/family.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/godirect_device_thread_bed.h"
#include "sim/godirect_profiles.h"
#include "util/log.h"

namespace tavo::sensors::godirect::driver {
namespace {

using protocol::Command;
using ::testing::Contains;
using ::testing::HasSubstr;

// Plays the back end's part for one device on the bed. The constructor makes the identity and
// opens the handle, and run() then drives the real thread function with the GoDirect family and
// gathers the events it sent.
struct HidBackEndRun {
  explicit HidBackEndRun(testing::DeviceThreadBed& bed)
      : id(transport::usbhid::new_hid_sensor_id(bed.cable->record())) {
    auto opened = bed.hid.open_path("/dev/hidraw7");
    auto handle = transport::usbhid::UsbHidHandle::create(id, std::move(*opened), bed.clock);
    transport = std::move(*handle);
  }
  // Moves the transport out, so it can be called once per object.
  void run(testing::DeviceThreadBed& bed, std::vector<Command::Variant> commands) {
    auto [to_device, messages] = util::make_channel<transport::SensorMessage>();
    auto [responses, from_device] = util::make_channel<transport::SensorResponse>();
    auto [events, clients] = util::make_channel<protocol::ClientEvent>();
    // All commands are queued before the device thread function starts, so the order in which they
    // are received is fixed and needs no second thread.
    for (auto& c : commands) (void)to_device.send(transport::SensorMessage{Command{std::move(c)}});
    // Called directly on the test's own thread. It returns when the device is finished, so the
    // loop after it can drain the events without waiting.
    transport::usbhid::device_thread(transport::OpenedDevice{.transport = std::move(transport),
                                                             .messages = std::move(messages),
                                                             .responses = std::move(responses),
                                                             .events = std::move(events)},
                                     id.instance_id, family(bed.clock, bed.labels));
    while (auto e = clients.try_recv()) received.push_back(std::move(*e));
  }

  transport::SensorId id;
  std::unique_ptr<transport::SensorTransport> transport;
  std::vector<protocol::ClientEvent> received;
};

// Follows one device from set-up to a normal end. CloseDevices is queued last so that the run ends
// and the call returns.
TEST(GoDirectRunner, CompletesTheIdentityAndServesTheDevice) {
  testing::DeviceThreadBed bed(sim::godirect_profile("GDX-RB"));
  HidBackEndRun hid(bed);
  log::ScopedCapture capture;
  hid.run(bed, {Command::DevicesInfo{}, Command::CloseDevices{}});

  EXPECT_FALSE(hid.id.awaiting_identity());  // the back end's copy sees the completion
  ASSERT_EQ(hid.received.size(), 2u);        // the modes report, then the device record
  const auto* info =
      std::get_if<protocol::DeviceInfo>(&std::get<protocol::OkEvent>(hid.received[1].value).value);
  // Stops the test here if the second event holds something other than a device record, as the
  // checks below dereference the pointer.
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->serial_number, bed.serial_number);
  EXPECT_EQ(info->device_name, "GDX-RB");
  EXPECT_EQ(info->device_number, 1u);
  EXPECT_TRUE(bed.device->disconnected());
  const auto infos = capture->messages(log::Level::Info);
  // Two layers report the end: the driver names the device by its order code, the sensor thread by
  // its instance id.
  EXPECT_THAT(infos, Contains("GoDirect device (GDX-RB) terminated without error."));
  EXPECT_THAT(infos, Contains("GoDirect (" + hid.id.instance_id + ") sensor thread terminated"));
}

TEST(GoDirectRunner, ADeviceThatDoesNotAnswerIsNotStarted) {
  testing::DeviceThreadBed bed(sim::godirect_profile("GDX-RB"));
  sim::GoDirectFaults mute;
  mute.mute = true;
  // Set before the handle is opened, so that even the first exchange of the set-up stays
  // unanswered.
  bed.device->set_faults(mute);
  HidBackEndRun hid(bed);
  log::ScopedCapture capture;
  hid.run(bed, {Command::DevicesInfo{}});
  // The queued DevicesInfo brings no event, because a failed set-up yields an error in place of a
  // run and nothing reads the commands.
  EXPECT_TRUE(hid.received.empty());
  EXPECT_THAT(capture->messages(log::Level::Error),
              Contains(HasSubstr("Failed to start GoDirect (" + hid.id.instance_id + ") sensor")));
}

}  // namespace
}  // namespace tavo::sensors::godirect::driver
