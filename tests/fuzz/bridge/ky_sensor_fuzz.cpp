// Fuzz target: what a Ky sensor answers, through the line exchange and the
// readers of its replies and data lines.
//
// Input: one byte of choices (bit 0: a clock reading is known; bit 1: the
// sensor is sampling; bits 2-7: the product row), then the sensor's replies
// separated by 0x1E: each written command line takes the next reply as the
// bytes of its following read (an empty reply is silence). Runs the identity
// read (application or boot-loader mode), the model's static facts, the
// offset wait, the stimulator's output set-up and one fill pass, then takes
// every reply left as data and processes the data lines. The sensor's clock
// is virtual, so the exchange's time-outs cost no real time.
//
// Invariants: nothing crashes or hangs, and a failed data line leaves the
// later lines queued (the queue shrinks at every step).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device_sync/usb_sof_barrier.h"
#include "fuzz_driver.h"
#include "fuzz_log.h"
#include "protocol/client_event.h"
#include "sensors/ky/driver/device_comms.h"
#include "sensors/ky/driver/device_types.h"
#include "sensors/ky/driver/firmware_update.h"
#include "sensors/ky/driver/ky_sensor.h"
#include "sensors/ky/driver/sample_lines.h"
#include "sensors/ky/driver/static_info.h"
#include "sensors/ky/protocol/product_table.h"
#include "transport/device_channels.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/log.h"

namespace {

using namespace tavo::sensors::ky::driver;
using namespace tavo::sensors::ky::wire;
using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> split_replies(std::span<const std::uint8_t> bytes) {
  std::vector<Bytes> replies(1);
  for (std::uint8_t b : bytes) {
    if (b == 0x1E)
      replies.emplace_back();
    else
      replies.back().push_back(b);
  }
  return replies;
}

// Virtual time that keeps no record of its sleeps (a run sleeps thousands of times).
class VirtualClock final : public tavo::util::Clock {
 public:
  TimePoint now() const override { return now_; }
  void sleep(Duration duration) override { now_ += duration; }
  void advance(Duration duration) { now_ += duration; }

 private:
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
};

// The sensor's side of the link: each write takes the next reply as the bytes
// of a later read, while answering; a read with nothing queued waits out its
// time-out on the virtual clock, as a USB read would.
class ScriptedSensor final : public tavo::transport::SensorTransport {
 public:
  ScriptedSensor(tavo::transport::SensorId id, VirtualClock& clock, std::vector<Bytes> replies)
      : id_(std::move(id)), clock_(clock), replies_(std::move(replies)) {}

  // From now on every reply left arrives unasked, one per read.
  void stop_answering() {
    for (; next_ < replies_.size(); ++next_) queued_.push_back(std::move(replies_[next_]));
  }
  std::size_t queued() const { return queued_.size(); }

  std::expected<Bytes, tavo::protocol::BridgeError> read(
      std::optional<tavo::util::Clock::Duration> timeout) override {
    if (queued_.empty()) {
      clock_.advance(timeout.value_or(io_timeout()));
      return Bytes{};
    }
    Bytes bytes = std::move(queued_.front());
    queued_.pop_front();
    return bytes;
  }
  std::expected<std::size_t, tavo::protocol::BridgeError> write(
      std::span<const std::uint8_t> bytes) override {
    if (next_ < replies_.size()) queued_.push_back(std::move(replies_[next_++]));
    return bytes.size();
  }
  tavo::transport::SensorId sensor_id() const override { return id_; }
  std::expected<void, tavo::protocol::BridgeError> update_sensor_info(
      tavo::transport::SensorId id) override {
    id_ = std::move(id);
    return {};
  }
  bool is_connected() override { return true; }
  tavo::util::Clock::Duration io_timeout() const override { return std::chrono::milliseconds(50); }

