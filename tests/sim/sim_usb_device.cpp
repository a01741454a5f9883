/*
 * Answers USB calls in memory, with a model standing behind the endpoints. Handles carry only a
 * number and forward their calls to the one shared device, which for bulk transfers checks
 * presence, endpoint and claim in that order before moving bytes. The device's changing state sits
 * behind one mutex, and methods ending in _locked expect the caller to hold it. Transfers, failed
 * ones included, end in record_locked, which feeds the tap and the transcript; claims and releases
 * leave no record.
 */
#include "sim/sim_usb_device.h"

#include <libusb.h>

#include <algorithm>

namespace sim {

using tavo::platform::usb::TransferResult;
using TimePoint = tavo::util::Clock::TimePoint;

// Shares ownership of the device, so the device lives at least as long as its handles. The number
// is what the device compares with the current claim.
class SimUsbHandle final : public tavo::platform::usb::UsbDeviceIo {
 public:
  SimUsbHandle(std::shared_ptr<SimUsbDevice> device, int number)
      : device_(std::move(device)), number_(number) {}
  ~SimUsbHandle() override { device_->close(number_); }

  std::string describe() const override { return "sim handle " + std::to_string(number_); }
  TransferResult control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                            std::uint16_t index, std::span<std::uint8_t> data,
                            std::chrono::milliseconds) override {
    // No handle number is passed, as control transfers need no claim; the time-out is dropped
    // because the answer is there at once.
    return device_->control_in(request_type, request, value, index, data);
  }
  TransferResult bulk_in(std::uint8_t endpoint, std::span<std::uint8_t> data,
                         std::chrono::milliseconds timeout) override {
    return device_->bulk_in(number_, endpoint, data, timeout);
  }
  TransferResult bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                          std::chrono::milliseconds) override {
    return device_->bulk_out(number_, endpoint, data);
  }
  int claim_interface(int number) override { return device_->claim(number_, number); }
  int release_interface(int number) override { return device_->release(number_, number); }

 private:
  std::shared_ptr<SimUsbDevice> device_;
  int number_;
};

SimUsbDevice::SimUsbDevice(std::shared_ptr<BulkDeviceModel> model, tavo::util::Clock& clock,
                           Options options)
    : model_(std::move(model)), clock_(clock), options_(options) {}

SimUsbDevice::SimUsbDevice(std::shared_ptr<BulkDeviceModel> model, tavo::util::Clock& clock)
    : SimUsbDevice(std::move(model), clock, Options{}) {}

// The device must already be owned by a shared_ptr, or shared_from_this throws. Handle numbers
// only count up, so a closed handle's number is not given to a later one.
std::unique_ptr<tavo::platform::usb::UsbDeviceIo> SimUsbDevice::open() {
  std::lock_guard lock(mutex_);
  ++open_handles_;
  return std::make_unique<SimUsbHandle>(shared_from_this(), next_handle_++);
}

void SimUsbDevice::unplug() {
  std::lock_guard lock(mutex_);
  plugged_ = false;
}

// Only stores the instant: plugged_ changes when gone_locked next runs, so plugged() can still say
// true after `at` until a transfer or claim comes along.
void SimUsbDevice::unplug_at(TimePoint at) {
  std::lock_guard lock(mutex_);
  unplug_at_ = at;
}

void SimUsbDevice::unplug_on_transfer(std::size_t n) {
  std::lock_guard lock(mutex_);
  transfers_until_unplug_ = n;
}

bool SimUsbDevice::plugged() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}

void SimUsbDevice::set_chunk_sizes(std::vector<std::size_t> sizes) {
  std::lock_guard lock(mutex_);
  // Replaces sizes left over from an earlier call; an empty list brings back the default chunk at
  // once.
  chunk_sizes_.assign(sizes.begin(), sizes.end());
}

void SimUsbDevice::override_descriptor(std::uint8_t type, std::uint8_t index,
                                       std::optional<Bytes> raw) {
  std::lock_guard lock(mutex_);
  // An empty vector still counts as an override and answers with zero bytes; only nullopt removes
  // the entry.
  if (raw)
    overrides_[{type, index}] = std::move(*raw);
  else
    overrides_.erase({type, index});
}

