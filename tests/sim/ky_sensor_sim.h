// A simulated Ky sensor: the device side of the Ky line protocol behind a
// bulk OUT / bulk IN pipe pair, on simulated time.
//
// Build one from a product code, serial number and firmware version (any
// product of the Ky product table; the simulator does not interpret the code)
// and put it behind a simulated port or `KySimTransport`. It answers:
//   application mode  "?dev/type|version|packtime|bootloaderversion|variant|serialnum",
//                     "?dev/usbsync" (frame counter of its root hub, up-time in µs),
//                     "?in/sampler/offsetwait", ">in/sampler/setinterval N",
//                     ">in/chaC/setgainid G", ">in/chaC/setaccoupling A",
//                     ">in/sampler/prepare" ("<OK <prepare µs>"), ">in/sampler/start [F]",
//                     ">in/sampler/stop", ">in/sampler/doadcoffsetcal", ">dev/restart",
//                     ">dev/jumptobootloader", "*q"; anything else "^unknown command"
//   stimulator        with `KySimConfig::stimulator` set, the output inquiries, commands
//                     and sample uploads of ky_stimulator_sim.h, and its underflow lines
//   boot-loader mode  "*t|v|p|i|c" (identity; "*v" is "none" while no valid
//                     application is flashed), 216-byte update packets and
//                     "*f <bytes> <crc>" checked by the flash model
//                     (ky_boot_loader_sim.h), "*b" (a restart into a valid
//                     application, without a reply; "*ERR no application"
//                     otherwise), "*q" with "<OK" and a restart into the
//                     application, other '*' lines with "*OK"; no answer to inquiries.
//                     A completed upload installs `upload_version`.
// While sampling it streams text sample lines or binary sample frames at the
// sample interval, from the start frame given (or at once), announced by
// "&tInStart <up-time µs at the start>". A restart takes the sensor off the bus for a while; it
// comes back as a new device.
//
// Fault switches: dropped, late and wrong-class replies, IN reads cut into
// small chunks, unsolicited bytes, sampler stops, unplugging.
//
// Thread-safe: every member locks the simulator's mutex. Time is what the
// caller passes as `now` (the test's manual clock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device_model.h"
#include "sim/ky_boot_loader_sim.h"
#include "sim/ky_stimulator_sim.h"
#include "util/clock.h"

namespace sim {

using SimTime = tavo::util::Clock::TimePoint;
using SimDuration = tavo::util::Clock::Duration;

// The 11-bit USB frame counter of one root hub: one frame per millisecond.
// Sensors on one hub share one object, so their readings agree.
class KyUsbHub {
 public:
  explicit KyUsbHub(SimTime epoch = SimTime{}, std::uint16_t frame_at_epoch = 0)
      : epoch_(epoch), frame_at_epoch_(frame_at_epoch % 2048) {}

  std::uint16_t frame_at(SimTime now) const;
  // The first instant at or after `now` at which the counter turns to `frame`.
  SimTime next_frame_start(std::uint16_t frame, SimTime now) const;

 private:
  SimTime epoch_;
  std::uint16_t frame_at_epoch_;
};

enum class KySimMode { Application, BootLoader };
enum class KySampleFormat { Text, Binary };

struct KySimConfig {
  std::string product_code = "KY-WOK";
  std::string serial_number;  // empty: product code + "-00001"
  std::string firmware_version = "1.4.400";
  std::string pack_time = "2024-03-05 10:20:30";
  std::string bootloader_version = "1.1.0";
  std::string device_type;  // the "?dev/type" answer; empty: the product code
  std::uint8_t hardware_variant = 1;
  std::uint32_t offset_wait = 0;
  std::uint32_t prepare_us = 150000;
  // Time from a command to its reply.
  SimDuration reply_latency = std::chrono::microseconds(300);
  // How long a restart keeps the sensor off the bus.
  SimDuration restart_time = std::chrono::milliseconds(300);
  std::shared_ptr<KyUsbHub> hub;  // null: a hub of its own
  SimTime power_on{};             // the up-time counts from here
  KySimMode mode = KySimMode::Application;
  // The application version and pack time that a completed firmware upload
  // installs; empty: the ones it had.
  std::string upload_version;
  std::string upload_pack_time;

  KySampleFormat sample_format = KySampleFormat::Text;
  std::uint8_t channels = 1;
  std::uint16_t samples_per_frame = 8;  // binary frames: samples per frame and channel
  // The text sample lines of sample `index` (each with its "\n"); empty: one
  // line per channel, "+<channel digit>,<value>".
  std::function<std::string(std::uint64_t index)> text_sample;
  // Set: the sensor has the stimulator's analogue output (ky_stimulator_sim.h).
  std::optional<KyStimulatorConfig> stimulator;
};

class KySensorSim final : public BulkDeviceModel {
 public:
  explicit KySensorSim(KySimConfig config = {});
  static std::shared_ptr<KySensorSim> make(std::string product_code, std::string serial_number = {},
                                           std::string firmware_version = "1.4.400");

