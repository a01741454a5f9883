// GdDevice: assembling, decoding and gathering measurement packets.
#include <chrono>

#include "sensors/godirect/driver/gd_device.h"
#include "sensors/godirect/protocol/sample_packet.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::godirect::driver {

using protocol::BridgeError;
using protocol::GoDirectDeviceError;

namespace {

// One more than the type offset, so a packet that passes this length check can have its type byte
// read.
constexpr std::size_t kMinMeasurementPacket = 5;
constexpr std::size_t kTypeOffset = 4;
// The byte found here counts the whole packet, including the bytes in front of it.
constexpr std::size_t kLengthOffset = 1;
// Empty reads in a row that a partly read packet waits through for its rest.
constexpr int kMaxEmptyContinuations = 3;
// StartTime packets that one assembly skips before it gives up for this time.
constexpr int kMaxSkippedStartTimes = 8;
// Packets that one sampling cycle gathers.
constexpr int kPacketsPerCycle = 3;

// Shared by the float and the integer reader, so malformed packets are reported in the same words.
void log_packet_rejection(const std::string& device, const wire::PacketRejection& rejection) {
  TAVO_WARN("GoDirect device ({}) discarded a samples-data packet: {}", device, rejection.text);
}

// Appends `next` to `gathered` by position; false (nothing changed) when the
// two name different sensors at a position.
bool merge_samples(std::vector<wire::GoDirectFloatValues>& gathered,
                   std::vector<wire::GoDirectFloatValues>& next) {
  // Compares and appends just the positions that both lists have. An empty `next` therefore merges
  // successfully and adds nothing.
  const std::size_t common = std::min(gathered.size(), next.size());
  // The sensor numbers are all compared before the first insert. With a single loop, a mismatch at
  // a later position would leave the earlier sensors already extended.
  for (std::size_t i = 0; i < common; ++i)
    if (gathered[i].sensor_number != next[i].sensor_number) return false;
  for (std::size_t i = 0; i < common; ++i)
    gathered[i].values.insert(gathered[i].values.end(), next[i].values.begin(),
                              next[i].values.end());
  return true;
}

}  // namespace

// Returns one whole packet, an empty optional when there is nothing usable this time, or an error.
// The loop has two phases: it first looks for the start of a packet, then, once `continuing` is
// set, appends reads until the length byte is satisfied.
GdResult<std::optional<Bytes>> GdDevice::read_measurement_packet() {
  Bytes buffer;
  std::size_t expected = 0;
  bool continuing = false;
  int empty_continuations = 0;
  int skipped_start_times = 0;
  for (;;) {
    auto bytes = transport_->read(std::nullopt);
    // Bytes gathered so far are local and are lost with the error, so the next call starts with a
    // fresh packet.
    if (!bytes) return std::unexpected(bytes.error());

    if (continuing) {
      // Up to three empty reads are tolerated; the fourth gives up. A tolerated one appends
      // nothing and goes back to reading, as the buffer is still short.
      if (bytes->empty() && ++empty_continuations > kMaxEmptyContinuations) {
        TAVO_WARN(
            "GoDirect device ({}) gave up waiting for the rest of a samples-data packet ({} "
            "of {} bytes)",
            name(), buffer.size(), expected);
        return std::unexpected(BridgeError::SensorReadTimeout(transport_->io_timeout()));
      }
      buffer.insert(buffer.end(), bytes->begin(), bytes->end());
      if (buffer.size() < expected) continue;
      // Joined reads must meet the length exactly: 30 bytes followed by 15 against a length of 40
      // is an error, because the bytes can not all belong to this packet. A packet that arrives in
      // one read may be longer than its length byte.
      if (buffer.size() > expected) {
        const std::string text =
            fmt::format("Mis-assembled samples-packet! (GoDirect device ({}), len: {} != {})",
                        name(), buffer.size(), expected);
        TAVO_ERROR("GDX read error: {}", util::debug_text(text));
        return std::unexpected(GoDirectDeviceError::DeviceResponseError(text));
      }
      break;
    }

    // The emptiness test has to come first, as the first byte is read right after it. Whatever
    // else arrives is consumed and dropped.
    if (bytes->empty() || (*bytes)[0] != wire::kMeasurementKind) return std::nullopt;
    if (bytes->size() < kMinMeasurementPacket) {
      TAVO_WARN("GoDirect device ({}) failed to read complete samples-data packet: {}", name(),
                util::debug_text(*bytes));
      return std::unexpected(BridgeError::IncompleteRead(kMinMeasurementPacket));
    }
    if ((*bytes)[kTypeOffset] == static_cast<std::uint8_t>(wire::MeasurementType::StartTime)) {
      TAVO_TRACE("Found 'StartTime' (for: {}) measurement-response: {}", name(),
                 util::debug_text(*bytes));
      // Eight are skipped and the ninth returns empty, so a stream of them can not hold the caller
      // here. The ninth has been consumed too, and the next call goes on behind it.
      if (++skipped_start_times > kMaxSkippedStartTimes) return std::nullopt;
      continue;
    }
    // The result is not used and an unknown type does not stop the assembly. The packet goes on to
    // the reader, where the layout step rejects it.
    wire::measurement_type_from_byte((*bytes)[kTypeOffset]);
    // Must be read before the move on the next line empties `bytes`.
    expected = (*bytes)[kLengthOffset];
    buffer = std::move(*bytes);
    if (buffer.size() >= expected) break;
    TAVO_TRACE("Fetching rest of sample");
    continuing = true;
  }
  TAVO_TRACE("SAMPLES (bytes = {}): {}", buffer.size(), util::debug_text(buffer));
  return buffer;
}