void SimUsbDevice::set_tap(CableTap tap) {
  std::lock_guard lock(mutex_);
  tap_ = std::move(tap);
}

void SimUsbDevice::keep_transcript(bool keep) {
  std::lock_guard lock(mutex_);
  keep_transcript_ = keep;
}

std::vector<SimUsbDevice::Transfer> SimUsbDevice::transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

SimUsbDevice::Bytes SimUsbDevice::bytes_written() const {
  std::lock_guard lock(mutex_);
  Bytes out;
  // Built from the transcript, so bytes moved while it was switched off are missing. Failed
  // transfers are recorded without bytes and add nothing.
  for (const auto& t : transcript_)
    if (t.kind == Transfer::Kind::BulkOut) out.insert(out.end(), t.bytes.begin(), t.bytes.end());
  return out;
}

SimUsbDevice::Bytes SimUsbDevice::bytes_read() const {
  std::lock_guard lock(mutex_);
  Bytes out;
  for (const auto& t : transcript_)
    if (t.kind == Transfer::Kind::BulkIn) out.insert(out.end(), t.bytes.begin(), t.bytes.end());
  return out;
}

std::optional<int> SimUsbDevice::claimed_by() const {
  std::lock_guard lock(mutex_);
  return claimed_by_;
}

std::size_t SimUsbDevice::open_handles() const {
  std::lock_guard lock(mutex_);
  return open_handles_;
}

// Works out whether the device is gone, and nothing here plugs it back in. With a countdown of 2,
// the first counted transfer lowers it to 1 and goes through, the second reaches 0 and fails.
// Claims and wake-ups pass false so that they don't use up the count.
bool SimUsbDevice::gone_locked(bool counts_as_transfer) {
  if (unplug_at_ && clock_.now() >= *unplug_at_) plugged_ = false;
  if (counts_as_transfer && transfers_until_unplug_ && --*transfers_until_unplug_ == 0)
    plugged_ = false;
  return !plugged_;
}

// `transferred` must not exceed the size of `bytes`; failing callers pass an empty span and 0. The
// tap runs with the mutex held, so it must not call back into this device.
TransferResult SimUsbDevice::record_locked(Transfer::Kind kind, std::uint16_t value,
                                           std::uint16_t index, int status,
                                           std::span<const std::uint8_t> bytes,
                                           std::size_t transferred) {
  const auto moved = bytes.first(transferred);
  if (tap_ && !moved.empty())
    tap_(kind == Transfer::Kind::BulkOut ? CableDirection::ToDevice : CableDirection::ToHost, moved,
         clock_.now());
  if (keep_transcript_)
    transcript_.push_back(
        Transfer{kind, value, index, status, Bytes(moved.begin(), moved.end()), clock_.now()});
  return {status, transferred};
}

// The third byte is the total length, 32 = 9 + 9 + 7 + 7, the sum of the four parts' own length
// bytes. Adding or resizing a part means changing it too.
SimUsbDevice::Bytes SimUsbDevice::configuration_descriptor() const {
  // Configuration, one interface (vendor class), its two bulk endpoints.
  Bytes config = {9,
                  2,
                  32,
                  0,
                  1,
                  1,
                  0,
                  0x80,
                  50,
                  9,
                  4,
                  options_.interface_number,
                  0,
                  2,
                  0xFF,
                  0,
                  0,
                  0,
                  7,
                  5,
                  options_.in_endpoint,
                  2,
                  64,
                  0,
                  0,
                  7,
                  5,
                  options_.out_endpoint,
                  2,
                  64,
                  0,
                  0};
  return config;
}

