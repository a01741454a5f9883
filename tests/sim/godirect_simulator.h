// A simulated GoDirect device behind HID: it reads command packets from the
// host's 65-byte output reports, answers them from a model profile, and hands
// its replies and measurement packets over in 64-byte input reports (byte 0 the
// chunk length, then up to 63 packet bytes), a packet longer than one chunk
// spread over several reports.
//
// While measuring it makes one sample of every enabled sensor per measurement
// period on the caller's clock (`now`): the samples due are sent when the host
// next asks for a report, as NormalReal32 (WideReal32 for sensors above 15),
// after a StartTime packet. A drop counter sends integer counts only when
// `count_drops` is called. Fault switches make it mute, leave commands
// unanswered, cut or pad replies, split packets finely or send chosen values.
//
// Built from a profile and a serial number, so a scenario can hold any number
// of them. All members are safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/device_model.h"
#include "sim/godirect_packets.h"
#include "sim/godirect_profiles.h"

namespace sim {

enum class GoDirectSampleFormat {
  Masked,         // NormalReal32, or WideReal32 when a sensor above 15 is enabled
  Wide,           // always WideReal32
  SingleChannel,  // one SingleChannelReal32 packet per sensor
  Aperiodic,      // one AperiodicReal32 packet per sensor
};

struct GoDirectFaults {
  bool mute = false;                               // answers nothing, sends nothing
  std::set<std::uint8_t> unanswered;               // command bytes that get no reply
  std::map<std::uint8_t, std::size_t> reply_size;  // command byte -> reply cut/padded to this size
  std::map<std::uint8_t, std::vector<godirect_packets::Packet>> before_reply;  // sent first
  std::optional<std::uint8_t> init_reply_kind;  // first byte of the INIT reply
  std::size_t chunk_size = 63;    // packet bytes per input report (2 to 63: the first report
                                  // must carry the length byte)
  bool start_time_packet = true;  // a StartTime packet before the first samples
  GoDirectSampleFormat sample_format = GoDirectSampleFormat::Masked;
  std::map<std::uint8_t, std::vector<float>> values;  // sensor -> values sent, used cyclically
  std::size_t max_samples_per_packet = 0;             // 0: as many as fit
};

class GoDirectSimulator final : public HidDeviceModel {
 public:
  using Packet = godirect_packets::Packet;
  using TimePoint = tavo::util::Clock::TimePoint;

  GoDirectSimulator(GoDirectProfile profile, std::string serial);

  // ---- HID side
  void on_output_report(std::span<const std::uint8_t> report, TimePoint now) override;
  std::optional<std::array<std::uint8_t, 64>> next_input_report(TimePoint now) override;
  // Now while replies or packets are queued; while measuring, when the next
  // sample falls due; otherwise none (only a command or a drop brings more).
  std::optional<TimePoint> next_report_at(TimePoint now) const override;

  // ---- packet side (what the HID side carries)
  // One command packet from the host; an invalid one is counted and ignored.
  void on_command_packet(std::span<const std::uint8_t> packet, TimePoint now);
  // The next whole packet the device sends at `now`, if any.
  std::optional<Packet> next_packet(TimePoint now);
  // Sends `packet` after what is already queued (a stale reply, a stray packet).
  void queue_packet(Packet packet);

  // ---- what the device saw and does
  // Command packets received, in order, as the host sent them.
  std::vector<Packet> commands() const;
  std::size_t rejected_packets() const;
  const GoDirectProfile& profile() const { return profile_; }
  const std::string& serial() const { return serial_; }
  // "<order code> <serial>", as the device names itself.
  std::string device_name() const;
  bool measuring() const;
  std::uint32_t measurement_period_us() const;
  std::uint32_t measuring_mask() const;
  bool disconnected() const;
  // The value sample `index` of `sensor` has unless a fault sets values.
  static float sample_value(const GoDirectSensorProfile& sensor, std::uint64_t index);

  // ---- switches
  void set_faults(GoDirectFaults faults);
  GoDirectFaults faults() const;
  // A drop counter that is measuring counts `drops` more drops: one integer
  // packet with the running count after each.
  void count_drops(std::uint32_t drops);

 private:
  std::optional<Packet> next_packet_locked(TimePoint now);
  void handle_command(const godirect_packets::CommandPacket& command, TimePoint now);
  void send_reply(std::uint8_t command, std::uint8_t sequence, Packet record);
  void generate_samples(TimePoint now);
  float value_of(const GoDirectSensorProfile& sensor, std::uint64_t index) const;
  std::vector<std::uint8_t> measuring_sensors() const;

  mutable std::mutex mutex_;
  const GoDirectProfile profile_;
  const std::string serial_;
  GoDirectFaults faults_;
  std::deque<Packet> outbox_;
  std::deque<std::array<std::uint8_t, 64>> reports_;
  std::vector<Packet> commands_;
  std::size_t rejected_ = 0;
  std::uint32_t period_us_ = 0;
  std::uint32_t mask_ = 0;
  bool measuring_ = false;
  bool disconnected_ = false;
  TimePoint started_{};
  std::uint64_t samples_sent_ = 0;
  std::int32_t drop_count_ = 0;
};

}  // namespace sim
