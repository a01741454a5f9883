/*
 * Runs the production factory and loop against a simulated USB device, from connecting the sensor
 * to the end of its device thread. The test keeps the opposite channel ends: it queues one
 * command, then closes the command channel from the clock's sleep hook to stop the loop.
 * Process-wide labels, driver state and the lock folder are set up before and restored after.
 */
#include "server/sensor_manager_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "device_lock/device_lock.h"
#include "sim/fake_device_runners.h"
#include "sim/hooked_clock.h"
#include "sim/scripted_bulk_model.h"
#include "sim/sim_usb_layers.h"
#include "transport/device_labels.h"
#include "transport/dravon/dravon_driver.h"
#include "util/log.h"

namespace tavo::server {
namespace {

using backend::BackendCommand;
using protocol::BridgeError;

// The process id keeps test processes running at the same time in separate folders; within one
// process each call gives the same path, so the final removal finds it.
std::filesystem::path lock_folder() {
  return std::filesystem::temp_directory_path() /
         ("tavo-usb-sensor-backend-test-" + std::to_string(::getpid()));
}

TEST(SensorManagerLoop, RunsUntilItsCommandChannelClosesAndEndsItsDeviceThreads) {
  log::ScopedCapture cap;
  transport::device_labels::reset_for_tests();
  transport::dravon::driver::reset_for_tests();
  device_lock::set_lock_folder_for_tests(lock_folder());

  // The options keep a pointer to this clock, so it is declared before the back end and destroyed
  // after it.
  sim::HookedClock clock;
  auto usb = std::make_shared<sim::SimUsbLayers>();
  sim::FakeDevices devices;
  const std::string serial = "KY-WOK-" + std::to_string(::getpid());
  usb->dravon->attach(
      serial, std::make_shared<sim::SimUsbDevice>(std::make_shared<sim::ScriptedBulkModel>(
                                                      std::u16string(serial.begin(), serial.end())),
                                                  clock));
  backend::BackendOptions options;
  options.settings = shared::builtin_settings();
  options.clock = &clock;
  options.usb = usb;
  options.families = devices.families();

  auto [event_tx, event_rx] = util::make_channel<protocol::ClientEvent>();
  auto [disconnect_tx, disconnect_rx] = util::make_channel<std::string>();
  auto [command_tx, command_rx] = util::make_channel<BackendCommand>();
  auto [response_tx, response_rx] = util::make_channel<backend::BackendResponse>();
  auto built = sensor_manager_loop_factory(options)(
      BackendEnds{std::move(event_tx), std::move(disconnect_tx), std::move(command_rx),
                  std::move(response_tx)});
  ASSERT_TRUE(built);
  std::unique_ptr<BackendLoop> sensors = std::move(*built);
  ASSERT_TRUE(sensors->set_scanning(true));
  // The command is queued before the loop starts, so the loop finds it waiting before the sleep
  // hook closes the channel.
  ASSERT_TRUE(command_tx.send(BackendCommand{BackendCommand::ConnectNewSensors{}}));
  // The command handler goes away during the first pause, once the sensor is connected.
  clock.set_on_sleep([&command_tx](auto) { command_tx = {}; });

  // The loop gets its own thread so that the test can put a time limit on its return.
  auto ran = std::async(std::launch::async, [&] { return sensors->run(shared::UiProxy{}); });
  ASSERT_EQ(ran.wait_for(sim::FakeDevices::kPatience), std::future_status::ready);
  const Result result = ran.get();
  // A closed command channel is reported as an error, even though it is how this test ends the
  // loop.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), BridgeError::BackendFailed("receiving on a closed channel"));
  ASSERT_EQ(devices.devices().size(), 1u);
  EXPECT_TRUE(devices.devices()[0].ended);
  EXPECT_TRUE(disconnect_rx.try_recv());  // the device thread's end was reported

  // The back end goes first, while the test's lock folder is still the one in force.
  sensors.reset();
  device_lock::set_lock_folder_for_tests(std::nullopt);
  std::error_code ignored;
  std::filesystem::remove_all(lock_folder(), ignored);
  transport::device_labels::reset_for_tests();
  transport::dravon::driver::reset_for_tests();
}

}  // namespace
}  // namespace tavo::server
