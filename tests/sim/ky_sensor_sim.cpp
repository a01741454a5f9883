/*
 * Simulates a Ky sensor on USB by turning host bytes into timed replies and sample records on the
 * caller's clock. Nothing runs by itself: on_bulk_out and read_bulk_in first apply a restart that
 * has come due, then make the samples due by now, and only then move bytes. Commands go through
 * handle_line or handle_packet to reply; replies, samples and injected bytes meet in in_queue_,
 * ordered by ready time, which read_bulk_in empties. The methods under the internals heading take
 * no lock and expect mutex_ to be held.
 */
#include "sim/ky_sensor_sim.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "sim/ky_replies.h"
#include "transport/usb_ids.h"

namespace sim {

namespace {

using ky_replies::ok;
using ky_replies::unknown;
using ky_replies::value;

using namespace std::chrono_literals;

constexpr std::size_t kUpdatePacketSize = 216;
constexpr SimDuration kDefaultInterval = 1ms;
// A restart begins this long after the reply that announces it is ready, so
// the host can read the reply first.
constexpr SimDuration kRestartGrace = 20ms;
// At most this many sample records are made per call, however far time jumped.
constexpr std::uint64_t kMaxRecordsPerCall = 200000;

// Division rounding down, where plain / rounds toward zero: floor_div(-1, 1'000'000) is -1, not 0.
// Times before the hub's epoch thus fall in the right frame.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The number at the start of `text` (digits only), or none.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

// ---------------------------------------------------------------- KyUsbHub

std::uint16_t KyUsbHub::frame_at(SimTime now) const {
  const auto ms = floor_div(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - epoch_).count(), 1'000'000);
  // Adding 2048 before the second remainder keeps the result in 0 to 2047 for times before the
  // epoch: a sum of -1 gives 2047.
  return static_cast<std::uint16_t>(((ms + frame_at_epoch_) % 2048 + 2048) % 2048);
}

// Finds the first frame boundary at or after now, then steps on to the wanted number, at most 2047
// frames. With frame 0 at the epoch and now at 2.5 ms, the boundary is 3: frame 5 starts at 5 ms,
// while frame 2 has just passed and comes round again at 2050 ms.
SimTime KyUsbHub::next_frame_start(std::uint16_t frame, SimTime now) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - epoch_).count();
  std::int64_t index = floor_div(ns, 1'000'000);
  if (index * 1'000'000 < ns) ++index;  // the next frame boundary at or after now
  const std::int64_t current = ((index + frame_at_epoch_) % 2048 + 2048) % 2048;
  index += ((frame % 2048) - current + 2048) % 2048;
  return epoch_ + std::chrono::milliseconds(index);
}

// ---------------------------------------------------------------- KySensorSim

KySensorSim::KySensorSim(KySimConfig config)
    : config_(std::move(config)), mode_(config_.mode), power_on_(config_.power_on) {
  if (config_.serial_number.empty()) config_.serial_number = config_.product_code + "-00001";
  if (config_.device_type.empty()) config_.device_type = config_.product_code;
  if (!config_.hub) config_.hub = std::make_shared<KyUsbHub>();
  if (config_.channels == 0) config_.channels = 1;
  if (config_.stimulator) stimulator_ = std::make_shared<KyStimulatorSim>(*config_.stimulator);
}

std::shared_ptr<KySensorSim> KySensorSim::make(std::string product_code, std::string serial_number,
                                               std::string firmware_version) {
  KySimConfig config;
  config.product_code = std::move(product_code);
  config.serial_number = std::move(serial_number);
  config.firmware_version = std::move(firmware_version);
  return std::make_shared<KySensorSim>(std::move(config));
}

