/*
 * Plays a bulk USB device from scripted data. Bytes for the IN pipe wait in one queue, filled by
 * the test and by the responder's replies to OUT writes, and reads drain it strictly from the
 * front. One mutex guards the queue, the descriptors and the log of written bytes.
 */
#include "sim/scripted_bulk_model.h"

#include <algorithm>

#include "transport/usb_ids.h"

namespace sim {

ScriptedBulkModel::ScriptedBulkModel(std::u16string serial) {
  using tavo::transport::kDravonProductId;
  using tavo::transport::kMakerVendorId;
  // 16-bit fields are stored low byte first, so 0x00, 0x02 reads as 0x0200. The 1, 2 and
  // kSerialIndex near the end are the string indexes filled in below.
  device_descriptor_ = {18,
                        1,
                        0x00,
                        0x02,  // USB 2.0
                        0xFF,
                        0x00,
                        0x00,
                        64,
                        kMakerVendorId & 0xFF,
                        kMakerVendorId >> 8,
                        kDravonProductId & 0xFF,
                        kDravonProductId >> 8,
                        0x00,
                        0x01,
                        1,
                        2,
                        kSerialIndex,
                        1};
  strings_[1] = u"Quorvane";
  strings_[2] = u"Ky sensor";
  strings_[kSerialIndex] = std::move(serial);
}

void ScriptedBulkModel::set_device_descriptor(const std::array<std::uint8_t, 18>& descriptor) {
  std::lock_guard lock(mutex_);
  device_descriptor_ = descriptor;
}

void ScriptedBulkModel::set_string(std::uint8_t index, std::optional<std::u16string> text) {
  std::lock_guard lock(mutex_);
  // Without a text the index is erased and looks up as none, whereas an empty text stays stored
  // and is returned as an empty string.
  if (text)
    strings_[index] = std::move(*text);
  else
    strings_.erase(index);
}

void ScriptedBulkModel::push_bulk_in(Bytes bytes,
                                     std::optional<tavo::util::Clock::TimePoint> ready_at) {
  std::lock_guard lock(mutex_);
  // Entries keep the order they are pushed in; an earlier ready time does not move one forward.
  bulk_in_.push_back(Queued{std::move(bytes), ready_at});
}

void ScriptedBulkModel::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

ScriptedBulkModel::Bytes ScriptedBulkModel::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

void ScriptedBulkModel::on_bulk_out(std::span<const std::uint8_t> bytes,
                                    tavo::util::Clock::TimePoint) {
  std::lock_guard lock(mutex_);
  written_.insert(written_.end(), bytes.begin(), bytes.end());
  if (!responder_) return;
  // The responder runs with the mutex held, so it must not call this model's locking methods, as
  // std::mutex is not recursive.
  Bytes reply = responder_(bytes);
  // An empty reply queues nothing, so next_bulk_at does not announce data that isn't there.
  if (!reply.empty()) bulk_in_.push_back(Queued{std::move(reply), std::nullopt});
}

std::vector<std::uint8_t> ScriptedBulkModel::read_bulk_in(std::size_t max,
                                                          tavo::util::Clock::TimePoint now) {
  std::lock_guard lock(mutex_);
  Bytes out;
  while (!bulk_in_.empty() && out.size() < max) {
    Queued& next = bulk_in_.front();
    // A front entry that is not ready yet ends the read even if later ones are ready, which keeps
    // the bytes in order.
    if (next.ready_at && *next.ready_at > now) break;
    // A read may span entries and split one: with 10 and 5 bytes queued and a max of 12, it takes
    // 10, then 2, and leaves 3 at the front.
    const std::size_t take = std::min(max - out.size(), next.bytes.size());
    out.insert(out.end(), next.bytes.begin(), next.bytes.begin() + take);
    next.bytes.erase(next.bytes.begin(), next.bytes.begin() + take);
    if (next.bytes.empty()) bulk_in_.pop_front();
  }
  return out;
}

std::optional<tavo::util::Clock::TimePoint> ScriptedBulkModel::next_bulk_at(
    tavo::util::Clock::TimePoint now) const {
  std::lock_guard lock(mutex_);
  if (bulk_in_.empty()) return std::nullopt;
  // An entry without a time counts as due now; a set time is returned unchanged, even if it has
  // passed.
  return bulk_in_.front().ready_at.value_or(now);
}

std::array<std::uint8_t, 18> ScriptedBulkModel::device_descriptor() const {
  std::lock_guard lock(mutex_);
  return device_descriptor_;
}

std::optional<std::u16string> ScriptedBulkModel::string_descriptor(std::uint8_t index) const {
  std::lock_guard lock(mutex_);
  const auto found = strings_.find(index);
  if (found == strings_.end()) return std::nullopt;
  return found->second;
}

}  // namespace sim
