/*
 * Supplies either the complete GTK set of pump, tray and desktop or the complete headless set,
 * never a mix, because the GTK tray and dialogs need the GTK pump to dispatch their events. The
 * process launcher here is what the GTK desktop uses to start the file manager.
 */
#include "platform/ui_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/gtk_desktop.h"
#include "platform/headless_desktop.h"
#include "platform/headless_tray.h"
#include "util/log.h"

extern char** environ;

namespace tavo::platform {

bool desktop_session_present() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] != '\0';
  };
  // The display comes first: a session bus alone, as in a remote login, does not count as a
  // desktop.
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return false;
  if (set("DBUS_SESSION_BUS_ADDRESS")) return true;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
  }
  return false;
}

UiPlatform make_ui_platform(const std::optional<std::filesystem::path>& home,
                            const std::optional<std::filesystem::path>& icon_folder) {
  UiPlatform platform;
  if (desktop_session_present() && icon_folder) {
    // A failed GTK start is not an error; control falls through to the headless set and
    // `desktop_session` stays false.
    if (auto gtk = make_gtk_platform(*icon_folder)) {
      platform.desktop_session = true;
      platform.pump = std::move(gtk->pump);
      platform.tray = std::move(gtk->tray);
      platform.desktop = std::move(gtk->desktop);
      return platform;
    }
  }
  platform.pump = ui::make_condition_pump();
  platform.tray = std::make_unique<HeadlessTray>();
  platform.desktop = std::make_unique<HeadlessDesktop>(home);
  return platform;
}

std::expected<void, std::string> run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("nothing to run"));
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the call. posix_spawnp wants non-const
  // pointers but does not write through them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  // Without this the child would inherit the caller's blocked signals, and a blocked SIGTERM would
  // not end it.
  posix_spawnattr_setsigmask(&attr, &empty);
  // We ignore SIGPIPE; an ignored signal would stay ignored across exec.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // Searches PATH when the name has no slash. The error comes back as the result, not in errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  int status = 0;
  // A signal can interrupt the wait; it is repeated so that the child is reaped and does not stay
  // a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace tavo::platform