void KySensorSim::on_bulk_out(std::span<const std::uint8_t> bytes, SimTime now) {
  std::lock_guard lock(mutex_);
  apply_reboot(now);
  if (!on_bus_locked(now)) return;
  generate_samples(now);
  // Packet data may contain '\n', where the line splitter below would cut it, so a packet is taken
  // whole. It must arrive as one transfer, with no partial line waiting.
  if (mode_ == KySimMode::BootLoader && out_buffer_.empty() && bytes.size() == kUpdatePacketSize &&
      bytes[0] == '*' && bytes[1] == 'u') {
    handle_packet({bytes.begin(), bytes.end()}, now);
    return;
  }
  if (stimulator_ && mode_ == KySimMode::Application && out_buffer_.empty() &&
      KyStimulatorSim::is_upload(bytes)) {
    received_lines_.emplace_back(bytes.begin(), std::find(bytes.begin(), bytes.end(), '\n') + 1);
    reply(stimulator_->upload(bytes, now), now);
    return;
  }
  out_buffer_.insert(out_buffer_.end(), bytes.begin(), bytes.end());
  while (true) {
    const auto newline = std::find(out_buffer_.begin(), out_buffer_.end(), '\n');
    if (newline == out_buffer_.end()) break;
    std::string line(out_buffer_.begin(), newline + 1);
    out_buffer_.erase(out_buffer_.begin(), newline + 1);
    handle_line(std::move(line), now);
  }
}

std::vector<std::uint8_t> KySensorSim::read_bulk_in(std::size_t max, SimTime now) {
  std::lock_guard lock(mutex_);
  apply_reboot(now);
  std::vector<std::uint8_t> out;
  if (!on_bus_locked(now)) return out;
  generate_samples(now);
  const std::size_t limit = chunk_size_ == 0 ? max : std::min(max, chunk_size_);
  // The queue is sorted by ready time, so the first entry not yet ready ends the read. One read
  // may join several entries, and an entry larger than the limit is continued by the next read.
  while (out.size() < limit && !in_queue_.empty() && in_queue_.front().ready <= now) {
    Pending& front = in_queue_.front();
    const std::size_t n = std::min(limit - out.size(), front.bytes.size() - front.sent);
    out.insert(out.end(), front.bytes.begin() + static_cast<std::ptrdiff_t>(front.sent),
               front.bytes.begin() + static_cast<std::ptrdiff_t>(front.sent + n));
    front.sent += n;
    if (front.sent == front.bytes.size()) in_queue_.pop_front();
  }
  return out;
}

// Predicts without generating, since it changes nothing: the earliest of the queue's front, the
// next sample and a planned stop. The time returned may lie in the past.
std::optional<SimTime> KySensorSim::next_bulk_at(SimTime /*now*/) const {
  std::lock_guard lock(mutex_);
  std::optional<SimTime> next;
  if (!in_queue_.empty()) next = in_queue_.front().ready;
  if (sampler_start_) {
    const SimDuration period =
        interval_us_ ? SimDuration(std::chrono::microseconds(*interval_us_)) : kDefaultInterval;
    SimTime due = start_announced_
                      ? *sampler_start_ + period * static_cast<std::int64_t>(next_sample_)
                      : *sampler_start_;
    if (sampler_stop_) due = std::min(due, *sampler_stop_);
    next = next ? std::min(*next, due) : due;
  }
  return next;
}

std::array<std::uint8_t, 18> KySensorSim::device_descriptor() const {
  constexpr auto vid = tavo::transport::kMakerVendorId;
  constexpr auto pid = tavo::transport::kDravonProductId;
  return {18,       1,          0x00,     0x02, 0xFF, 0x00, 0x00, 64, vid & 0xFF,
          vid >> 8, pid & 0xFF, pid >> 8, 0x00, 0x01, 1,    2,    3,  1};
}

std::optional<std::u16string> KySensorSim::string_descriptor(std::uint8_t index) const {
  const auto wide = [](std::string_view text) { return std::u16string(text.begin(), text.end()); };
  switch (index) {
    case 0:
      return std::u16string(1, char16_t{0x0409});
    case 1:
      return wide("Quorvane");
    case 2:
      return wide(config_.product_code);
    case 3:
      return wide(config_.serial_number);
    default:
      return std::nullopt;
  }
}

std::vector<std::string> KySensorSim::received_lines() const {
  std::lock_guard lock(mutex_);
  return received_lines_;
}

