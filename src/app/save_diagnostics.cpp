#include "app/save_diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "app/local_time.h"
#include "util/log.h"

namespace tavo::app::save_diagnostics {

namespace {

using protocol::BridgeError;

BridgeError errno_error(int error) {
  return protocol::io_error(std::error_code(error, std::generic_category()));
}

// One file streamed into its entry when libzip writes the archive: reopened
// then (so that only one file is open at a time) and read up to the size it had
// when it was added.
struct FileSource {
  std::filesystem::path path;
  int fd = -1;
  zip_uint64_t size = 0;
  zip_uint64_t left = 0;
  zip_error_t error{};

  ~FileSource() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&error);
  }
};

zip_int64_t file_source_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* source = static_cast<FileSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (source->fd >= 0) ::close(source->fd);
      source->fd = ::open(source->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (source->fd < 0) {
        zip_error_set(&source->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      source->left = source->size;
      return 0;
    case ZIP_SOURCE_READ: {
      const auto want = std::min<zip_uint64_t>(len, source->left);
      if (want == 0) return 0;
      ssize_t n;
      do {
        n = ::read(source->fd, data, want);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        zip_error_set(&source->error, ZIP_ER_READ, errno);
        return -1;
      }
      source->left -= static_cast<zip_uint64_t>(n);
      if (n == 0) source->left = 0;  // the file shrank since it was opened
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      if (source->fd >= 0) ::close(source->fd);
      source->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = source->size;
      st->comp_method = ZIP_CM_STORE;
      st->encryption_method = ZIP_EM_NONE;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, len);
    case ZIP_SOURCE_FREE:
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Private keys never leave the machine through the archive.
bool is_private_key(const std::filesystem::path& path, int fd) {
  const auto ext = lower(path.extension().string());
  if (ext == ".key" || ext == ".p12" || ext == ".pfx") return true;
  if (ext != ".pem") return false;
  std::string head(64 * 1024, '\0');
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n <= 0) return false;
  head.resize(static_cast<std::size_t>(n));
  return head.find("PRIVATE KEY-----") != std::string::npos;
}

// The ZIP (MS-DOS) date and time keep the years 1980 to 2107.
bool zip_time_representable(std::time_t time) {
  std::tm tm{};
  if (!localtime_r(&time, &tm)) return false;
  const int year = tm.tm_year + 1900;
  return year >= 1980 && year <= 2107;
}

struct Archive {
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip) zip_discard(zip);
  }
};

BridgeError zip_failure(zip_t* zip) { return protocol::zip_error(zip_strerror(zip)); }

// Adds one regular file, as big as it is now.
std::expected<void, BridgeError> add_file(zip_t* zip, const std::filesystem::path& path,
                                          const struct stat& st, const std::string& name) {
  auto* source_data = new FileSource;
  source_data->path = path;
  source_data->size = static_cast<zip_uint64_t>(st.st_size);
  zip_error_init(&source_data->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(file_source_callback, source_data, &error);
  if (!source) {
    delete source_data;
    BridgeError failure = protocol::zip_error(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  zip_error_fini(&error);

  const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return std::unexpected(zip_failure(zip));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(zip, at, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_external_attributes(zip, at, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16) != 0)
    return std::unexpected(zip_failure(zip));

  if (zip_time_representable(st.st_mtim.tv_sec)) {
    if (zip_file_set_mtime(zip, at, st.st_mtim.tv_sec, 0) != 0)
      return std::unexpected(zip_failure(zip));
  } else {
    TAVO_WARN("Cannot convert the local date and time of {} to a ZIP date and time", path.string());
  }
  return {};
}

std::expected<void, BridgeError> write_empty_archive(const std::filesystem::path& archive) {
  static constexpr unsigned char kEndOfCentralDirectory[22] = {0x50, 0x4b, 0x05, 0x06};
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_error(errno));
  const ssize_t n = ::write(fd, kEndOfCentralDirectory, sizeof kEndOfCentralDirectory);
  const int write_errno = errno;
  if (::close(fd) != 0 || n != static_cast<ssize_t>(sizeof kEndOfCentralDirectory))
    return std::unexpected(errno_error(n < 0 ? write_errno : EIO));
  return {};
}

}  // namespace

std::string proposed_name(std::chrono::system_clock::time_point now) {
  return "ky_sampling_" + compact_stamp(now) + ".zip";
}

std::optional<std::string> entry_name(const std::filesystem::path& file) {
  std::string name;
  for (const auto& part : file.relative_path()) {
    const auto text = part.string();
    if (text.empty()) continue;
    if (text == "." || text == "..") return std::nullopt;
    if (!name.empty()) name.push_back('/');
    name += text;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

std::expected<std::size_t, BridgeError> write_archive(
    const std::filesystem::path& archive, const std::vector<std::filesystem::path>& folders) {
  // Create the file now: a place that cannot be written fails before any work,
  // and the walk can recognise the archive by its identity.
  struct stat archive_st {};
  {
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_error(errno));
    ::fstat(fd, &archive_st);
    ::close(fd);
  }

  Archive out;
  int zip_errno = 0;
  out.zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zip_errno);
  if (!out.zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, zip_errno);
    BridgeError failure = protocol::zip_error(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(failure);
  }

  std::size_t entries = 0;
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) continue;
    const auto root = std::filesystem::absolute(folder, ec);
    if (ec) continue;
    std::filesystem::recursive_directory_iterator it(
        root, std::filesystem::directory_options::skip_permission_denied, ec);
    for (const std::filesystem::recursive_directory_iterator end; !ec && it != end;
         it.increment(ec)) {
      std::error_code status_ec;
      const auto type = it->symlink_status(status_ec).type();
      if (status_ec || type != std::filesystem::file_type::regular) continue;
      const auto& path = it->path();
      const auto name = entry_name(path);
      if (!name) continue;

      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno_error(errno));
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(errno_error(error));
      }
      const bool is_archive = st.st_dev == archive_st.st_dev && st.st_ino == archive_st.st_ino;
      const bool skip = is_archive || !S_ISREG(st.st_mode) || is_private_key(path, fd);
      ::close(fd);
      if (skip) continue;
      if (auto added = add_file(out.zip, path, st, *name); !added)
        return std::unexpected(added.error());
      ++entries;
    }
  }

  if (entries == 0) {
    zip_discard(out.zip);
    out.zip = nullptr;
    if (auto written = write_empty_archive(archive); !written)
      return std::unexpected(written.error());
    return entries;
  }
  if (zip_close(out.zip) != 0) return std::unexpected(zip_failure(out.zip));
  out.zip = nullptr;
  return entries;
}

void launch(platform::Desktop& desktop, const std::vector<std::filesystem::path>& folders) {
  TAVO_INFO("Launching diagnostics reporter");
  const auto path = desktop.save_as(proposed_name(std::chrono::system_clock::now()));
  if (!path) {
    TAVO_INFO("Diagnostics reporter cancelled by user");
    return;
  }
  TAVO_INFO("Generating diagnostics report at: {}", path->string());

  if (auto written = write_archive(*path, folders); !written) {
    TAVO_ERROR("Failed to launch diagnostics reporter with error: {}", written.error());
    desktop.message_box("Report Generation Failed",
                        "This report couldn't be saved, please try again");
    return;
  }
  const auto shown = desktop.reveal(*path);
  if (!shown) {
    TAVO_ERROR("Failed to execute explorer: {}", shown.error());
  } else if (*shown) {
    TAVO_INFO("Explorer opened at: {}", path->string());
  }
}

}  // namespace tavo::app::save_diagnostics
