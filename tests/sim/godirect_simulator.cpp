/*
 * Plays the device: checks command packets, queues replies, and makes up samples from the time
 * that has passed. Commands come in as reports or bare packets and meet in on_command_packet();
 * output collects in outbox_ and leaves as whole packets or, through reports_, in report-sized
 * chunks. There is no thread or clock inside: the caller passes `now`, and samples are generated
 * when a reader asks and nothing else is waiting. The mutex guards this state, and
 * next_packet_locked(), handle_command(), send_reply() and generate_samples() expect it to be held
 * already.
 */
#include "sim/godirect_simulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sim {

namespace gp = godirect_packets;

namespace {

constexpr std::uint8_t kInit = 0x1A;
constexpr std::uint8_t kGetStatus = 0x10;
constexpr std::uint8_t kGetDeviceInfo = 0x55;
constexpr std::uint8_t kGetAvailableSensorMask = 0x51;
constexpr std::uint8_t kGetSensorInfo = 0x50;
constexpr std::uint8_t kGetDefaultSensorMask = 0x56;
constexpr std::uint8_t kSetMeasurementPeriod = 0x1B;
constexpr std::uint8_t kStartMeasurements = 0x18;
constexpr std::uint8_t kStopMeasurements = 0x19;
constexpr std::uint8_t kDisconnect = 0x54;

constexpr std::size_t kMaxPacket = 255;
// The 5-byte packet header plus a zero byte, the sensor number and the value count.
constexpr std::size_t kSingleStart = 8;

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  // A command too short to hold the field reads as 0. As a period or a mask, 0 means that no
  // samples are generated.
  if (bytes.size() < at + 4) return 0;
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

}  // namespace

GoDirectSimulator::GoDirectSimulator(GoDirectProfile profile, std::string serial)
    : profile_(std::move(profile)), serial_(std::move(serial)) {
  // Until the host sets a period, the first sensor's typical one applies. Without sensors it is 0,
  // which turns sampling off.
  const auto* first = profile_.sensors.empty() ? nullptr : &profile_.sensors.front();
  period_us_ = first ? first->typ_period_us : 0;
}

void GoDirectSimulator::on_output_report(std::span<const std::uint8_t> report, TimePoint now) {
  if (report.size() < 2) {
    std::lock_guard lock(mutex_);
    ++rejected_;
    return;
  }
  // Byte 0 is the report id and byte 1 the packet length, capped to what the report really holds.
  // The lock is not held here, because on_command_packet() takes it itself.
  const std::size_t length = std::min<std::size_t>(report[1], report.size() - 2);
  on_command_packet(report.subspan(2, length), now);
}

std::optional<std::array<std::uint8_t, 64>> GoDirectSimulator::next_input_report(TimePoint now) {
  std::lock_guard lock(mutex_);
  if (faults_.mute) return std::nullopt;
  // A new packet is fetched once the chunks of the last one are gone, so reports of two packets
  // never mix.
  if (reports_.empty()) {
    auto packet = next_packet_locked(now);
    if (!packet) return std::nullopt;
    // At least 2, so that the first report of a packet also carries its length byte, which
    // GoDirectHidLink reads from there; at most 63, the room left after the count byte.
    const std::size_t chunk = std::clamp<std::size_t>(faults_.chunk_size, 2, 63);
    for (std::size_t at = 0; at < packet->size(); at += chunk) {
      const std::size_t n = std::min(chunk, packet->size() - at);
      std::array<std::uint8_t, 64> report{};
      report[0] = static_cast<std::uint8_t>(n);
      std::copy_n(packet->begin() + static_cast<std::ptrdiff_t>(at), n, report.begin() + 1);
      reports_.push_back(report);
    }
  }
  // A packet of zero bytes, such as a reply resized to 0, yields no chunks and leaves the queue
  // empty.
  if (reports_.empty()) return std::nullopt;
  auto report = reports_.front();
  reports_.pop_front();
  return report;
}