std::vector<std::vector<std::uint8_t>> KySensorSim::received_packets() const {
  std::lock_guard lock(mutex_);
  return received_packets_;
}

KySimMode KySensorSim::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

bool KySensorSim::sampling(SimTime now) const {
  std::lock_guard lock(mutex_);
  return sampler_start_ && *sampler_start_ <= now && !(sampler_stop_ && *sampler_stop_ <= now) &&
         on_bus_locked(now);
}

std::optional<std::uint32_t> KySensorSim::sample_interval_us() const {
  std::lock_guard lock(mutex_);
  return interval_us_;
}

std::map<std::uint8_t, std::string> KySensorSim::gain_ids() const {
  std::lock_guard lock(mutex_);
  return gain_ids_;
}

bool KySensorSim::on_bus(SimTime now) {
  std::lock_guard lock(mutex_);
  apply_reboot(now);
  return on_bus_locked(now);
}

// A due restart is counted only when apply_reboot runs, so call on_bus or move bulk data first to
// see it here.
int KySensorSim::departures() const {
  std::lock_guard lock(mutex_);
  return departures_;
}

void KySensorSim::fault_next_replies(ReplyFault fault, int count) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) faults_.push_back(fault);
}

// The key must be the whole line with its '\n', since handle_line looks it up unchanged. An empty
// list makes the command go unanswered.
void KySensorSim::set_reply(std::string command_line, std::vector<std::string> reply_lines) {
  std::lock_guard lock(mutex_);
  replies_[std::move(command_line)] = std::move(reply_lines);
}

// Each entry answers one packet, which then does not reach the flash; an empty string means no
// answer at all.
void KySensorSim::refuse_next_packets(std::vector<std::string> replies) {
  std::lock_guard lock(mutex_);
  packet_refusals_.insert(packet_refusals_.end(), replies.begin(), replies.end());
}

KyBootLoaderFlash KySensorSim::flash() const {
  std::lock_guard lock(mutex_);
  return flash_;
}

void KySensorSim::set_in_chunk_size(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  chunk_size_ = bytes;
}

void KySensorSim::inject(std::span<const std::uint8_t> bytes, SimTime at) {
  std::lock_guard lock(mutex_);
  queue({bytes.begin(), bytes.end()}, at);
}

void KySensorSim::inject(std::string_view text, SimTime at) {
  inject(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), at);
}

// Only plans the stop: once a call reaches `at`, generate_samples makes the records due up to and
// including that time and then the stop line. A new start cancels the plan.
void KySensorSim::stop_sampler(std::string_view reason, SimTime at) {
  std::lock_guard lock(mutex_);
  sampler_stop_ = at;
  stop_reason_ = reason;
}

void KySensorSim::unplug(SimTime at) {
  std::lock_guard lock(mutex_);
  if (!unplugged_at_) ++departures_;
  unplugged_at_ = at;
}

// Drops unread output, a partial line and the running sampler, as a loss of power would; mode,
// flash contents, gain ids and interval are kept. Uptime starts again from `at`.
void KySensorSim::plug_in(SimTime at) {
  std::lock_guard lock(mutex_);
  unplugged_at_.reset();
  in_queue_.clear();
  out_buffer_.clear();
  sampler_start_.reset();
  if (stimulator_) stimulator_->power_cycle();
  power_on_ = at;
}

// ---------------------------------------------------------------- internals

bool KySensorSim::on_bus_locked(SimTime now) const {
  if (unplugged_at_ && *unplugged_at_ <= now) return false;
  // A restart that is due but not yet applied is judged here too, as const callers cannot apply
  // it. With a restart at 100 ms lasting 500 ms, the sensor is away from 100 ms until just before
  // 600 ms.
  if (reboot_at_ && *reboot_at_ <= now) return now >= *reboot_at_ + config_.restart_time;
  return !(off_bus_until_ && now < *off_bus_until_);
}

std::uint64_t KySensorSim::uptime_us(SimTime now) const {
  if (now < power_on_) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - power_on_).count());
}

