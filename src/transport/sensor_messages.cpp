#include "transport/sensor_messages.h"

#include "util/debug_text.h"
#include "util/overloaded.h"

namespace tavo::transport {

void SensorMessage::fmt_debug(std::string& out) const {
  std::visit(util::Overloaded{
                 [&](const protocol::Command& c) { util::DebugTuple(out, "Command").field(c); },
                 [&](const StatusCheck&) { out.append("StatusCheck"); },
                 [&](const Restart&) { out.append("Restart"); },
             },
             value);
}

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
