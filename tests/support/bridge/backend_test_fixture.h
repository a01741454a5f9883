// The fixture of the back end's tests: a back end over the simulated Dravon
// platform, the fake hidapi and the fake hot-plug source, with fake device
// runners, on a hooked virtual clock, with the other ends of its channels, a
// UI proxy whose events the test reads, and the device thread scope.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "device_lock/device_lock.h"
#include "shared/ui_proxy.h"
#include "sim/fake_device_runners.h"
#include "sim/hooked_clock.h"
#include "sim/scripted_bulk_model.h"
#include "sim/scripted_hid_model.h"
#include "sim/sim_usb_layers.h"
#include "transport/device_labels.h"
#include "transport/dravon/dravon_driver.h"
#include "transport/dravon/dravon_text.h"
#include "transport/hid/usbhid_context.h"
#include "util/log.h"

namespace tavo::backend {

class BackendTest : public ::testing::Test {
 protected:
  static std::filesystem::path lock_folder() {
    return std::filesystem::temp_directory_path() /
           ("tavo-backend-test-" + std::to_string(::getpid()));
  }

  // A Ky serial number of this process: the device pipes that the Ky device
  // threads serve are seen by every process of the user.
  static std::string ky_serial(int n) {
    return "KY-WOK-" + std::to_string(::getpid()) + (n < 10 ? "0" : "") + std::to_string(n);
  }

  // The built-in settings, with the HID transport on when asked.
  static shared::TavoSettings settings(bool use_usbhid = false) {
    shared::TavoSettings s = shared::builtin_settings();
    s.use_usbhid = use_usbhid;
    return s;
  }

  void SetUp() override {
    transport::device_labels::reset_for_tests();
    transport::dravon::driver::reset_for_tests();
    device_lock::set_lock_folder_for_tests(lock_folder());
  }
  void TearDown() override {
    stop();
    device_lock::set_lock_folder_for_tests(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(lock_folder(), ignored);
    transport::device_labels::reset_for_tests();
    transport::dravon::driver::reset_for_tests();
  }

  // Builds the back end (fake runners unless `basic_runners`) and switches
  // scanning on, as the BACKEND thread does.
  void build(shared::TavoSettings s = settings(), bool basic_runners = false) {
    auto made = try_build(s, basic_runners);
    ASSERT_TRUE(made) << made.error().to_string();
    ASSERT_TRUE(backend->set_scanning(true));
  }
  std::expected<void, protocol::BridgeError> try_build(shared::TavoSettings s,
                                                       bool basic_runners = false) {
    auto [event_tx, event_rx] = tavo::util::make_channel<protocol::ClientEvent>();
    auto [disconnect_tx, disconnect_rx] = tavo::util::make_channel<std::string>();
    auto [command_tx, command_rx] = tavo::util::make_channel<BackendCommand>();
    auto [response_tx, response_rx] = tavo::util::make_channel<BackendResponse>();
    events = std::move(event_rx);
    disconnects = std::move(disconnect_rx);
    commands = std::move(command_tx);
    responses = std::move(response_rx);
    BackendOptions options{
        .settings = s,
        .clock = &clock,
        .usb = usb,
        .families = basic_runners ? devices.basic_families() : devices.families(),
    };
    auto made = Backend::create(std::move(event_tx), std::move(disconnect_tx),
                                std::move(command_rx), std::move(response_tx), std::move(options));
    if (!made) return std::unexpected(made.error());
    backend = std::move(*made);
    return {};
  }

  // Closes every device channel, joins the device threads, drops the back end.
  void stop() {
    if (backend) backend->close_device_channels();
    scope.join_all();
    backend.reset();
  }

  // Attaches a Ky sensor to the Dravon platform; its instance identifier.
  std::string attach_ky(std::string_view serial, std::u16string* path = nullptr,
                        std::shared_ptr<sim::SimUsbDevice>* device = nullptr) {
    auto attached_device = std::make_shared<sim::SimUsbDevice>(
        std::make_shared<sim::ScriptedBulkModel>(transport::dravon::encode_utf16(serial)), clock);
    std::u16string attached = usb->dravon->attach(serial, attached_device);
    if (path) *path = attached;
    if (device) *device = attached_device;
    return transport::dravon::decode_utf16(attached);
  }
  // Plugs a HID device into the fake hidapi; its instance identifier.
  std::string plug_hid(std::string path, std::string serial) {
    auto record = sim::hid_record(std::move(path), 0x08F7, 0x0010, std::move(serial));
    usb->hid->plug(record, std::make_shared<sim::ScriptedHidModel>(), clock);
    return transport::usbhid::new_hid_sensor_id(record).instance_id;
  }

  void send(BackendCommand::Variant command) {
    ASSERT_TRUE(commands.send(BackendCommand{std::move(command)}));
  }
  // One pass of the loop; fails the test when the loop ends.
  void pass() {
    auto ended = backend->run_pass(ui, scope);
    ASSERT_FALSE(ended) << (ended->has_value() ? std::string("success")
                                               : ended->error().to_string());
  }
  void connect_new() {
    send(BackendCommand::ConnectNewSensors{});
    pass();
  }

  std::vector<std::string> active_ids() const {
    std::vector<std::string> ids;
    for (const auto& a : backend->active()) ids.push_back(a.sensor_id.instance_id);
    return ids;
  }
  std::vector<BackendResponse> take_responses() {
    std::vector<BackendResponse> out;
    while (auto r = responses.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  std::vector<protocol::ClientEvent> take_events() {
    std::vector<protocol::ClientEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<std::string> take_disconnects() {
    std::vector<std::string> out;
    while (auto d = disconnects.try_recv()) out.push_back(std::move(*d));
    return out;
  }
  std::vector<shared::HandlerEvent> take_ui_events() {
    std::vector<shared::HandlerEvent> out;
    std::lock_guard lock(ui_loop->mutex);
    for (auto& e : ui_loop->events)
      if (auto* h = std::get_if<shared::HandlerEvent>(&e)) out.push_back(*h);
    ui_loop->events.clear();
    return out;
  }
  // Waits (in real time) for the disconnect notice of an ended device thread.
  std::optional<std::string> next_disconnect() {
    auto d = disconnects.recv_timeout(sim::FakeDevices::kPatience);
    if (!d) return std::nullopt;
    return std::move(*d);
  }

  log::ScopedCapture cap;
  sim::HookedClock clock;
  std::shared_ptr<sim::SimUsbLayers> usb = std::make_shared<sim::SimUsbLayers>();
  sim::FakeDevices devices;
  std::shared_ptr<shared::detail::UiLoopShared> ui_loop =
      std::make_shared<shared::detail::UiLoopShared>();
  shared::UiProxy ui{ui_loop};

  transport::EventReceiver events;
  DisconnectReceiver disconnects;
  BackendCommandSender commands;
  BackendResponseReceiver responses;
  DeviceThreadScope scope;
  std::unique_ptr<Backend> backend;
};

}  // namespace tavo::backend
