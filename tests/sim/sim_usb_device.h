// A simulated USB device with one interface and a bulk IN and a bulk OUT
// endpoint, speaking the real bytes of USB: GET_DESCRIPTOR control transfers
// answer with the model's device descriptor, a configuration descriptor of
// the one interface, and string descriptors (header and UTF-16LE text);
// bulk OUT bytes go to the model, and bulk IN reads hand over what the model
// has ready, cut into chunks (`set_chunk_sizes`, else `Options::bulk_in_chunk`).
//
// Handles from `open` behave as libusb's (`UsbDeviceIo`): bulk transfers need
// the interface claimed by that handle, a second handle's claim is busy, and
// a closed handle lets go of its claim. A bulk IN read with nothing ready
// sleeps its time-out on the test's clock and asks once more. Unplugging (now,
// at a time during a wait, or at the n-th next transfer) makes every later call
// fail with LIBUSB_ERROR_NO_DEVICE. Every transfer is kept in a transcript
// (unless switched off) and the bytes it moved are passed to the tap, if any.
// Safe from any thread; waits happen outside the device's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/usb/usb_device_io.h"
#include "sim/device_model.h"

namespace sim {

class SimUsbDevice : public std::enable_shared_from_this<SimUsbDevice> {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Options {
    std::size_t bulk_in_chunk = 64;  // the most one bulk IN read hands over
    std::uint8_t interface_number = 0;
    std::uint8_t in_endpoint = 0x81;
    std::uint8_t out_endpoint = 0x02;
  };

  struct Transfer {
    enum class Kind : std::uint8_t { ControlIn, BulkIn, BulkOut };
    Kind kind = Kind::ControlIn;
    // Control transfers: the setup's wValue and wIndex; bulk: the endpoint in `value`.
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    int status = 0;  // the libusb status the transfer ended with
    Bytes bytes;     // what moved
    tavo::util::Clock::TimePoint at;
  };

  // `clock` must outlive the device and its handles.
  SimUsbDevice(std::shared_ptr<BulkDeviceModel> model, tavo::util::Clock& clock, Options options);
  SimUsbDevice(std::shared_ptr<BulkDeviceModel> model, tavo::util::Clock& clock);

  std::unique_ptr<tavo::platform::usb::UsbDeviceIo> open();

  void unplug();
  void unplug_at(tavo::util::Clock::TimePoint at);
  // The `n`-th next transfer (1: the next one) finds the device gone.
  void unplug_on_transfer(std::size_t n);
  bool plugged() const;

  // Successive bulk IN reads hand over at most these many bytes, then
  // Options::bulk_in_chunk again.
  void set_chunk_sizes(std::vector<std::size_t> sizes);
  // Answers GET_DESCRIPTOR of `type`/`index` with `raw` as it is (none: the
  // normal answer again), for devices that get their descriptors wrong.
  void override_descriptor(std::uint8_t type, std::uint8_t index, std::optional<Bytes> raw);

  // The tap hears the bytes of every transfer that moved some, control
  // transfers included (ToHost).
  void set_tap(CableTap tap);
  // Off: transfers are no longer kept (a long-running simulation).
  void keep_transcript(bool keep);

  std::vector<Transfer> transcript() const;
  // All bytes of the bulk OUT / bulk IN transfers, in order.
  Bytes bytes_written() const;
  Bytes bytes_read() const;
  // The handle number holding the interface (handles count from 1), if any.
  std::optional<int> claimed_by() const;
  std::size_t open_handles() const;

 private:
  friend class SimUsbHandle;
  using TransferResult = tavo::platform::usb::TransferResult;

  TransferResult control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                            std::uint16_t index, std::span<std::uint8_t> data);
  TransferResult bulk_in(int handle, std::uint8_t endpoint, std::span<std::uint8_t> data,
                         std::chrono::milliseconds timeout);
  TransferResult bulk_out(int handle, std::uint8_t endpoint, std::span<const std::uint8_t> data);
  int claim(int handle, int number);
  int release(int handle, int number);
  void close(int handle);

  bool gone_locked(bool counts_as_transfer);
  std::optional<Bytes> descriptor_locked(std::uint8_t type, std::uint8_t index,
                                         std::uint16_t language) const;
  Bytes configuration_descriptor() const;
  void pull_locked(std::size_t max);
  TransferResult record_locked(Transfer::Kind kind, std::uint16_t value, std::uint16_t index,
                               int status, std::span<const std::uint8_t> bytes,
                               std::size_t transferred);

  std::shared_ptr<BulkDeviceModel> model_;
  tavo::util::Clock& clock_;
  Options options_;
  mutable std::mutex mutex_;
  bool plugged_ = true;
  std::optional<tavo::util::Clock::TimePoint> unplug_at_;
  std::optional<std::size_t> transfers_until_unplug_;
  std::deque<std::uint8_t> pending_in_;
  std::deque<std::size_t> chunk_sizes_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, Bytes> overrides_;
  std::vector<Transfer> transcript_;
  bool keep_transcript_ = true;
  CableTap tap_;
  std::optional<int> claimed_by_;
  int next_handle_ = 1;
  std::size_t open_handles_ = 0;
};

}  // namespace sim
