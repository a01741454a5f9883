// Writing the output file whole or not at all: the bytes go to a new file of a temporary name in
// the target's folder, which then replaces the target by a rename, so a failed write never
// leaves a truncated or half-written output and never touches an earlier one. A new output gets
// the mode a created file would get (0666 less the umask); a replaced one keeps its mode. A
// target that is a symbolic link has the file it points to replaced. Main thread only (it reads
// the umask).
#pragma once

#include <string>
#include <string_view>

namespace sheet::app {

// False with a reason in `error` (such as "No such file or directory") when the file could not be
// written; nothing of the attempt is left behind then.
bool WriteWholeFile(const std::string& path, std::string_view bytes, std::string& error);

// The same file written in parts, so that a large output goes out while the rest is still being
// made: the temporary file is made on the first Append, Commit puts it in place of the target,
// and without a Commit that succeeds nothing is left behind (the destructor removes it).
class COutputFile {
 public:
  explicit COutputFile(std::string path) : path_(std::move(path)) {}
  ~COutputFile();
  COutputFile(const COutputFile&) = delete;
  COutputFile& operator=(const COutputFile&) = delete;

  // Adds the bytes; after a failure (kept for Commit) the rest is dropped.
  void Append(std::string_view bytes);
  // Closes the file and renames it over the target (a file with no bytes appended is made
  // empty). False with the reason in `error` when any step failed, the first failure's reason.
  bool Commit(std::string& error);

 private:
  bool Open();
  void Discard();

  std::string path_;
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  int code_ = 0;  // errno of the first failure
};

}  // namespace sheet::app
