/*
 * Holds the out-of-line copy, move, destroy and compare operations of the two message types, plus
 * their debug texts. Each type wraps one variant, so the operations defer to it, and the texts
 * come from visiting whichever alternative is held.
 */
#include "transport/sensor_messages.h"

#include "util/debug_text.h"
#include "util/overloaded.h"

namespace tavo::transport {

// A default message holds the variant's first alternative, a default-constructed
// protocol::Command, so reordering the alternatives would change what an empty message means.
SensorMessage::SensorMessage() = default;
SensorMessage::SensorMessage(const SensorMessage& other) = default;
SensorMessage::SensorMessage(SensorMessage&& other) noexcept = default;
SensorMessage& SensorMessage::operator=(const SensorMessage& other) = default;
SensorMessage& SensorMessage::operator=(SensorMessage&& other) noexcept = default;
SensorMessage::~SensorMessage() = default;
// Variants are equal when they hold the same alternative with equal contents, so a StatusCheck
// differs from a Restart although both are empty.
bool SensorMessage::operator==(const SensorMessage& other) const { return value == other.value; }

void SensorMessage::fmt_debug(std::string& out) const {
  // The visitor has one lambda for each alternative; a new alternative without a matching lambda
  // does not compile.
  std::visit(util::Overloaded{
                 [&](const protocol::Command& c) { util::DebugTuple(out, "Command").field(c); },
                 [&](const StatusCheck&) { out.append("StatusCheck"); },
                 [&](const Restart&) { out.append("Restart"); },
             },
             value);
}

// Unlike SensorMessage, this type has no default constructor, so a response has to be built from
// one of its alternatives.
SensorResponse::SensorResponse(const SensorResponse& other) = default;
SensorResponse::SensorResponse(SensorResponse&& other) noexcept = default;
SensorResponse& SensorResponse::operator=(const SensorResponse& other) = default;
SensorResponse& SensorResponse::operator=(SensorResponse&& other) noexcept = default;
SensorResponse::~SensorResponse() = default;
bool SensorResponse::operator==(const SensorResponse& other) const { return value == other.value; }

void SensorResponse::fmt_debug(std::string& out) const {
  std::visit(util::Overloaded{
                 [&](const StartedOnFrame& r) {
                   util::DebugRecord(out, "StartedKy")
                       .field("sample_period_us", r.sample_period_us)
                       .field("usb_root_hub", r.usb_root_hub)
                       .field("ky_sync_info", r.clock_reading)
                       .field("sof_start_frame", r.sof_start_frame);
                 },
                 [&](const StartedAt& r) {
                   util::DebugRecord(out, "StartedAt")
                       .field("sample_period_us", r.sample_period_us)
                       .field("start_time", r.start_time);
                 },
                 [&](const StartDelay& r) { util::DebugTuple(out, "StartDelay").field(r.delay); },
                 [&](const Ack&) { out.append("Ack"); },
                 [&](const Nil&) { out.append("Nil"); },
             },
             value);
}

}  // namespace tavo::transport
