/*
 * Simulates HID devices on the test's clock behind the hidapi interface. FakeHidApi looks a device
 * up under its own lock and hands out a SimHidHandle, which forwards reads and writes to the
 * shared SimHidDevice. There a read polls the HidDeviceModel and sleeps until something can have
 * changed, while a write goes straight to the model. Both first check whether the device is gone.
 * Where both locks are needed, FakeHidApi's is taken before the device's; methods ending in
 * _locked expect the device's lock to be held.
 */
#include "sim/fake_hid_api.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace sim {

namespace hid = tavo::transport::hid;
using TimePoint = tavo::util::Clock::TimePoint;

namespace {

constexpr std::string_view kReadGone =
    "hid_read_timeout: unexpected poll error (device disconnected)";
constexpr std::string_view kWriteGone = "hid_write: No such device";

}  // namespace

// Shares ownership of the device, so a handle outlives the device's removal from FakeHidApi's
// list; its calls then fail with the texts above.
class SimHidHandle final : public hid::HidDevice {
 public:
  explicit SimHidHandle(std::shared_ptr<SimHidDevice> device) : device_(std::move(device)) {}
  std::expected<std::size_t, std::string> read_timeout(std::span<std::uint8_t> buffer,
                                                       int timeout_ms) override {
    return device_->read(buffer, timeout_ms);
  }
  std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report) override {
    return device_->write(report);
  }

 private:
  std::shared_ptr<SimHidDevice> device_;
};

SimHidDevice::SimHidDevice(hid::HidDeviceRecord record, std::shared_ptr<HidDeviceModel> model,
                           tavo::util::Clock& clock)
    : record_(std::move(record)), model_(std::move(model)), clock_(clock) {}

// Needs a device already owned by a shared_ptr, as shared_from_this throws otherwise. plugged_ is
// not checked: a handle to an unplugged device is still handed out, and its first read or write
// fails.
std::unique_ptr<hid::HidDevice> SimHidDevice::open() {
  return std::make_unique<SimHidHandle>(shared_from_this());
}

void SimHidDevice::unplug() {
  std::lock_guard lock(mutex_);
  plugged_ = false;
}

// Only stores the time; plugged() can still answer true after `at` until a read or write looks at
// the clock.
void SimHidDevice::unplug_at(TimePoint at) {
  std::lock_guard lock(mutex_);
  unplug_at_ = at;
}

void SimHidDevice::unplug_on_call(std::size_t n) {
  std::lock_guard lock(mutex_);
  calls_until_unplug_ = n;
}

bool SimHidDevice::plugged() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}

void SimHidDevice::set_report_length(std::size_t length) {
  std::lock_guard lock(mutex_);
  // Reports are 64-byte arrays, so a larger length would make read copy past their end.
  report_length_ = std::min<std::size_t>(length, 64);
}

void SimHidDevice::set_tap(CableTap tap) {
  std::lock_guard lock(mutex_);
  tap_ = std::move(tap);
}

void SimHidDevice::keep_transcript(bool keep) {
  std::lock_guard lock(mutex_);
  keep_transcript_ = keep;
}

// Runs under the device's lock, so a tap that calls back into this device would deadlock.
void SimHidDevice::record_locked(bool input, std::span<const std::uint8_t> bytes) {
  const TimePoint now = clock_.now();
  if (tap_) tap_(input ? CableDirection::ToHost : CableDirection::ToDevice, bytes, now);
  if (keep_transcript_)
    transcript_.push_back(Report{input, Bytes(bytes.begin(), bytes.end()), now});
}

std::vector<SimHidDevice::Report> SimHidDevice::transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

std::size_t SimHidDevice::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// The countdown falls once per read or write: after unplug_on_call(3) two calls pass, and the
// third takes it from 1 to 0 and finds the device gone. The check after a sleep passes false, so a
// long wait still counts as one call.
bool SimHidDevice::gone_locked(TimePoint now, bool counts_as_call) {
  if (unplug_at_ && now >= *unplug_at_) plugged_ = false;
  if (counts_as_call && calls_until_unplug_ && --*calls_until_unplug_ == 0) plugged_ = false;
  return !plugged_;
}

void SimHidDevice::set_report_interval(tavo::util::Clock::Duration interval) {
  std::lock_guard lock(mutex_);
  report_interval_ = interval;
}

// The model is not asked before the interval is over: with 1 ms and the last report at 10 ms, a
// look at 10.5 ms gives nothing and one at 11 ms asks. Only a report handed over moves
// last_input_at_.
std::optional<std::array<std::uint8_t, 64>> SimHidDevice::ready_report_locked(TimePoint now) {
  if (last_input_at_ && now < *last_input_at_ + report_interval_) return std::nullopt;
  auto report = model_->next_input_report(now);
  if (report) last_input_at_ = now;
  return report;
}

// Example: now 10 ms, deadline 50 ms, the model's next report at 12 ms. A last report at 9 ms with
// a 5 ms interval moves that to 14 ms, and an unplug time of 13 ms brings the result to 13 ms.
TimePoint SimHidDevice::wake_time_locked(TimePoint now, TimePoint deadline) const {
  TimePoint wake = deadline;
  if (auto ready = model_->next_report_at(now)) {
    if (last_input_at_) ready = std::max(*ready, *last_input_at_ + report_interval_);
    wake = std::min(wake, *ready);
  }
  if (unplug_at_) wake = std::min(wake, *unplug_at_);
  return std::max(wake, now);
}

