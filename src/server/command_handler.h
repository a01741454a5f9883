// The command handler: turns client commands into back-end work.
//
// Owned and used only by the command-loop thread (server/command_loop.h), which
// calls `step` over and over. A step drains the command, disconnect, back-end
// response and tick channels without waiting on any of them, answers the
// status, version and driver commands with events, forwards the rest to the
// back end, follows the client count, and then pauses 10 ms (clients
// connected) or 100 ms (none). It alone knows whether the system is sampling,
// and it collects the start reports of the last StartSampling into one
// StartTimeOffsets event. Destroying it stops and closes every device, unless
// it is closing (the exit sequence closed them, or the program is ending).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/active_sensor.h"
#include "backend/backend_messages.h"
#include "protocol/bridge_error.h"
#include "protocol/command.h"
#include "shared/tavo_settings.h"
#include "shared/ui_proxy.h"
#include "util/channel.h"
#include "util/clock.h"

namespace tavo::server {

inline constexpr std::string_view kTavoVersion = "1.3.0";

using TickSender = util::Sender<util::Clock::TimePoint>;
using TickReceiver = util::Receiver<util::Clock::TimePoint>;
using Result = std::expected<void, protocol::BridgeError>;

// What the handler asks of the world outside its channels; tests replace it.
struct HandlerEnvironment {
  util::Clock* clock = nullptr;               // the steady clock when null
  std::function<std::size_t()> client_count;  // websocket client count
  std::function<protocol::DriverStatus()> driver_status;
  std::function<protocol::DriverStatus()> detect_driver_status;
  std::function<std::uint32_t()> windows_version;
  // Hands the allocator's free memory back to the system; nothing when empty.
  std::function<void()> release_free_memory;

  // The process-wide client list and driver cache, the steady clock.
  static HandlerEnvironment production();
};

class CommandHandler {
 public:
  CommandHandler(util::Receiver<protocol::Command> commands, transport::EventSender events,
                 shared::UiProxy ui_proxy, backend::DisconnectReceiver disconnects,
                 const shared::TavoSettings& settings,
                 backend::BackendCommandSender backend_commands,
                 backend::BackendResponseReceiver backend_responses,
                 HandlerEnvironment environment = HandlerEnvironment::production());
  ~CommandHandler();
  CommandHandler(const CommandHandler&) = delete;
  CommandHandler& operator=(const CommandHandler&) = delete;

  // One call of process_messages, the client bookkeeping and the pause.
  Result step(TickReceiver& ticks);
  // Passes over the four inputs until one finds nothing calling for another.
  Result process_messages(TickReceiver& ticks);

  void send_ui_event(protocol::DriverStatus status);
  void set_requested_starts(const std::vector<protocol::SensorStartCommand>& sensors);
  Result handle_start_report(const backend::StartTime& record);

  // Swaps in the channel ends of a rebuilt back end (the old ones are released).
  void replace_backend_ends(backend::DisconnectReceiver disconnects,
                            backend::BackendCommandSender commands,
                            backend::BackendResponseReceiver responses);
  // Sends a start-up message to the back end; false when it is gone.
  bool send_to_backend(backend::BackendCommand::Variant command) {
    return static_cast<bool>(send_backend(std::move(command)));
  }
  // Drops the back-end command sender so that a running back end ends.
  void release_backend_commands() { backend_commands_ = {}; }
  const transport::EventSender& events() const { return events_; }

  // The program is ending: the exit sequence has told the UI loop to end, or
  // the UI loop is found gone (it ends only with the process). A closing
  // handler does no more work; its command loop ends without an error.
  bool closing() const { return closing_; }

  // Read-only views for tests and the status event.
  bool sampling() const { return sampling_since_.has_value(); }
  std::uint32_t commands_received() const { return commands_received_; }
  std::uint32_t idle_ms() const { return idle_ms_; }
  const std::vector<backend::StartTime>& requested_starts() const { return requested_starts_; }

 private:
  enum class PassEnd { Continue, Done, Exited };

  Result send_backend(backend::BackendCommand::Variant command);
  Result forward(protocol::Command command);
  Result dispatch(protocol::Command command, bool& exited);
  Result drivers(protocol::DriverCommand command);
  Result start_sampling(const protocol::Command::StartSampling& start, protocol::Command command);
  Result exit_sequence();
  Result handle_response(backend::BackendResponse response);
  Result handle_tick(util::Clock::TimePoint tick);
  Result send_status();
  Result no_clients_left();
  util::Clock& clock() const;

  util::Receiver<protocol::Command> commands_;
  transport::EventSender events_;
  shared::UiProxy ui_proxy_;
  backend::DisconnectReceiver disconnects_;
  backend::BackendCommandSender backend_commands_;
  backend::BackendResponseReceiver backend_responses_;
  HandlerEnvironment env_;

  std::vector<backend::StartTime> requested_starts_;
  util::Clock::TimePoint created_;
  std::optional<util::Clock::TimePoint> sampling_since_;
  std::uint32_t idle_ms_ = 0;
  // Ticks to wait after a stop before the memory of the clients' drained event
  // queues is handed back; 0 when nothing waits.
  std::uint32_t ticks_to_memory_release_ = 0;
  // Commands taken since the last tick, and the ticks to wait after a burst of
  // them before the memory it held is handed back; 0 when nothing waits.
  std::uint32_t commands_since_tick_ = 0;
  std::uint32_t ticks_to_burst_release_ = 0;
  std::uint32_t commands_received_ = 0;
  std::uint32_t last_client_count_ = 0;
  std::uint32_t devices_connected_ = 0;
  std::uint32_t device_disconnects_ = 0;
  std::uint32_t device_restarts_ = 0;
  bool closing_ = false;
};

// The shortest sample period a client may ask of any sensor, in microseconds
// (10,000 samples a second). Ky sensors report no minimum of their own; a
// GoDirect device also refuses periods below its sensors' own minimum.
inline constexpr std::uint32_t kMinSamplePeriodUs = 100;

// InvalidParameters for a command whose numbers no device can deliver: a
// sample period (of StartSampling or ConfigureDevice) below kMinSamplePeriodUs,
// or an analogue-output sampler interval of 0 (a divisor in the device
// thread); none for every other command.
std::optional<protocol::BridgeError> refused_parameters(const protocol::Command& command);

}  // namespace tavo::server
