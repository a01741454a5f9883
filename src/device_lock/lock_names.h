// Names of the cross-process device lock, derived from a device path.
//
// The key is the path's first three "#"-separated segments without any "\\?\";
// the semaphore name and the pipe name follow from it. On Linux the semaphore
// is a lock file in a per-user folder and the pipe an abstract-namespace
// socket; their names are escaped so that a device path can never choose where
// a file is created.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bridge_error.h"

namespace tavo::device_lock {

// "\\?\usb#vid_1234&pid_0001#ABC123#{guid}" gives "usb#vid_1234&pid_0001#ABC123".
std::string key_from_path(std::string_view path);
// "Global\" + key + "#_Semaphore", with every "\\?\" removed.
std::string semaphore_name(std::string_view path);
// "\\.\pipe\" + key + "_Semaphore_pipe".
std::string pipe_name(std::string_view path);

// The lock file's name for a semaphore name: every byte other than ASCII
// letters, digits, "_" and "-" written as "%" and two upper-case hex digits, so
// the name holds no "/" and never starts with "."; an error when the result
// would exceed 240 bytes.
std::expected<std::string, protocol::BridgeError> lock_file_name(std::string_view semaphore);

// The abstract socket name (without its leading NUL byte) that serves `pipe`
// for the current user: "tavo-device-lock/<uid>/" + pipe name; an error when it
// does not fit a socket address.
std::expected<std::string, protocol::BridgeError> socket_name(std::string_view pipe);
// From now on the socket names of this process carry `scope` after the user id
// (none: back to the shared names), so that test processes running at once
// neither serve nor reach each other's pipes. Tests only.
void set_socket_scope_for_tests(std::optional<std::string> scope);

}  // namespace tavo::device_lock
