// Local-time texts of the bridge (log lines, log events, file names). Uses the
// process's time zone (TZ), never its locale.
#pragma once

#include <chrono>
#include <string>

namespace tavo::app {

using SystemTime = std::chrono::system_clock::time_point;

// "2024-03-05 14:07:09.042 +13:00"
std::string log_time_text(SystemTime time);
// "2024-03-05T14:07:09.042+13:00"
std::string rfc3339_local(SystemTime time);
// "2024-03-05_14-07-09"
std::string file_stamp(SystemTime time);
// "20240305_140709"
std::string compact_stamp(SystemTime time);
// Days since the epoch of the local calendar date of `time`.
long local_day(SystemTime time);

}  // namespace tavo::app
