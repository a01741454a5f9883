/*
 * Writes an output through a temporary file that takes the target's place at commit. The first
 * Append or Commit calls Open, which resolves the target, creates the temporary beside it and sets
 * its mode; Commit then closes and renames it. The temporary's name is the shared record of what
 * still has to be removed: Discard unlinks it after a failed commit or on destruction, and a
 * successful rename clears it.
 */
#include "app/output_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace sheet::app {

namespace {

std::string ErrorText(int code) { return std::strerror(code); }

// The file a path names, through a symbolic link when it is one and its target can be resolved.
std::string ResolvedTarget(const std::string& path) {
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char resolved[PATH_MAX];
  // A dangling link cannot be resolved, so its own path is kept and the rename replaces the link
  // itself.
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

std::string FolderOf(const std::string& path) {
  // "a/out.json" gives "a", "/out.json" gives "/", and a bare "out.json" gives ".".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

mode_t CreatedFileMode() {
  // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

bool WriteAll(int fd, std::string_view bytes, int& code) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
      return false;
    }
    // write may accept only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

COutputFile::~COutputFile() { Discard(); }

void COutputFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

bool COutputFile::Open() {
  if (fd_ >= 0) return true;
  if (code_ != 0) return false;
  if (path_.empty()) {
    code_ = ENOENT;
    return false;
  }
  target_ = ResolvedTarget(path_);
  std::string temporary = FolderOf(target_) + "/.sheet_compute-XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    code_ = errno;
    return false;
  }
  fd_ = fd;
  temporary_ = name.data();
  struct stat existing {};
  // mkstemp creates the file as 0600, so the intended mode must be set explicitly.
  const mode_t mode = stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                          ? (existing.st_mode & 07777)
                          : CreatedFileMode();
  if (fchmod(fd_, mode) != 0) {
    code_ = errno;
    return false;
  }
  return true;
}

void COutputFile::Append(std::string_view bytes) {
  if (!Open()) return;
  WriteAll(fd_, bytes, code_);
}

bool COutputFile::Commit(std::string& error) {
  if (Open() && code_ == 0) {
    const int fd = fd_;
    // Cleared before the close, so that Discard cannot close the same descriptor number again.
    fd_ = -1;
    if (close(fd) != 0) {
      code_ = errno;
    } else if (rename(temporary_.c_str(), target_.c_str()) != 0) {
      code_ = errno;
    } else {
      temporary_.clear();
      return true;
    }
  }
  Discard();
  error = ErrorText(code_);
  return false;
}

bool WriteWholeFile(const std::string& path, std::string_view bytes, std::string& error) {
  COutputFile file(path);
  file.Append(bytes);
  return file.Commit(error);
}

}  // namespace sheet::app