std::optional<GoDirectSimulator::TimePoint> GoDirectSimulator::next_report_at(TimePoint now) const {
  std::lock_guard lock(mutex_);
  if (faults_.mute) return std::nullopt;
  if (!reports_.empty() || !outbox_.empty()) return now;
  // These conditions match the ones under which generate_samples() produces nothing, so no time is
  // promised for a report that would not come.
  if (!measuring_ || period_us_ == 0 || profile_.sample_kind != GoDirectSampleKind::Float ||
      mask_ == 0)
    return std::nullopt;
  const auto due =
      started_ + std::chrono::microseconds(std::uint64_t{period_us_} * (samples_sent_ + 1));
  return std::max(now, due);
}

void GoDirectSimulator::on_command_packet(std::span<const std::uint8_t> packet, TimePoint now) {
  std::lock_guard lock(mutex_);
  const auto command = gp::parse_command(packet);
  if (!command) {
    ++rejected_;
    return;
  }
  // Recorded before the mute test, so commands() also lists valid commands that a mute device
  // ignored. Packets that fail the check are counted in rejected_ instead.
  commands_.emplace_back(packet.begin(), packet.end());
  if (faults_.mute) return;
  handle_command(*command, now);
}

std::optional<GoDirectSimulator::Packet> GoDirectSimulator::next_packet(TimePoint now) {
  std::lock_guard lock(mutex_);
  return next_packet_locked(now);
}

std::optional<GoDirectSimulator::Packet> GoDirectSimulator::next_packet_locked(TimePoint now) {
  if (faults_.mute) return std::nullopt;
  // Queued packets go first and samples are added when the outbox is empty, so a reply is not held
  // up behind a backlog of samples.
  if (outbox_.empty()) generate_samples(now);
  if (outbox_.empty()) return std::nullopt;
  Packet packet = std::move(outbox_.front());
  outbox_.pop_front();
  return packet;
}

void GoDirectSimulator::queue_packet(Packet packet) {
  std::lock_guard lock(mutex_);
  // The packet goes out as given, behind whatever is already waiting, with no check of its length
  // or checksum.
  outbox_.push_back(std::move(packet));
}

void GoDirectSimulator::handle_command(const gp::CommandPacket& command, TimePoint now) {
  const auto& p = command.payload;
  const std::uint8_t code = p.front();
  switch (code) {
    case kInit:
      // INIT ends a running measurement and clears the disconnected state, but the period and the
      // sensor mask survive it.
      disconnected_ = false;
      measuring_ = false;
      send_reply(code, command.sequence, {});
      break;
    case kGetStatus:
      send_reply(code, command.sequence, gp::status_record(profile_));
      break;
    case kGetDeviceInfo:
      send_reply(code, command.sequence, gp::device_info_record(profile_, serial_));
      break;
    case kGetAvailableSensorMask:
      send_reply(code, command.sequence, {profile_.available_mask()});
      break;
    case kGetSensorInfo: {
      const auto* sensor = p.size() > 1 ? profile_.sensor(p[1]) : nullptr;
      // A missing or unknown sensor number still gets a reply with status 0, just without a
      // record: six bytes in all.
      send_reply(code, command.sequence, sensor ? gp::sensor_info_record(*sensor) : Packet{});
      break;
    }
    case kGetDefaultSensorMask:
      send_reply(code, command.sequence, {profile_.default_mask});
      break;
    case kSetMeasurementPeriod:
      // The value starts at payload byte 3, after the command byte and two bytes that are passed
      // over. 10 27 00 00 there sets 10,000 µs.
      period_us_ = u32_at(p, 3);
      send_reply(code, command.sequence, {});
      break;
    case kStartMeasurements:
      mask_ = u32_at(p, 3);
      measuring_ = true;
      // Time and count restart together, since due samples are worked out from both. Sample values
      // begin again at index 0.
      started_ = now;
      samples_sent_ = 0;
      send_reply(code, command.sequence, {});
      // Queued after the reply, so the host sees its start command acknowledged before the time
      // stamp.
      if (faults_.start_time_packet && profile_.sample_kind == GoDirectSampleKind::Float)
        outbox_.push_back(gp::start_time(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch())
                .count())));
      break;
    case kStopMeasurements:
      measuring_ = false;
      send_reply(code, command.sequence, {});
      break;
    case kDisconnect:
      // Disconnecting sends no reply; tests can see it through disconnected().
      measuring_ = false;
      disconnected_ = true;
      break;
    default:
      break;
  }
}

