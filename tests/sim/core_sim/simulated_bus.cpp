/*
 * Plays a scenario's plug and unplug times onto simulated USB layers. The constructor flattens all
 * stays into one sorted list of changes; apply_due carries out those that have come due, and run
 * repeats it, sleeping in between, until none are left. plug_in builds a device model with its
 * cable and attaches it, and attached_ keeps what pull_out needs to remove it again. Nothing here
 * locks, so calls to apply_due and run must not overlap; main makes its first call before starting
 * the thread that runs the bus.
 */
#include "sim/core_sim/simulated_bus.h"

#include <fmt/format.h>

#include <algorithm>

#include "sensors/ky/protocol/carried_firmware.h"
#include "sensors/ky/protocol/fw_version.h"
#include "sim/core_sim/garbled_device.h"
#include "sim/godirect_simulator.h"
#include "transport/usb_ids.h"

namespace sim::core_sim {

namespace {

// The version a sensor of `product` reports once it runs the image carried
// for its type; empty when no image passes its checks.
std::string carried_image_version(std::string_view product) {
  const auto* row = tavo::sensors::ky::wire::find_product(product);
  if (!row || !row->image) return {};
  const auto image = tavo::sensors::ky::wire::carried_firmware(*row->image);
  if (!image) return {};
  const auto& h = (*image)->header;
  return tavo::sensors::ky::wire::fw_version_text(tavo::sensors::ky::wire::fw_version_from_header(
      h.fw_ver_maj, h.fw_ver_min, h.fw_ver_release, h.fw_pack_time));
}

}  // namespace

SimulatedBus::SimulatedBus(Scenario scenario, tavo::util::Clock& clock, TimePoint start,
                           std::shared_ptr<Transcript> transcript)
    : scenario_(std::move(scenario)),
      clock_(clock),
      start_(start),
      transcript_(std::move(transcript)) {
  for (std::size_t i = 0; i < scenario_.devices.size(); ++i) {
    for (const PluggedSpan& span : scenario_.devices[i].plugged) {
      changes_.push_back(Change{start_ + span.in, true, i});
      if (span.out) changes_.push_back(Change{start_ + *span.out, false, i});
    }
  }
  // At equal times pull-outs come first, so a device with stays 0 to 1500 and from 1500 is removed
  // before it is attached again. Other ties keep scenario order.
  std::stable_sort(changes_.begin(), changes_.end(), [](const Change& a, const Change& b) {
    if (a.at != b.at) return a.at < b.at;
    return !a.plug_in && b.plug_in;
  });
}

// Carries out every change up to and including `now`, in order, even when several are overdue.
// Returns the time of the next one, or nullopt when none remain.
std::optional<SimulatedBus::TimePoint> SimulatedBus::apply_due(TimePoint now) {
  for (; next_change_ < changes_.size() && changes_[next_change_].at <= now; ++next_change_) {
    const Change& change = changes_[next_change_];
    if (change.plug_in)
      plug_in(change.device, now);
    else
      pull_out(change.device);
  }
  if (next_change_ == changes_.size()) return std::nullopt;
  return changes_[next_change_].at;
}

// Returns after the last change, at once for a scenario without devices. The clock is read again
// after applying, so time spent there shortens the sleep.
void SimulatedBus::run() {
  while (auto next = apply_due(clock_.now())) {
    const auto wait = *next - clock_.now();
    if (wait.count() > 0) clock_.sleep(wait);
  }
}

std::vector<std::string> SimulatedBus::plugged() const {
  std::vector<std::string> serials;
  for (const auto& [index, attached] : attached_)
    serials.push_back(scenario_.devices[index].serial);
  return serials;
}

// Made on first use and then kept, so sensors on the same hub share one object, also across
// replugs.
std::shared_ptr<KyUsbHub> SimulatedBus::hub(std::uint8_t number) {
  auto& made = hubs_[number];
  if (!made) made = std::make_shared<KyUsbHub>(start_);
  return made;
}

// Builds a new model for each stay, so a replugged device starts afresh. `now` becomes the
// power-on time, while garbage spans still count from the start of the bus.
void SimulatedBus::plug_in(std::size_t index, TimePoint now) {
  const ScenarioDevice& device = scenario_.devices[index];
  Attached attached;
  CableTap tap = transcript_ ? transcript_->tap_for(device.serial) : CableTap{};
  if (const auto* ky = std::get_if<KyScenarioDevice>(&device.kind)) {
    KySimConfig config;
    config.product_code = ky->product;
    config.serial_number = device.serial;
    config.firmware_version = ky->firmware;
    config.upload_version = carried_image_version(ky->product);
    config.sample_format = ky->binary_samples ? KySampleFormat::Binary : KySampleFormat::Text;
    config.channels = ky->channels;
    // The reader gives a stimulator a buffer of at least 1, so this holds for one with 0 outputs
    // too.
    if (ky->outputs > 0 || ky->output_buffer > 0)
      config.stimulator =
          KyStimulatorConfig{.channels = ky->outputs, .buffer_size = ky->output_buffer};
    config.hub = hub(ky->hub);
    config.power_on = now;
    std::shared_ptr<BulkDeviceModel> model = std::make_shared<KySensorSim>(config);
    if (!device.garbage.empty())
      model = std::make_shared<GarbledBulkModel>(std::move(model),
                                                 Garbler(device.serial, device.garbage, start_));
    auto cable = std::make_shared<SimUsbDevice>(std::move(model), clock_);
    cable->keep_transcript(false);
    if (tap) cable->set_tap(std::move(tap));
    attached.dravon_path = layers_->dravon->attach(
        device.serial, cable,
        std::vector<std::string>{
            fmt::format("PCIROOT(0)#PCI(1400)#USBROOT({})#USB({})", ky->hub, ky->port)});
    attached.bus = static_cast<std::uint8_t>(ky->hub + 1);
    attached.address = next_address_;
    // USB addresses end at 127, so the count goes back to 2. A replugged sensor takes the next
    // address, not its old one.
    next_address_ = next_address_ == 127 ? 2 : static_cast<std::uint8_t>(next_address_ + 1);
    layers_->hotplug->attach(tavo::platform::usb::UsbDeviceRef(attached.bus, attached.address,
                                                               tavo::transport::kMakerVendorId,
                                                               tavo::transport::kDravonProductId));
  } else {
    const auto& godirect = std::get<GoDirectScenarioDevice>(device.kind);
    auto simulator =
        std::make_shared<GoDirectSimulator>(godirect_profile(godirect.model), device.serial);
    // The number goes up with each plug-in, so a replugged device gets a new path.
    auto record = hid_record(fmt::format("/dev/hidraw{}", next_hidraw_++), kGoDirectVendorId,
                             kGoDirectProductId, device.serial);
    record.product_string = simulator->device_name();
    std::shared_ptr<HidDeviceModel> model = simulator;
    if (!device.garbage.empty())
      model = std::make_shared<GarbledHidModel>(std::move(model),
                                                Garbler(device.serial, device.garbage, start_));
    auto cable = std::make_shared<SimHidDevice>(std::move(record), model, clock_);
    cable->set_report_interval(std::chrono::milliseconds(1));  // one report per USB frame
    cable->keep_transcript(false);
    if (tap) cable->set_tap(std::move(tap));
    // Must be read before the cable is moved into the HID layer; pull_out unplugs by this path.
    attached.hid_path = cable->record().path;
    layers_->hid->plug(std::move(cable));
  }
  attached_[index] = std::move(attached);
}

// Does nothing for a device that is not attached.
void SimulatedBus::pull_out(std::size_t index) {
  const auto found = attached_.find(index);
  if (found == attached_.end()) return;
  const Attached& attached = found->second;
  // Only the Ky branch of plug_in sets dravon_path, so an empty one marks a HID device. A Ky
  // sensor was announced to two layers and has to leave both.
  if (!attached.dravon_path.empty()) {
    layers_->dravon->detach(attached.dravon_path);
    layers_->hotplug->detach(attached.bus, attached.address);
  } else {
    layers_->hid->unplug(attached.hid_path);
  }
  attached_.erase(found);
}

}  // namespace sim::core_sim
