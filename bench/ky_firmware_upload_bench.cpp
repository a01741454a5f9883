// Upload of the largest carried Ky firmware image (JQStimulator.zrnfw, 953
// packets) to a simulated boot loader that answers at once, on the steady
// clock: what the driver costs per packet (serialising, the exchange, the
// reply's framing) when the sensor is never the bottleneck. Each iteration is
// one whole upload to a fresh sensor, from the first packet through "*f" and
// the jump to the application. Goal: under 5 s per upload.
//
// Time: one whole upload. Counter: packets_per_second.
#include <benchmark/benchmark.h>

#include "device_sync/usb_sof_barrier.h"
#include "sensors/ky/driver/device_types.h"
#include "sensors/ky/driver/firmware_update.h"
#include "sensors/ky/protocol/carried_firmware.h"
#include "sim/ky_sensor_sim.h"
#include "sim/ky_sim_transport.h"
#include "transport/device_channels.h"
#include "util/channel.h"

namespace {

using namespace tavo;

void BM_UploadLargestImage(benchmark::State& state) {
  const auto image =
      sensors::ky::wire::carried_firmware(sensors::ky::wire::FirmwareImage::Stimulator);
  if (!image) {
    state.SkipWithError("the carried image does not pass its checks");
    return;
  }
  util::Clock& clock = util::steady_clock();
  std::size_t packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sim::KySimConfig config;
    config.product_code = "JQ-MAF";
    config.mode = sim::KySimMode::BootLoader;
    config.hardware_variant = 0;
    config.reply_latency = {};
    config.upload_version = "1.0.2";
    auto device = std::make_shared<sim::KySensorSim>(config);
    auto [message_tx, message_rx] = util::make_channel<transport::SensorMessage>();
    auto [response_tx, response_rx] = util::make_channel<transport::SensorResponse>();
    auto [event_tx, event_rx] = util::make_channel<protocol::ClientEvent>();
    sensors::ky::driver::KySensor sensor(
        sim::make_ky_sim_transport(device, clock), std::move(message_rx), std::move(response_tx),
        std::move(event_tx), 0, device_sync::UsbSofBarrier(clock), clock);
    sensor.device_type = sensors::ky::driver::device_type_for_product("JQ-MAF");
    sensors::ky::wire::FirmwareUpdate copy = **image;
    state.ResumeTiming();

    const auto result = sensors::ky::driver::upload_firmware(sensor, std::move(copy));

    state.PauseTiming();
    // A complete upload ends with the sensor restarting into its new application.
    if (result || result.error().kind() != protocol::BridgeError::Kind::KySensorRebooting ||
        device->flash().accepted_packets() != (*image)->packets.size()) {
      state.SkipWithError("the upload did not complete");
      break;
    }
    packets += (*image)->packets.size();
    sensor.running = false;
    state.ResumeTiming();
  }
  state.counters["packets_per_second"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UploadLargestImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