// Applies the reply faults in a fixed order: extra packets first, even when the reply itself is
// then withheld, next the changed first byte for INIT, and last the resizing. The checksum is
// computed in gp::reply(), before the last two.
void GoDirectSimulator::send_reply(std::uint8_t command, std::uint8_t sequence, Packet record) {
  if (const auto extra = faults_.before_reply.find(command); extra != faults_.before_reply.end())
    outbox_.insert(outbox_.end(), extra->second.begin(), extra->second.end());
  if (faults_.unanswered.contains(command)) return;
  Packet packet = gp::reply(command, sequence, record);
  if (command == kInit && faults_.init_reply_kind) packet[0] = *faults_.init_reply_kind;
  if (const auto size = faults_.reply_size.find(command); size != faults_.reply_size.end())
    packet = gp::resized(std::move(packet), size->second);
  outbox_.push_back(std::move(packet));
}

// Ascending order matters: it is the order of values within a sample, and it makes the last entry
// the highest sensor number.
std::vector<std::uint8_t> GoDirectSimulator::measuring_sensors() const {
  std::vector<std::uint8_t> sensors;
  for (std::uint8_t n = 0; n < 32; ++n)
    if (mask_ & (std::uint32_t{1} << n)) sensors.push_back(n);
  return sensors;
}

void GoDirectSimulator::generate_samples(TimePoint now) {
  if (!measuring_ || period_us_ == 0 || profile_.sample_kind != GoDirectSampleKind::Float) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - started_);
  // Must come before the cast below, where a `now` earlier than the start would turn into a huge
  // unsigned count.
  if (elapsed.count() <= 0) return;
  // Whole periods elapsed: 35 ms at 10,000 µs makes 3 samples due, and with one already sent 2
  // remain.
  const std::uint64_t due = static_cast<std::uint64_t>(elapsed.count()) / period_us_;
  if (due <= samples_sent_) return;
  const auto sensors = measuring_sensors();
  if (sensors.empty()) return;

  // The normal packet has a 16-bit mask, so the Masked format switches to the wide one when a
  // sensor above 15 is selected.
  const bool wide = faults_.sample_format == GoDirectSampleFormat::Wide ||
                    (faults_.sample_format == GoDirectSampleFormat::Masked && sensors.back() > 15);
  const bool single = faults_.sample_format == GoDirectSampleFormat::SingleChannel ||
                      faults_.sample_format == GoDirectSampleFormat::Aperiodic;
  const std::size_t start = single ? kSingleStart : wide ? 11 : 9;
  const std::size_t per_sample = single ? 4 : 4 * sensors.size();
  std::uint64_t count =
      std::min<std::uint64_t>(due - samples_sent_, (kMaxPacket - start) / per_sample);
  if (faults_.max_samples_per_packet > 0)
    count = std::min<std::uint64_t>(count, faults_.max_samples_per_packet);
  if (count == 0) return;

  const auto value = [&](std::uint8_t sensor, std::uint64_t k) {
    const auto* profile = profile_.sensor(sensor);
    // A selected sensor the profile lacks still takes its place in the sample, with value 0, so
    // the layout keeps matching the mask.
    return profile ? value_of(*profile, samples_sent_ + k) : 0.0f;
  };
  if (single) {
    const std::uint8_t type = faults_.sample_format == GoDirectSampleFormat::Aperiodic ? 10 : 8;
    // One packet per sensor, all covering the same sample indexes. That is why samples_sent_ rises
    // by `count` once and not per packet.
    for (std::uint8_t sensor : sensors) {
      std::vector<float> values;
      for (std::uint64_t k = 0; k < count; ++k) values.push_back(value(sensor, k));
      outbox_.push_back(gp::single_real32(type, sensor, values));
    }
  } else {
    std::vector<std::vector<float>> samples;
    for (std::uint64_t k = 0; k < count; ++k) {
      std::vector<float> sample;
      for (std::uint8_t sensor : sensors) sample.push_back(value(sensor, k));
      samples.push_back(std::move(sample));
    }
    outbox_.push_back(wide ? gp::wide_real32(mask_, samples)
                           : gp::normal_real32(static_cast<std::uint16_t>(mask_), samples));
  }
  samples_sent_ += count;
}

