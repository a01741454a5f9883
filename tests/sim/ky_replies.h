// The Ky sensor's reply lines, as the simulated sensor and stimulator send them.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace sim::ky_replies {

inline std::vector<std::string> ok() { return {"<OK\n"}; }
inline std::vector<std::string> value(std::string_view text) {
  return {fmt::format("={}\n", text)};
}
inline std::vector<std::string> unknown() { return {"^unknown command\n"}; }

}  // namespace sim::ky_replies
