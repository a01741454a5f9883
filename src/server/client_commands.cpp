/*
 * Turns client messages into commands on a channel and limits what they write to the log.
 * deliver_message checks, parses, logs, marks and sends; a refused message is dropped and the loop
 * goes on, while a closed channel ends it. The log limits sit in one process-wide map shared by
 * the client threads. A client's entry is made by its first message that passes through the limit
 * and is taken out by finish_client, which writes the summaries still held back.
 */
#include "server/client_commands.h"

#include <map>
#include <mutex>
#include <new>
#include <optional>

#include "util/log.h"
#include "util/log_limiter.h"
#include "util/utf8.h"

namespace tavo::server {
namespace {

// The kind under which refused messages are counted. finish_client compares with it to choose the
// log level of a summary, so it must differ from every command's type name.
constexpr std::string_view kRefusedKind = "refused";

// The log limits of the connected clients, by peer address (unique among the
// connections alive at one time). A client's entry goes when it finishes.
struct ClientLogLimits {
  // Guards the map and also the limiters in it, which change with every entry they judge.
  std::mutex mutex;
  std::map<std::string, log::RepeatLimiter, std::less<>> by_peer;
};

ClientLogLimits& client_log_limits() {
  static ClientLogLimits limits;
  return limits;
}

std::string summary_text(const log::RepeatLimiter::Held& held, std::string_view peer_addr) {
  if (held.identical)
    return fmt::format("{} ... repeated {} times (addr: {})", held.last, held.count, peer_addr);
  return fmt::format("{} ... and {} similar entries (addr: {})", held.last, held.count, peer_addr);
}

// Whether the entry is written; `ended` gets the summary of a window that ended.
bool admit(const std::string& peer_addr, std::string_view kind, std::string_view text,
           util::Clock& clock, std::optional<std::string>& ended) {
  auto& limits = client_log_limits();
  std::optional<log::RepeatLimiter::Held> held;
  bool write;
  {
    // Held through the limiter's update, because `it` points into the shared map. The summary text
    // is built after the lock is released.
    std::lock_guard lock(limits.mutex);
    auto it = limits.by_peer.find(peer_addr);
    if (it == limits.by_peer.end())
      it = limits.by_peer.emplace(peer_addr, log::RepeatLimiter(kClientLogWindow, kClientLogBurst))
               .first;
    write = it->second.admit(kind, text, clock.now(), held);
  }
  if (held) ended = summary_text(*held, peer_addr);
  return write;
}

void log_refused(const std::string& peer_addr, std::string_view error, util::Clock& clock) {
  const std::string clipped = log::clip_client_text(error);
  std::optional<std::string> ended;
  const bool write =
      admit(peer_addr, kRefusedKind, "Unable to parse command " + clipped, clock, ended);
  // The summary goes out first, so the ended window stands in the log before the entry that opens
  // the next one.
  if (ended) TAVO_ERROR("{}", *ended);
  // Takes the unclipped error, since log_parse_error clips the text itself.
  if (write) log_parse_error(error);
}

void log_received(const std::string& peer_addr, const protocol::Command& command,
                  util::Clock& clock) {
  const std::string text =
      "Received command from client: " + log::clip_client_text(fmt::format("{}", command));
  std::optional<std::string> ended;
  // The type name is the kind, so a flood of one command type does not use up the allowance of
  // another.
  const bool write = admit(peer_addr, command.type_name(), text, clock, ended);
  if (ended) TAVO_INFO("{}", *ended);
  if (write) TAVO_INFO("{}", text);
}

}  // namespace

std::string log_parse_error(std::string_view error) {
  TAVO_ERROR("Unable to parse command {}", log::clip_client_text(error));
  // Only the logged form is clipped; the caller gets the whole text.
  return std::string(error);
}

Delivery deliver_message(std::string_view payload, bool binary, protocol::ClientId client,
                         const std::string& peer_addr, const CommandSender& commands,
                         ServerStats& stats, util::Clock& clock) {
  if (binary && !util::utf8::is_valid(payload)) {
    log_refused(peer_addr, "the binary message is not valid UTF-8", clock);
    return Delivery::Continue;
  }
  std::expected<protocol::Command, protocol::CommandReadError> command;
  try {
    command = protocol::Command::deserialize(payload);
  } catch (const std::bad_alloc&) {
    // A hostile frame can ask for more memory than the machine gives: refuse
    // it like any unreadable command instead of ending the client thread.
    log_refused(peer_addr, "the command needs more memory than is available", clock);
    return Delivery::Continue;
  }
  if (!command) {
    log_refused(peer_addr, command.error().message, clock);
    return Delivery::Continue;
  }
  if (!command->is<protocol::Command::AnalogOutSamples>()) log_received(peer_addr, *command, clock);
  // Adding zero bytes sets the time of the last sample to now and leaves the sample count
  // unchanged.
  if (command->is<protocol::Command::StartSampling>()) stats.add_sample_bytes(0, clock.now());
  // Set after parsing, so the mark comes from the connection and not from anything in the payload.
  command->client = client;
  // The command is moved away here, so logging and statistics have to come before this line.
  if (auto sent = commands.send(std::move(*command)); !sent) {
    TAVO_ERROR("Unable to send command sending on a closed channel");
    return Delivery::EndLoop;
  }
  return Delivery::Continue;
}

void finish_client(ClientList& clients, std::uint64_t id, const std::string& peer_addr,
                   const CommandSender& commands) {
  // Filled under the lock and written after it, so other client threads do not wait on the map
  // while these lines are logged.
  std::vector<log::RepeatLimiter::Held> held;
  {
    auto& limits = client_log_limits();
    std::lock_guard lock(limits.mutex);
    if (auto it = limits.by_peer.find(peer_addr); it != limits.by_peer.end()) {
      held = it->second.drain();
      limits.by_peer.erase(it);
    }
  }
  for (const auto& h : held) {
    if (h.kind == kRefusedKind)
      TAVO_ERROR("{}", summary_text(h, peer_addr));
    else
      TAVO_INFO("{}", summary_text(h, peer_addr));
  }

  TAVO_INFO("Received DISCONNECT for addr: {}", peer_addr);
  // Comes before the count, so that the leaving client is not counted as still active.
  clients.remove(id);
  const std::size_t count = clients.count();
  if (count > 0) {
    TAVO_INFO("Active connections still exist: (#conn = {})", count);
    return;
  }
  // The result of the send below is dropped on purpose: this client is leaving whether or not the
  // command channel is still open.
  TAVO_INFO("No active clients/websockets");
  (void)commands.send(protocol::Command{protocol::Command::StopSampling{}});
}

// Drops the limiters without draining them, so entries held back until now never get a summary.
void reset_client_log_limits() {
  auto& limits = client_log_limits();
  std::lock_guard lock(limits.mutex);
  limits.by_peer.clear();
}

}  // namespace tavo::server
