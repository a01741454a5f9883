// Files for tests: a fresh temporary folder that is removed with its content,
// and a writer for small text files. Test code only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tavo::testing {

// A new folder under the system's temporary folder, owned by this object and
// removed (with everything in it) when it goes. Throws when none can be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path` (creating its folders, replacing the file) and sets `mode`.
void write_text(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644);

// The whole content of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace tavo::testing