// Carries out a planned restart once its time has come; without one it does nothing. Times are
// taken from the planned moment, not from `now`, so a late call gives the same uptime as a prompt
// one. Unread output is lost, which is why an announced restart waits for kRestartGrace.
void KySensorSim::apply_reboot(SimTime now) {
  if (!reboot_at_ || *reboot_at_ > now) return;
  off_bus_until_ = *reboot_at_ + config_.restart_time;
  power_on_ = *off_bus_until_;
  mode_ = reboot_mode_;
  reboot_at_.reset();
  in_queue_.clear();
  out_buffer_.clear();
  sampler_start_.reset();
  sampler_stop_.reset();
  if (stimulator_) stimulator_->power_cycle();
  ++departures_;
}

void KySensorSim::restart_into(KySimMode mode, SimTime at) {
  reboot_at_ = at;
  reboot_mode_ = mode;
}

void KySensorSim::queue(std::vector<std::uint8_t> bytes, SimTime ready) {
  // Searching from the back puts a new entry after those with the same time, so equal times keep
  // their order. A sample due at 5 ms goes ahead of a reply ready at 7 ms.
  auto at = in_queue_.end();
  while (at != in_queue_.begin() && std::prev(at)->ready > ready) --at;
  in_queue_.insert(at, Pending{ready, std::move(bytes)});
}

// Joins the lines into one entry, so they become readable together, and applies at most one queued
// fault. An empty list returns before a fault is used up.
void KySensorSim::reply(std::vector<std::string> lines, SimTime now) {
  if (lines.empty()) return;
  SimDuration delay = config_.reply_latency;
  if (!faults_.empty()) {
    const ReplyFault fault = faults_.front();
    faults_.pop_front();
    switch (fault.kind) {
      // Only the answer is lost: whatever the command changed stays changed.
      case ReplyFault::Kind::Drop:
        return;
      case ReplyFault::Kind::Late:
        delay += fault.delay;
        break;
      case ReplyFault::Kind::WrongClass:
        // Swaps the leading mark: "<OK" becomes "=OK", and "=5" becomes "<5".
        if (!lines.front().empty()) lines.front()[0] = lines.front()[0] == '=' ? '<' : '=';
        break;
    }
  }
  std::vector<std::uint8_t> bytes;
  for (const auto& line : lines) bytes.insert(bytes.end(), line.begin(), line.end());
  queue(std::move(bytes), now + delay);
}

void KySensorSim::handle_line(std::string line, SimTime now) {
  received_lines_.push_back(line);
  // A canned reply replaces the command altogether, so a canned start command starts nothing.
  if (const auto it = replies_.find(line); it != replies_.end()) {
    reply(it->second, now);
    return;
  }
  auto answer =
      mode_ == KySimMode::Application ? application_reply(line, now) : boot_loader_reply(line, now);
  if (answer) reply(std::move(*answer), now);
}

void KySensorSim::handle_packet(std::vector<std::uint8_t> packet, SimTime now) {
  received_packets_.push_back(packet);
  if (!packet_refusals_.empty()) {
    std::string refusal = std::move(packet_refusals_.front());
    packet_refusals_.pop_front();
    if (!refusal.empty()) reply({std::move(refusal)}, now);
    return;
  }
  reply({flash_.on_packet(packet)}, now);
}