std::optional<SimUsbDevice::Bytes> SimUsbDevice::descriptor_locked(std::uint8_t type,
                                                                   std::uint8_t index,
                                                                   std::uint16_t) const {
  // Looked up first, so an override can replace a normal answer or supply a type that would
  // otherwise be refused. Without any answer, control_in stalls.
  if (const auto found = overrides_.find({type, index}); found != overrides_.end())
    return found->second;
  switch (type) {
    case LIBUSB_DT_DEVICE: {
      const auto descriptor = model_->device_descriptor();
      return Bytes(descriptor.begin(), descriptor.end());
    }
    case LIBUSB_DT_CONFIG:
      return configuration_descriptor();
    case LIBUSB_DT_STRING: {
      if (index == 0) return Bytes{4, LIBUSB_DT_STRING, 0x09, 0x04};  // English (US)
      const auto text = model_->string_descriptor(index);
      if (!text) return std::nullopt;
      // A descriptor's length is one byte: at most 126 UTF-16 units fit.
      const std::size_t units = std::min<std::size_t>(text->size(), 126);
      // Two header bytes plus two per unit: 3 units give 8, and 126 give 254. With 127 the sum
      // would be 256, which no longer fits the length byte.
      Bytes descriptor = {static_cast<std::uint8_t>(2 + 2 * units), LIBUSB_DT_STRING};
      for (std::size_t i = 0; i < units; ++i) {
        descriptor.push_back(static_cast<std::uint8_t>((*text)[i] & 0xFF));
        descriptor.push_back(static_cast<std::uint8_t>((*text)[i] >> 8));
      }
      return descriptor;
    }
    default:
      return std::nullopt;
  }
}

TransferResult SimUsbDevice::control_in(std::uint8_t request_type, std::uint8_t request,
                                        std::uint16_t value, std::uint16_t index,
                                        std::span<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  const auto kind = Transfer::Kind::ControlIn;
  if (gone_locked(true)) return record_locked(kind, value, index, LIBUSB_ERROR_NO_DEVICE, {}, 0);
  std::optional<Bytes> reply;
  constexpr std::uint8_t kStandardDeviceIn = 0x80;
  if (request_type == kStandardDeviceIn && request == LIBUSB_REQUEST_GET_DESCRIPTOR) {
    // The high byte of wValue is the descriptor type, the low byte its index: 0x0302 asks for
    // string 2.
    reply = descriptor_locked(static_cast<std::uint8_t>(value >> 8),
                              static_cast<std::uint8_t>(value & 0xFF), index);
  }
  if (!reply) return record_locked(kind, value, index, LIBUSB_ERROR_PIPE, {}, 0);  // stall
  // A short buffer gets the start of the descriptor and still succeeds, so a host can read the
  // first 9 bytes of the configuration to learn its total length.
  const std::size_t n = std::min(reply->size(), data.size());
  std::copy_n(reply->begin(), n, data.begin());
  return record_locked(kind, value, index, LIBUSB_SUCCESS, data, n);
}

// Asks the model only once earlier bytes are all handed over, so the rest of a chunked read goes
// out before anything newer.
void SimUsbDevice::pull_locked(std::size_t max) {
  if (!pending_in_.empty()) return;
  const auto bytes = model_->read_bulk_in(max, clock_.now());
  pending_in_.insert(pending_in_.end(), bytes.begin(), bytes.end());
}