float GoDirectSimulator::sample_value(const GoDirectSensorProfile& sensor, std::uint64_t index) {
  // A sine over the middle half of the range, so values stay within the limits: 0 to 50 gives 12.5
  // to 37.5. One cycle takes about 63 samples, and the sensor number shifts the phase so that
  // sensors with equal ranges differ.
  const double middle = (sensor.min + sensor.max) / 2;
  const double swing = (sensor.max - sensor.min) / 4;
  return static_cast<float>(middle +
                            swing * std::sin(static_cast<double>(index) / 10.0 + sensor.number));
}

float GoDirectSimulator::value_of(const GoDirectSensorProfile& sensor, std::uint64_t index) const {
  // Values set by the test repeat in a cycle: with three of them, index 7 uses 7 % 3 = 1, the
  // second. An empty list falls back to the sine, which also avoids a modulo by zero.
  if (const auto it = faults_.values.find(sensor.number);
      it != faults_.values.end() && !it->second.empty())
    return it->second[index % it->second.size()];
  return sample_value(sensor, index);
}

void GoDirectSimulator::count_drops(std::uint32_t drops) {
  std::lock_guard lock(mutex_);
  if (!measuring_ || profile_.sensors.empty()) return;
  // (255 - 8) / 4 = 61 counts fit one packet, so 100 drops go out as packets of 61 and 39.
  constexpr std::uint32_t kPerPacket = (kMaxPacket - kSingleStart) / 4;
  while (drops > 0) {
    std::vector<std::int32_t> counts;
    // Each drop sends the new running total. drop_count_ carries on between calls, and a start
    // command does not reset it.
    for (; drops > 0 && counts.size() < kPerPacket; --drops) counts.push_back(++drop_count_);
    outbox_.push_back(gp::single_int32(9, profile_.sensors.front().number, counts));
  }
}

std::vector<GoDirectSimulator::Packet> GoDirectSimulator::commands() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can go through it while further commands
  // arrive.
  return commands_;
}

std::size_t GoDirectSimulator::rejected_packets() const {
  std::lock_guard lock(mutex_);
  return rejected_;
}

// The same text as the name field in the device-information record. It needs no lock, as the
// methods here leave profile_ and serial_ unchanged after construction.
std::string GoDirectSimulator::device_name() const { return profile_.order_code + " " + serial_; }

bool GoDirectSimulator::measuring() const {
  std::lock_guard lock(mutex_);
  return measuring_;
}

std::uint32_t GoDirectSimulator::measurement_period_us() const {
  std::lock_guard lock(mutex_);
  return period_us_;
}

std::uint32_t GoDirectSimulator::measuring_mask() const {
  std::lock_guard lock(mutex_);
  // Stopping leaves the mask in place, so this is the last one started; measuring() tells whether
  // it is in use.
  return mask_;
}

bool GoDirectSimulator::disconnected() const {
  std::lock_guard lock(mutex_);
  return disconnected_;
}

void GoDirectSimulator::set_faults(GoDirectFaults faults) {
  std::lock_guard lock(mutex_);
  // Replaces the whole set. To change one setting, take faults(), edit the copy and pass it back.
  // Packets already queued keep the form they were built with.
  faults_ = std::move(faults);
}

GoDirectFaults GoDirectSimulator::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

}  // namespace sim