// Reads one packet and decodes it into one entry for each sensor, with values clamped to that
// sensor's range. An empty optional ends the cycle in read_samples() but keeps what it has
// gathered; an error discards it.
GdResult<std::optional<std::vector<wire::GoDirectFloatValues>>> GdDevice::read_float_samples() {
  const auto packet = read_measurement_packet();
  if (!packet) return std::unexpected(packet.error());
  if (!*packet) return std::nullopt;
  const Bytes& bytes = **packet;

  // The enabled mask is passed along so that a packet which names a different set of sensors is
  // rejected as malformed.
  const auto layout = wire::float_packet_layout(bytes, enabled_mask_);
  if (!layout) {
    const wire::PacketRejection& rejection = layout.error();
    // Unrecognised and malformed packets count as no data. A known type that does not carry floats
    // is an error, since the caller is using the wrong reader for this device.
    switch (rejection.reason) {
      case wire::PacketRejection::Reason::Unrecognised:
        TAVO_ERROR("GoDirect device ({}) invalid response type -- expected to be reading floats",
                   name());
        return std::nullopt;
      case wire::PacketRejection::Reason::WrongType:
        TAVO_ERROR("GoDirect ({}) unexpected sample data type: {}", name(),
                   wire::measurement_type_name(*rejection.type));
        return std::unexpected(BridgeError::InvalidParameters());
      case wire::PacketRejection::Reason::Malformed:
        log_packet_rejection(name(), rejection);
        return std::nullopt;
    }
  }
  // The choice affects the trace alone; the layout already holds what is needed to decode each of
  // these formats.
  switch (layout->type) {
    case wire::MeasurementType::NormalReal32:
      TAVO_TRACE("NormalReal32");
      break;
    case wire::MeasurementType::WideReal32:
      TAVO_TRACE("WideReal32");
      break;
    default:
      TAVO_TRACE("SingleChannelReal32 | AperiodicReal32");
      break;
  }
  TAVO_TRACE("Reading from response: sensors = {}, start = {}, count = {}, stride = {}",
             util::debug_text(layout->sensors), layout->start, layout->count, layout->stride);

  std::vector<wire::GoDirectFloatValues> result;
  // `i` is the position inside the packet and `sensor` the device's number for it. The values are
  // found by position and the record by number: with mask 0x06, position 0 is sensor 1.
  for (std::size_t i = 0; i < layout->sensors.size(); ++i) {
    const std::uint8_t sensor = layout->sensors[i];
    TAVO_TRACE("sensor ({}: '{}') data start-index: {}", i, sensor, layout->start + 4 * i);
    std::vector<float> values = wire::float_values(bytes, *layout, i);
    // Indexing is within range because the layout step rejects a sensor number of 32 or more.
    const auto& slot = sensors_[sensor];
    // One missing record drops just that sensor. The result may then be an empty list, which is
    // still a successful read and does not end the cycle.
    if (!slot) {
      TAVO_ERROR("Attempt to scale sensor-values for missing GoDirect ({}) sensor: '{}'",
                 transport_->sensor_id().product_name, sensor);
      continue;
    }
    // NaN is replaced as well and becomes the lower bound, so no NaN reaches the caller.
    result.push_back(wire::clamp_values(std::move(values), sensor,
                                        wire::narrow_bound(slot->min_measurement),
                                        wire::narrow_bound(slot->max_measurement)));
  }
  return result;
}

