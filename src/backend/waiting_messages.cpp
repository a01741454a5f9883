/*
 * Recognises a repeat from send numbers and the channel's queue length, without looking into the
 * channel. `sent` numbers messages from 1 and remembers the last number of the kinds that matter;
 * `merges` compares these. A message sent without being noted would shift the numbers against the
 * queue.
 */
#include "backend/waiting_messages.h"

#include <variant>

#include "protocol/command.h"

namespace tavo::backend {

using protocol::Command;

WaitingMessages::Kind WaitingMessages::kind_of(const transport::SensorMessage& message,
                                               std::string_view serial_number) {
  if (std::holds_alternative<transport::SensorMessage::StatusCheck>(message.value))
    return Kind::Probe;
  if (std::holds_alternative<transport::SensorMessage::Restart>(message.value)) return Kind::Start;
  const auto* command = std::get_if<Command>(&message.value);
  if (!command) return Kind::Other;
  if (command->is<Command::StopSampling>()) return Kind::Stop;
  if (command->is<Command::CloseDevices>()) return Kind::Close;
  if (const auto* close = command->get_if<Command::CloseDevice>())
    return close->serial_number == serial_number ? Kind::Close : Kind::Other;
  if (command->is<Command::DevicesInfo>()) return Kind::RecordRequest;
  if (command->is<Command::StartSampling>() || command->is<Command::RestartDevice>())
    return Kind::Start;
  return Kind::Other;
}

bool WaitingMessages::waiting(std::uint64_t at, std::size_t queued) const {
  if (at == 0) return false;
  // The channel holds the newest messages: with 10 sent and 3 queued, numbers 8 to 10 are waiting,
  // so `at` must exceed 7. The cap keeps the subtraction from wrapping below zero.
  const std::uint64_t held = queued < sent_ ? queued : sent_;
  return at > sent_ - held;
}

bool WaitingMessages::merges(Kind kind, std::size_t queued) const {
  switch (kind) {
    case Kind::Stop:
      return waiting(last_stop_, queued) && last_start_ < last_stop_;
    case Kind::Close:
      return waiting(last_close_, queued) && last_start_ < last_close_;
    case Kind::RecordRequest:
      return waiting(last_request_, queued) && last_other_ < last_request_;
    case Kind::Start:
    case Kind::Probe:
    case Kind::Other:
      return false;
  }
  return false;
}

void WaitingMessages::sent(Kind kind) {
  ++sent_;
  switch (kind) {
    case Kind::Stop:
      last_stop_ = sent_;
      break;
    case Kind::Close:
      last_close_ = sent_;
      break;
    case Kind::RecordRequest:
      last_request_ = sent_;
      // Returning here, as for a probe, leaves `last_other_` alone. A stop sent as number 5 after
      // request 4 does raise it, so the next request is sent.
      return;
    case Kind::Start:
      last_start_ = sent_;
      break;
    case Kind::Probe:
      return;
    case Kind::Other:
      break;
  }
  last_other_ = sent_;
}

}  // namespace tavo::backend
