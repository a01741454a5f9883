/*
 * Answers each request at once without asking anyone, so a save may name an existing file and a
 * message box returns without an acknowledgement.
 */
#include "platform/headless_desktop.h"

#include "util/log.h"

namespace tavo::platform {

std::optional<std::filesystem::path> HeadlessDesktop::save_as(const std::string& proposed_name) {
  if (!folder_) return std::nullopt;
  return *folder_ / proposed_name;
}

void HeadlessDesktop::message_box(std::string_view caption, std::string_view text) {
  TAVO_ERROR("{}: {}", caption, text);
}

std::expected<bool, std::string> HeadlessDesktop::reveal(const std::filesystem::path&) {
  return false;
}

}  // namespace tavo::platform