  const KySimConfig& config() const { return config_; }
  const std::string& serial_number() const { return config_.serial_number; }
  // The analogue output; null unless configured.
  const std::shared_ptr<KyStimulatorSim>& stimulator() const { return stimulator_; }

  // ---- BulkDeviceModel
  void on_bulk_out(std::span<const std::uint8_t> bytes, SimTime now) override;
  std::vector<std::uint8_t> read_bulk_in(std::size_t max, SimTime now) override;
  std::optional<SimTime> next_bulk_at(SimTime now) const override;
  std::array<std::uint8_t, 18> device_descriptor() const override;
  std::optional<std::u16string> string_descriptor(std::uint8_t index) const override;

  // ---- what the host did and what the sensor is doing
  std::vector<std::string> received_lines() const;  // text lines in order, "\n" included
  std::vector<std::vector<std::uint8_t>> received_packets() const;  // boot-loader packets
  KySimMode mode() const;
  bool sampling(SimTime now) const;
  std::optional<std::uint32_t> sample_interval_us() const;
  std::map<std::uint8_t, std::string> gain_ids() const;
  // False while unplugged or restarting (a restart due by `now` takes effect
  // here). A sensor that left the bus comes back as a new device: `departures`
  // counts how often it left.
  bool on_bus(SimTime now);
  int departures() const;

  // ---- behaviour switches
  struct ReplyFault {
    enum class Kind { Drop, Late, WrongClass };
    Kind kind = Kind::Drop;
    SimDuration delay{};  // Late: added to the reply latency
  };
  // The next `count` replies suffer `fault` (queued after earlier faults).
  // WrongClass answers an inquiry with a '<' line and anything else with an '=' line.
  void fault_next_replies(ReplyFault fault, int count = 1);
  // Replaces the answer to exactly `command_line` ("\n" included); the sensor
  // then does nothing else for it. An empty list means no answer.
  void set_reply(std::string command_line, std::vector<std::string> reply_lines);
  // The next update packets are refused, one reply line each ("": no reply),
  // before the flash sees them.
  void refuse_next_packets(std::vector<std::string> replies);
  // A copy of the boot loader's flash.
  KyBootLoaderFlash flash() const;
  // IN reads return at most `bytes` bytes (0: no limit but the reader's).
  void set_in_chunk_size(std::size_t bytes);
  // Sends `bytes` unasked, ready at `at`.
  void inject(std::span<const std::uint8_t> bytes, SimTime at);
  void inject(std::string_view text, SimTime at);
  // The sampler stops on its own at `at` with "#Sampler stopped, <reason>".
  void stop_sampler(std::string_view reason, SimTime at);
  void unplug(SimTime at);
  void plug_in(SimTime at);

 private:
  struct Pending {
    SimTime ready;
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
  };

  void handle_line(std::string line, SimTime now);
  void handle_packet(std::vector<std::uint8_t> packet, SimTime now);
  std::optional<std::vector<std::string>> application_reply(const std::string& line, SimTime now);
  std::optional<std::vector<std::string>> boot_loader_reply(const std::string& line, SimTime now);
  void reply(std::vector<std::string> lines, SimTime now);
  void queue(std::vector<std::uint8_t> bytes, SimTime ready);
  void generate_samples(SimTime now);
  void start_sampler(SimTime at);
  void restart_into(KySimMode mode, SimTime at);
  void apply_reboot(SimTime now);
  bool on_bus_locked(SimTime now) const;
  std::uint64_t uptime_us(SimTime now) const;
  std::string text_sample(std::uint64_t index) const;
  void drain_stimulator(SimTime now);

  KySimConfig config_;
  std::shared_ptr<KyStimulatorSim> stimulator_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> out_buffer_;  // OUT bytes of an unfinished line
  std::deque<Pending> in_queue_;          // ordered by `ready`
  std::vector<std::string> received_lines_;
  std::vector<std::vector<std::uint8_t>> received_packets_;
  std::map<std::string, std::vector<std::string>> replies_;
  std::deque<ReplyFault> faults_;
  std::size_t chunk_size_ = 0;
  KyBootLoaderFlash flash_;
  std::deque<std::string> packet_refusals_;

  KySimMode mode_;
  std::optional<std::uint32_t> interval_us_;
  std::map<std::uint8_t, std::string> gain_ids_;
  std::optional<SimTime> sampler_start_;
  std::uint64_t next_sample_ = 0;
  bool start_announced_ = false;
  std::optional<SimTime> sampler_stop_;
  std::string stop_reason_;
  SimTime power_on_;

  std::optional<SimTime> unplugged_at_;
  std::optional<SimTime> reboot_at_;  // leaves the bus then, back after restart_time
  KySimMode reboot_mode_ = KySimMode::Application;
  std::optional<SimTime> off_bus_until_;
  int departures_ = 0;
};

}  // namespace sim