// Differs from the float reader in two ways: a packet of the wrong type gives an empty optional
// instead of an error, and the values are returned without clamping.
GdResult<std::optional<wire::GoDirectIntValues>> GdDevice::read_int_samples() {
  const auto packet = read_measurement_packet();
  if (!packet) return std::unexpected(packet.error());
  if (!*packet) return std::nullopt;
  const Bytes& bytes = **packet;

  const auto layout = wire::int_packet_layout(bytes);
  if (!layout) {
    if (layout.error().reason == wire::PacketRejection::Reason::Malformed)
      log_packet_rejection(name(), layout.error());
    else
      TAVO_ERROR("GoDirect device ({}) Invalid response type -- expected to be reading ints",
                 name());
    return std::nullopt;
  }
  TAVO_TRACE("SingleChannelInt32 | AperiodicInt32");
  // Integer packets are read for one sensor, so position 0 is enough.
  return wire::GoDirectIntValues{layout->sensors.front(), wire::int_values(bytes, *layout, 0)};
}

// Joins up to three packets into one set. A cycle that receives nothing still succeeds, with an
// empty list of values; an error from any read discards what was gathered before it.
GdResult<wire::GoDirectSampleSet> GdDevice::read_samples() {
  TAVO_TRACE("Reading samples for: {}", name());
  const util::Clock::TimePoint start = clock_->now();
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(transport_->io_timeout());

  std::vector<wire::GoDirectFloatValues> gathered;
  for (int read = 1; read <= kPacketsPerCycle; ++read) {
    auto samples = read_float_samples();
    if (!samples) return std::unexpected(samples.error());
    // No data this time: the cycle ends here with what it already has, rather than waiting again.
    if (!*samples) break;
    TAVO_TRACE("{}: read {}", name(), util::debug_text(**samples));
    // Also true after a first packet whose sensors all lacked records, so the next one can still
    // fill the set.
    if (gathered.empty()) {
      gathered = std::move(**samples);
    } else if (!merge_samples(gathered, **samples)) {
      TAVO_WARN("GoDirect device ({}) discarded samples of other sensors: {}", name(),
                util::debug_text(**samples));
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start);
    // The time limit applies once there is something to return. With a limit of 250 ms and samples
    // every 240 ms, the first read ends at 240 and a second follows; after that, at 480, the cycle
    // stops.
    if (read == kPacketsPerCycle || (!gathered.empty() && elapsed > limit)) {
      TAVO_TRACE("Gathered {} samples", gathered.size());
      break;
    }
  }
  TAVO_TRACE("GDX samples: {}", util::debug_text(gathered));

  const transport::SensorId identity = transport_->sensor_id();
  // The last member holds integer values, which this path does not produce.
  return wire::GoDirectSampleSet{identity.serial_number, identity.product_name, std::move(gathered),
                                 std::nullopt};
}

}  // namespace tavo::sensors::godirect::driver