TransferResult SimUsbDevice::bulk_in(int handle, std::uint8_t endpoint,
                                     std::span<std::uint8_t> data,
                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto kind = Transfer::Kind::BulkIn;
  if (gone_locked(true)) return record_locked(kind, endpoint, 0, LIBUSB_ERROR_NO_DEVICE, {}, 0);
  if (endpoint != options_.in_endpoint)
    return record_locked(kind, endpoint, 0, LIBUSB_ERROR_PIPE, {}, 0);
  // An unclaimed interface is refused as well, since an empty optional never equals a handle
  // number.
  if (claimed_by_ != handle) return record_locked(kind, endpoint, 0, LIBUSB_ERROR_NOT_FOUND, {}, 0);
  pull_locked(4096);
  // With a zero time-out the read doesn't wait and reports LIBUSB_ERROR_TIMEOUT if nothing is
  // ready.
  if (pending_in_.empty() && timeout.count() > 0) {
    // Wait for the device's next bytes, an unplug or the time-out, whichever comes first; a
    // wake-up that finds nothing (the device was busy) waits on, never past the time-out.
    const TimePoint deadline = clock_.now() + timeout;
    while (pending_in_.empty()) {
      const TimePoint now = clock_.now();
      if (now >= deadline) break;
      TimePoint wake = deadline;
      // Only instants after `now` may shorten the sleep; a past one would leave nothing to sleep
      // and the loop would spin. With a deadline in 100 ms, bytes due in 30 and an unplug in 20,
      // the sleep is 20 ms and the read ends with LIBUSB_ERROR_NO_DEVICE.
      if (unplug_at_ && *unplug_at_ > now && *unplug_at_ < wake) wake = *unplug_at_;
      if (const auto next = model_->next_bulk_at(now); next && *next > now && *next < wake)
        wake = *next;
      // Other threads can unplug or write during the sleep, which is why presence and pending
      // bytes are checked again afterwards.
      lock.unlock();
      if (wake > now) clock_.sleep(wake - now);
      lock.lock();
      // The read was already counted on entry; counting each wake-up would bring an
      // unplug_on_transfer forward.
      if (gone_locked(false))
        return record_locked(kind, endpoint, 0, LIBUSB_ERROR_NO_DEVICE, {}, 0);
      pull_locked(4096);
      // Bytes that are ready exactly at the deadline have just been pulled, so they still count.
      if (wake == deadline) break;
    }
  }
  if (pending_in_.empty()) return record_locked(kind, endpoint, 0, LIBUSB_ERROR_TIMEOUT, {}, 0);
  std::size_t chunk = options_.bulk_in_chunk;
  // Reached only with bytes in hand, so a read that times out doesn't use up a scripted size.
  if (!chunk_sizes_.empty()) {
    chunk = chunk_sizes_.front();
    chunk_sizes_.pop_front();
  }
  // With 100 bytes pending, a chunk of 64 and a buffer of 512, this read returns 64 and the next
  // one the remaining 36.
  const std::size_t n = std::min({chunk, pending_in_.size(), data.size()});
  std::copy_n(pending_in_.begin(), n, data.begin());
  pending_in_.erase(pending_in_.begin(), pending_in_.begin() + n);
  return record_locked(kind, endpoint, 0, LIBUSB_SUCCESS, data, n);
}

TransferResult SimUsbDevice::bulk_out(int handle, std::uint8_t endpoint,
                                      std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  const auto kind = Transfer::Kind::BulkOut;
  if (gone_locked(true)) return record_locked(kind, endpoint, 0, LIBUSB_ERROR_NO_DEVICE, {}, 0);
  if (endpoint != options_.out_endpoint)
    return record_locked(kind, endpoint, 0, LIBUSB_ERROR_PIPE, {}, 0);
  if (claimed_by_ != handle) return record_locked(kind, endpoint, 0, LIBUSB_ERROR_NOT_FOUND, {}, 0);
  // The model takes the whole buffer in one call, so a write is never partial. It runs under the
  // mutex and must not call back into this device.
  model_->on_bulk_out(data, clock_.now());
  return record_locked(kind, endpoint, 0, LIBUSB_SUCCESS, data, data.size());
}

int SimUsbDevice::claim(int handle, int number) {
  std::lock_guard lock(mutex_);
  if (gone_locked(false)) return LIBUSB_ERROR_NO_DEVICE;
  if (number != options_.interface_number) return LIBUSB_ERROR_NOT_FOUND;
  // Claiming again with the same handle succeeds; only another handle's claim is in the way.
  if (claimed_by_ && *claimed_by_ != handle) return LIBUSB_ERROR_BUSY;
  claimed_by_ = handle;
  return LIBUSB_SUCCESS;
}

int SimUsbDevice::release(int handle, int number) {
  std::lock_guard lock(mutex_);
  // Releasing twice fails the second time, because the claim is then empty.
  if (number != options_.interface_number || claimed_by_ != handle) return LIBUSB_ERROR_NOT_FOUND;
  // Dropped before the status is chosen, so the claim goes even when the device is already
  // unplugged.
  claimed_by_.reset();
  return plugged_ ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

void SimUsbDevice::close(int handle) {
  std::lock_guard lock(mutex_);
  --open_handles_;
  // Another handle's claim must survive this one closing.
  if (claimed_by_ == handle) claimed_by_.reset();
}

}  // namespace sim
