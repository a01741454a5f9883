/*
 * Derives from a device path the names under which processes find the same lock and pipe.
 * `key_from_path` supplies the part that the semaphore and pipe names share; `lock_file_name` and
 * `socket_name` then turn those into names the system accepts, or fail when they are too long. All
 * of it depends on the input alone, except that socket names also carry the user id and the scope
 * guarded by `scope_mutex`.
 */
#include "device_lock/lock_names.h"

#include <fmt/format.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>

namespace tavo::device_lock {

namespace {

constexpr std::string_view kPathPrefix = "\\\\?\\";
constexpr std::size_t kMaxFileName = 240;

std::mutex scope_mutex;
std::optional<std::string> socket_scope;  // tests only

std::string without_path_prefix(std::string text) {
  for (auto pos = text.find(kPathPrefix); pos != std::string::npos;
       pos = text.find(kPathPrefix, pos)) {
    // `pos` stays where it is, so a second prefix that directly follows the first is found too.
    text.erase(pos, kPathPrefix.size());
  }
  return text;
}

bool plain_file_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

// A path with fewer segments is used whole: "a#b" stays "a#b", while "a#b#c#d" gives "a#b#c".
std::string key_from_path(std::string_view path) {
  std::string key;
  std::size_t segments = 0;
  while (segments < 3) {
    const auto hash = path.find('#');
    if (segments > 0) key.push_back('#');
    key.append(path.substr(0, hash));
    ++segments;
    if (hash == std::string_view::npos) break;
    path.remove_prefix(hash + 1);
  }
  return without_path_prefix(std::move(key));
}

std::string semaphore_name(std::string_view path) {
  return without_path_prefix("Global\\" + key_from_path(path) + "#_Semaphore");
}

std::string pipe_name(std::string_view path) {
  return "\\\\.\\pipe\\" + key_from_path(path) + "_Semaphore_pipe";
}

std::expected<std::string, protocol::BridgeError> lock_file_name(std::string_view semaphore) {
  std::string name;
  name.reserve(semaphore.size());
  for (unsigned char c : semaphore) {
    if (plain_file_byte(c))
      name.push_back(static_cast<char>(c));
    else
      name += fmt::format("%{:02X}", c);
  }
  if (name.empty() || name.size() > kMaxFileName) {
    return std::unexpected(protocol::BridgeError::UnknownOrOther(
        fmt::format("Device lock name unusable as a file name ({} bytes escaped)", name.size())));
  }
  return name;
}

std::expected<std::string, protocol::BridgeError> socket_name(std::string_view pipe) {
  std::string name;
  {
    std::lock_guard lock(scope_mutex);
    name = socket_scope ? fmt::format("tavo-device-lock/{}/{}/{}", geteuid(), *socket_scope, pipe)
                        : fmt::format("tavo-device-lock/{}/{}", geteuid(), pipe);
  }
  // The abstract name follows a leading NUL byte inside sun_path.
  if (name.size() + 1 > sizeof(sockaddr_un{}.sun_path)) {
    // Linux gives sun_path 108 bytes, so 107 fit after the NUL. Cutting a longer name could make
    // two devices share a socket.
    return std::unexpected(protocol::BridgeError::UnknownOrOther(
        fmt::format("Device pipe name too long for a socket address: {}", pipe)));
  }
  return name;
}

void set_socket_scope_for_tests(std::optional<std::string> scope) {
  std::lock_guard lock(scope_mutex);
  socket_scope = std::move(scope);
}

}  // namespace tavo::device_lock