 private:
  tavo::transport::SensorId id_;
  VirtualClock& clock_;
  std::vector<Bytes> replies_;
  std::size_t next_ = 0;
  std::deque<Bytes> queued_;
};

// A sensor object on the scripted link, with the other ends of its queues.
struct Bench {
  explicit Bench(std::vector<Bytes> replies)
      : Bench(std::move(replies), tavo::util::make_channel<tavo::transport::SensorMessage>(),
              tavo::util::make_channel<tavo::transport::SensorResponse>(),
              tavo::util::make_channel<tavo::protocol::ClientEvent>()) {}

  void drain() {
    while (events.try_recv()) {
    }
    while (responses.try_recv()) {
    }
  }

  VirtualClock clock;
  ScriptedSensor* link;
  tavo::transport::SensorMessageSender messages;
  tavo::transport::SensorResponseReceiver responses;
  tavo::transport::EventReceiver events;
  KySensor sensor;

 private:
  Bench(std::vector<Bytes> replies,
        std::pair<tavo::transport::SensorMessageSender, tavo::transport::SensorMessageReceiver> m,
        std::pair<tavo::transport::SensorResponseSender, tavo::transport::SensorResponseReceiver> r,
        std::pair<tavo::transport::EventSender, tavo::transport::EventReceiver> e)
      : messages(std::move(m.first)),
        responses(std::move(r.second)),
        events(std::move(e.second)),
        sensor(make_link(std::move(replies)), std::move(m.second), std::move(r.first),
               std::move(e.first), 0, tavo::device_sync::UsbSofBarrier(clock), clock) {}

  std::unique_ptr<ScriptedSensor> make_link(std::vector<Bytes> replies) {
    tavo::transport::SensorId id;
    id.instance_id = "usb:KY-WOK-00012";
    id.product_name = "KY-WOK";
    id.serial_number = "KY-WOK-00012";
    auto made = std::make_unique<ScriptedSensor>(std::move(id), clock, std::move(replies));
    link = made.get();
    return made;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_bridge::install_log_sink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t choices = data[0];
  Bench h(split_replies({data + 1, size - 1}));
  ScriptedSensor& link = *h.link;

  const auto table = product_table();
  const ProductEntry& product = table[(choices >> 2) % table.size()];
  h.sensor.device_type = device_type_for_product(product.code);

  if (auto identity = read_device_identity(h.sensor)) h.sensor.sensor_info = identity->info;
  tavo::protocol::DeviceStaticInfo info;
  (void)h.sensor.device_type->device_static_info(h.sensor, info);
  (void)static_info::query_offset_wait(h.sensor, info);
  if (product.is_stimulator()) {
    tavo::protocol::StartAnalogOutChannel channel{.channel = 1,
                                                  .sampler_interval = 1000,
                                                  .samples = {0, 100, -100, 32767, -32768},
                                                  .gain_id = 1,
                                                  .samples_generation = 2};
    if (h.sensor.device_type->start_analog_out(h.sensor, channel)) {
      (void)h.sensor.device_type->analog_out_samples(h.sensor, SamplesAction::Append, 1, 2,
                                                     {1, 2, 3});
      (void)h.sensor.device_type->fill_analog_out(h.sensor, h.sensor.event_tx);
    }
  }
  h.drain();

  // What is left arrives unasked, as a sampling sensor sends it.
  link.stop_answering();
  if (choices & 1) h.sensor.ky_sync = tavo::sensors::ky::driver::KySync{};
  if (choices & 2) {
    h.sensor.sampling_start = h.clock.now();
    h.sensor.sample_period_us = 1000;
  }
  while (link.queued() > 0) {
    if (!device_comms::read_lines(h.sensor)) break;
  }
  while (!h.sensor.data_lines.empty()) {
    const std::size_t before = h.sensor.data_lines.size();
    if (process_data_lines(h.sensor)) {
      FUZZ_CHECK(h.sensor.data_lines.empty());
      break;
    }
    FUZZ_CHECK(h.sensor.data_lines.size() < before, "a failed line stayed queued");
    h.drain();
  }
  h.drain();
  return 0;
}