std::optional<std::vector<std::string>> KySensorSim::application_reply(const std::string& line,
                                                                       SimTime now) {
  const std::string_view text(line);
  const auto argument = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!text.starts_with(prefix)) return std::nullopt;
    // The - 1 drops the '\n' that ends every line passed here.
    return text.substr(prefix.size(), text.size() - prefix.size() - 1);
  };
  const SimTime reply_at = now + config_.reply_latency;
  if (stimulator_) {
    // The stimulator sees each line first; without an answer from it, the line goes on to the
    // sensor's own commands.
    if (auto answer = stimulator_->reply(text, now)) return answer;
  }

  if (text == "?dev/type\n") return value(config_.device_type);
  if (text == "?dev/version\n") return value(config_.firmware_version);
  if (text == "?dev/packtime\n") return value(config_.pack_time);
  if (text == "?dev/bootloaderversion\n") return value(config_.bootloader_version);
  if (text == "?dev/variant\n") return value(std::to_string(config_.hardware_variant));
  if (text == "?dev/serialnum\n") return value(config_.serial_number);
  if (text == "?dev/usbsync\n")
    return value(fmt::format("{},{}", config_.hub->frame_at(now), uptime_us(now)));
  if (text == "?in/sampler/offsetwait\n") return value(std::to_string(config_.offset_wait));

  if (const auto n = argument(">in/sampler/setinterval ")) {
    const auto interval = leading_number(*n);
    if (!interval || *interval == 0 || *interval > UINT32_MAX) return unknown();
    interval_us_ = static_cast<std::uint32_t>(*interval);
    return ok();
  }
  if (const auto rest = argument(">in/cha")) {
    const auto channel = leading_number(*rest);
    const auto slash = rest->find('/');
    if (!channel || *channel > 255 || slash == std::string_view::npos) return unknown();
    // For ">in/cha1/setgainid 3" the rest is "1/setgainid 3", so the setting begins at the slash
    // and "3" is kept for channel 1.
    const auto setting = rest->substr(slash);
    if (setting.starts_with("/setgainid ")) {
      gain_ids_[static_cast<std::uint8_t>(*channel)] = std::string(setting.substr(11));
      return ok();
    }
    if (setting.starts_with("/setaccoupling ")) return ok();
    return unknown();
  }
  if (text == ">in/sampler/prepare\n")
    return std::vector{fmt::format("<OK {}\n", config_.prepare_us)};
  if (text == ">in/sampler/start\n") {
    // Starting when the reply is ready puts "<OK" ahead of the "&tInStart" line, as queue keeps
    // equal times in order; a Late fault on the reply undoes this.
    start_sampler(reply_at);
    return ok();
  }
  if (const auto frame = argument(">in/sampler/start ")) {
    const auto number = leading_number(*frame);
    if (!number || *number > 2047) return unknown();
    start_sampler(config_.hub->next_frame_start(static_cast<std::uint16_t>(*number), now));
    return ok();
  }
  if (text == ">in/sampler/stop\n") {
    // Ends sampling at once, without the "#Sampler stopped" line that stop_sampler brings. Samples
    // already queued can still be read.
    if (stimulator_) stimulator_->stop(now);
    sampler_start_.reset();
    sampler_stop_.reset();
    return ok();
  }
  if (text == ">in/sampler/doadcoffsetcal\n") return ok();
  if (text == ">dev/restart\n") {
    restart_into(KySimMode::Application, reply_at + kRestartGrace);
    return ok();
  }
  if (text == ">dev/jumptobootloader\n") {
    restart_into(KySimMode::BootLoader, reply_at + kRestartGrace);
    return ok();
  }
  if (text == "*q\n") return ok();
  return unknown();
}

std::optional<std::vector<std::string>> KySensorSim::boot_loader_reply(const std::string& line,
                                                                       SimTime now) {
  const auto star = [](std::string_view text) { return std::vector{fmt::format("*{}\n", text)}; };
  if (line == "*t\n") return star(config_.device_type);
  if (line == "*v\n") return star(flash_.application_valid() ? config_.firmware_version : "none");
  if (line == "*p\n") return star(config_.pack_time);
  if (line == "*i\n") return star(config_.bootloader_version);
  if (line == "*c\n") return star(std::to_string(config_.hardware_variant));
  if (line.starts_with("*f ")) {
    std::string answer = flash_.on_finish(line);
    // A finished upload makes the sensor report the configured new version and pack time; an empty
    // setting keeps the old one.
    if (flash_.application_valid() && answer == "*OK\n") {
      if (!config_.upload_version.empty()) config_.firmware_version = config_.upload_version;
      if (!config_.upload_pack_time.empty()) config_.pack_time = config_.upload_pack_time;
    }
    return std::vector{std::move(answer)};
  }
  if (line == "*b\n") {
    if (!flash_.application_valid()) return star("ERR no application");
    // No reply is sent, so no grace time is needed; the restart is carried out by the next call
    // that runs apply_reboot.
    restart_into(KySimMode::Application, now);
    return std::nullopt;
  }
  if (line == "*q\n") {
    restart_into(KySimMode::Application, now + config_.reply_latency + kRestartGrace);
    return ok();
  }
  if (line.starts_with('*')) return std::vector<std::string>{"*OK\n"};
  return std::nullopt;
}