std::expected<std::size_t, std::string> SimHidDevice::read(std::span<std::uint8_t> buffer,
                                                           int timeout_ms) {
  // A smallest step for a model whose report time has come but that has no
  // report yet: the wait then still ends.
  constexpr auto kMinStep = std::chrono::microseconds(100);
  std::unique_lock lock(mutex_);
  ++reads_;
  if (gone_locked(clock_.now(), true)) return std::unexpected(std::string(kReadGone));
  // hidapi waits without end for a negative time-out; the longest wait does here.
  const TimePoint deadline =
      clock_.now() + std::chrono::milliseconds(timeout_ms < 0 ? INT_MAX : timeout_ms);
  std::optional<std::array<std::uint8_t, 64>> report;
  for (;;) {
    const TimePoint now = clock_.now();
    report = ready_report_locked(now);
    // The report is looked for before the deadline is tested, so a time-out of 0 still gets a
    // report that is ready.
    if (report || now >= deadline) break;
    // With a report time already reached and 5 ms left, this wakes after 100 us; with 40 us left,
    // after 40 us, never past the deadline.
    const TimePoint wake =
        std::max(wake_time_locked(now, deadline), std::min(now + kMinStep, deadline));
    // Other threads can write or unplug during the sleep, so the device is checked again once the
    // lock is back.
    lock.unlock();
    clock_.sleep(wake - now);
    lock.lock();
    if (gone_locked(clock_.now(), false)) return std::unexpected(std::string(kReadGone));
  }
  if (!report) return 0;
  // A buffer shorter than the report cuts it; the rest is not kept for the next read.
  const std::size_t n = std::min(report_length_, buffer.size());
  std::copy_n(report->begin(), n, buffer.begin());
  record_locked(true, std::span<const std::uint8_t>(report->data(), n));
  return n;
}

std::expected<std::size_t, std::string> SimHidDevice::write(std::span<const std::uint8_t> report) {
  std::lock_guard lock(mutex_);
  if (gone_locked(clock_.now(), true)) return std::unexpected(std::string(kWriteGone));
  record_locked(false, report);
  model_->on_output_report(report, clock_.now());
  return report.size();
}

void FakeHidApi::plug(std::shared_ptr<SimHidDevice> device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
}

std::shared_ptr<SimHidDevice> FakeHidApi::plug(hid::HidDeviceRecord record,
                                               std::shared_ptr<HidDeviceModel> model,
                                               tavo::util::Clock& clock) {
  auto device = std::make_shared<SimHidDevice>(std::move(record), std::move(model), clock);
  // No lock is held here, because the other overload takes the same non-recursive mutex.
  plug(device);
  return device;
}

void FakeHidApi::unplug(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [&](const auto& device) {
    if (device->record().path != path) return false;
    device->unplug();
    return true;
  });
}

void FakeHidApi::fail_enumeration(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(error);
}

void FakeHidApi::fail_open(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(error);
}

std::size_t FakeHidApi::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::expected<std::vector<hid::HidDeviceRecord>, std::string> FakeHidApi::enumerate() {
  std::lock_guard lock(mutex_);
  if (enumeration_error_) return std::unexpected(*enumeration_error_);
  std::vector<hid::HidDeviceRecord> records;
  for (const auto& device : devices_) records.push_back(device->record());
  return records;
}

std::expected<std::unique_ptr<hid::HidDevice>, std::string> FakeHidApi::open_path(
    std::string_view path) {
  std::lock_guard lock(mutex_);
  // Counts attempts, so opens() includes those that fail.
  ++opens_;
  if (open_error_) return std::unexpected(*open_error_);
  for (const auto& device : devices_)
    if (device->record().path == path) return device->open();
  return std::unexpected(std::string("hid_open_path: failed to open device"));
}

std::expected<std::unique_ptr<hid::HidDevice>, std::string> FakeHidApi::open(
    std::uint16_t vendor_id, std::uint16_t product_id,
    const std::optional<std::string>& serial_number) {
  std::lock_guard lock(mutex_);
  ++opens_;
  if (open_error_) return std::unexpected(*open_error_);
  for (const auto& device : devices_) {
    const auto& record = device->record();
    // Without a serial number the first match in plug order wins; with one, a record that has no
    // serial does not match.
    if (record.vendor_id == vendor_id && record.product_id == product_id &&
        (!serial_number || record.serial_number == serial_number))
      return device->open();
  }
  return std::unexpected(std::string("hid_open: device not found"));
}

hid::HidDeviceRecord hid_record(std::string path, std::uint16_t vendor_id, std::uint16_t product_id,
                                std::optional<std::string> serial, int interface_number) {
  hid::HidDeviceRecord record;
  record.path = std::move(path);
  record.vendor_id = vendor_id;
  record.product_id = product_id;
  record.serial_number = std::move(serial);
  record.interface_number = interface_number;
  record.bus_type = hid::HidBusType::Usb;
  return record;
}

}  // namespace sim
