// A fake hidapi for tests: HID devices plugged into it as `SimHidDevice`s,
// each answering through a `HidDeviceModel`.
//
// A `SimHidDevice` is the cable of one device: an opened handle reads the
// model's 64-byte input reports (hidraw hands over unnumbered reports without
// a report number), passes output reports to the model, and waits on the
// test's clock as hid_read_timeout does: a read with nothing ready returns as
// soon as a report is ready (it sleeps until the model's next report time,
// the unplug time or its time-out, whichever comes first, and looks again),
// and returns 0 only when its time-out has passed without one; a time-out of
// 0 does not wait. Unplugging (now, at a time during a wait, or at the n-th
// next call) makes every later call of its handles fail with hidapi's texts.
// Every report in either direction is kept in a transcript (unless switched
// off) and passed to the tap, if any. All calls are safe
// from any thread; waits happen outside the device's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/device_model.h"
#include "transport/hid/hid_api.h"

namespace sim {

class SimHidDevice : public std::enable_shared_from_this<SimHidDevice> {
 public:
  using Bytes = std::vector<std::uint8_t>;
  struct Report {
    bool input = true;  // false: an output report
    Bytes bytes;
    tavo::util::Clock::TimePoint at;
  };

  // `clock` must outlive the device and its handles.
  SimHidDevice(tavo::transport::hid::HidDeviceRecord record, std::shared_ptr<HidDeviceModel> model,
               tavo::util::Clock& clock);

  const tavo::transport::hid::HidDeviceRecord& record() const { return record_; }
  std::unique_ptr<tavo::transport::hid::HidDevice> open();

  void unplug();
  // Unplugs at `at`: a read waiting across that time fails then.
  void unplug_at(tavo::util::Clock::TimePoint at);
  // The `n`-th next read or write (1: the next one) finds the device gone.
  void unplug_on_call(std::size_t n);
  bool plugged() const;
  // How many bytes each input report hands over (64 by default; fewer
  // models a device with shorter reports).
  void set_report_length(std::size_t length);
  // Input reports come at least `interval` apart, as an interrupt endpoint
  // polled once per USB frame hands them over (default: no gap).
  void set_report_interval(tavo::util::Clock::Duration interval);

  // The tap hears every output report (ToDevice, report number first) and the
  // bytes of every input report handed over (ToHost).
  void set_tap(CableTap tap);
  // Off: reports are no longer kept (a long-running simulation).
  void keep_transcript(bool keep);

  std::vector<Report> transcript() const;
  std::size_t reads() const;

 private:
  friend class SimHidHandle;
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer, int timeout_ms);
  std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report);
  // True (and marks it so) when the device is gone at `now` or by this call.
  bool gone_locked(tavo::util::Clock::TimePoint now, bool counts_as_call);
  // The next input report handed over at `now`, if one is ready.
  std::optional<std::array<std::uint8_t, 64>> ready_report_locked(tavo::util::Clock::TimePoint now);
  // When to look for a report again: the earliest of the model's next report,
  // the unplug time and `deadline`, never before `now`.
  tavo::util::Clock::TimePoint wake_time_locked(tavo::util::Clock::TimePoint now,
                                                tavo::util::Clock::TimePoint deadline) const;

  tavo::transport::hid::HidDeviceRecord record_;
  std::shared_ptr<HidDeviceModel> model_;
  tavo::util::Clock& clock_;
  mutable std::mutex mutex_;
  bool plugged_ = true;
  std::optional<tavo::util::Clock::TimePoint> unplug_at_;
  std::optional<std::size_t> calls_until_unplug_;
  std::size_t report_length_ = 64;
  tavo::util::Clock::Duration report_interval_{};
  std::optional<tavo::util::Clock::TimePoint> last_input_at_;
  std::size_t reads_ = 0;
  std::vector<Report> transcript_;
  bool keep_transcript_ = true;
  CableTap tap_;

  void record_locked(bool input, std::span<const std::uint8_t> bytes);
};

class FakeHidApi final : public tavo::transport::hid::HidApi {
 public:
  // Plugs a device in; the listing shows it in plug order.
  void plug(std::shared_ptr<SimHidDevice> device);
  std::shared_ptr<SimHidDevice> plug(tavo::transport::hid::HidDeviceRecord record,
                                     std::shared_ptr<HidDeviceModel> model,
                                     tavo::util::Clock& clock);
  // Unplugs the device at `path` and removes it from the listing.
  void unplug(const std::string& path);
  // Later listings (or opens) fail with `error` (none: they work again).
  void fail_enumeration(std::optional<std::string> error);
  void fail_open(std::optional<std::string> error);
  std::size_t opens() const;

  std::expected<std::vector<tavo::transport::hid::HidDeviceRecord>, std::string> enumerate()
      override;
  std::expected<std::unique_ptr<tavo::transport::hid::HidDevice>, std::string> open_path(
      std::string_view path) override;
  std::expected<std::unique_ptr<tavo::transport::hid::HidDevice>, std::string> open(
      std::uint16_t vendor_id, std::uint16_t product_id,
      const std::optional<std::string>& serial_number) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimHidDevice>> devices_;
  std::optional<std::string> enumeration_error_;
  std::optional<std::string> open_error_;
  std::size_t opens_ = 0;
};

// A record of a USB HID device for tests.
tavo::transport::hid::HidDeviceRecord hid_record(std::string path, std::uint16_t vendor_id,
                                                 std::uint16_t product_id,
                                                 std::optional<std::string> serial,
                                                 int interface_number = 0);

}  // namespace sim
