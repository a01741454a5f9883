// The Desktop without a desktop session: the archive goes to the proposed name
// in the home folder, messages go to the log, nothing is revealed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/desktop.h"

namespace tavo::platform {

class HeadlessDesktop final : public Desktop {
 public:
  // `folder`: where archives go (the home folder); none cancels every save.
  explicit HeadlessDesktop(std::optional<std::filesystem::path> folder)
      : folder_(std::move(folder)) {}
  std::optional<std::filesystem::path> save_as(const std::string& proposed_name) override;
  void message_box(std::string_view caption, std::string_view text) override;
  std::expected<bool, std::string> reveal(const std::filesystem::path& file) override;

 private:
  std::optional<std::filesystem::path> folder_;
};

}  // namespace tavo::platform