// Resets the record count and the start line as well, so a second start while running begins a
// fresh series from index 0.
void KySensorSim::start_sampler(SimTime at) {
  sampler_start_ = at;
  next_sample_ = 0;
  start_announced_ = false;
  sampler_stop_.reset();
  if (stimulator_) stimulator_->start(at);
}

std::string KySensorSim::text_sample(std::uint64_t index) const {
  if (config_.text_sample) return config_.text_sample(index);
  std::string lines;
  // Channel c grows by c + 1 per record, modulo 1000: record 400 gives 400, 800 and 200 on
  // channels 0 to 2.
  for (std::uint8_t c = 0; c < config_.channels; ++c)
    lines += fmt::format("+{},{}\n", static_cast<char>('0' + c), (index * (c + 1u)) % 1000);
  return lines;
}

void KySensorSim::drain_stimulator(SimTime now) {
  if (!stimulator_) return;
  for (auto& [at, line] : stimulator_->advance(now)) queue(bytes_of(line), at);
}

void KySensorSim::generate_samples(SimTime now) {
  drain_stimulator(now);
  if (!sampler_start_) return;
  const bool stopping = sampler_stop_ && *sampler_stop_ <= now;
  const SimTime limit = stopping ? *sampler_stop_ : now;
  if (!start_announced_ && *sampler_start_ <= limit) {
    queue(bytes_of(fmt::format("&tInStart {}\n", uptime_us(*sampler_start_))), *sampler_start_);
    start_announced_ = true;
  }
  const SimDuration period =
      interval_us_ ? SimDuration(std::chrono::microseconds(*interval_us_)) : kDefaultInterval;
  // While the sampler keeps running, records beyond the cap are made by later calls, as
  // next_sample_ keeps the position.
  for (std::uint64_t made = 0; made < kMaxRecordsPerCall; ++made) {
    // Computed from the start each time, so no error adds up, and record 0 falls on the start
    // itself. At 500 us, record 3 is due 1.5 ms after it.
    const SimTime due = *sampler_start_ + period * static_cast<std::int64_t>(next_sample_);
    if (due > limit) break;
    if (config_.sample_format == KySampleFormat::Text) {
      queue(bytes_of(text_sample(next_sample_)), due);
    } else {
      for (std::uint8_t c = 0; c < config_.channels; ++c) {
        const std::uint16_t n = config_.samples_per_frame;
        std::vector<std::uint8_t> frame = {
            '~', 1, c, 0, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)};
        for (std::uint16_t i = 0; i < n; ++i) {
          // A ramp that continues from frame to frame, shifted by the channel and wrapping at
          // 65536. With 4 samples per frame, record 2 on channel 1 holds 9, 10, 11 and 12.
          const auto sample = static_cast<std::uint16_t>(next_sample_ * n + i + c);
          frame.push_back(static_cast<std::uint8_t>(sample & 0xFF));
          frame.push_back(static_cast<std::uint8_t>(sample >> 8));
        }
        queue(std::move(frame), due);
      }
    }
    ++next_sample_;
  }
  if (stopping) {
    if (stimulator_) stimulator_->stop(*sampler_stop_);
    // Stimulator lines left by the stop are queued before the sampler's stop line, so they precede
    // it at equal times.
    drain_stimulator(now);
    queue(bytes_of(fmt::format("#Sampler stopped, {}\n", stop_reason_)), *sampler_stop_);
    sampler_start_.reset();
    sampler_stop_.reset();
  }
}

}  // namespace sim
