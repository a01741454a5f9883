/*
 * Brings the process up on the calling thread and then stays in the UI loop until that loop yields
 * the exit code. Two detached threads run the service bodies, each with its own UI proxy and one
 * end of the command channel, while a second sender stays here for the tray's exit request. Events
 * posted through the proxies reach the loop, which passes them to the tray controller. A failed
 * lock, settings store or thread start is reported and the log flushed before the run ends.
 */
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/logger.h"
#include "app/qeva.h"
#include "app/save_diagnostics.h"
#include "app/tray_controller.h"
#include "platform/close_signals.h"
#include "platform/instance_lock.h"
#include "platform/ui_platform.h"
#include "shared/storage_paths.h"
#include "ui/ui_loop.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::app {

namespace {

void report_failure(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

std::string listener_host() {
  const char* host = std::getenv("TAVO_LISTEN_HOST");
  // An empty variable counts as unset, so both cases give "localhost".
  return host && host[0] != '\0' ? host : "localhost";
}

std::optional<platform::InstanceLock> take_instance_lock() {
  const auto folder = platform::instance_lock_folder(shared::storage_paths::cache_folder());
  if (!folder) {
    report_failure("Failed to create named lock: no folder for the lock file");
    return std::nullopt;
  }
  auto lock = platform::InstanceLock::try_acquire(*folder, "tavo-core");
  if (lock) return std::move(*lock);
  using Kind = platform::InstanceLockError::Kind;
  // The first two kinds go to the log and stderr, the last two to stderr alone. Each ends in an
  // empty result, which tavo_main turns into exit code 1.
  switch (lock.error().kind) {
    case Kind::WouldBlock: {
      const std::string text = "Cannot obtain exclusive lock, is Ky Sampling already running?";
      TAVO_ERROR("{}", text);
      report_failure(text);
      break;
    }
    case Kind::LockFailed: {
      const auto text = "Exclusive-lock error: " + lock.error().text;
      TAVO_ERROR("{}", text);
      report_failure(text);
      break;
    }
    case Kind::InvalidName:
    case Kind::CreateFailed:
      report_failure(lock.error().text);
      break;
  }
  return std::nullopt;
}

// A private folder for the desktop back end's icon files.
std::optional<std::filesystem::path> icon_folder() {
  // A relative or empty XDG_RUNTIME_DIR is passed over in favour of the cache location.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
    return std::filesystem::path(runtime) / "tavo-core" / "icons";
  // The icons sit beside the cache folder, not in it: /a/cache gives /a/icons.
  if (auto cache = shared::storage_paths::cache_folder()) return cache->parent_path() / "icons";
  return std::nullopt;
}

// A folder that cannot be determined is left out, so the list may be empty.
std::vector<std::filesystem::path> export_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto logs = shared::storage_paths::log_folder()) folders.push_back(*logs);
  if (auto cache = shared::storage_paths::cache_folder()) folders.push_back(*cache);
  return folders;
}

}  // namespace

int tavo_main(Services& services, const shared::TavoSettings settings) {
  // A POSIX thread inherits its creator's signal mask, so blocking has to come before the first
  // thread starts.
  platform::block_close_signals();

  // Logging, before the lock, so that a refused second instance is logged too.
  logger::Options options;
  options.writer = logger::channel_writer(services.log_event_publisher());
  options.folder = shared::storage_paths::log_folder();
  options.stem = logger::program_stem();
  auto logging = logger::init(std::move(options));
  if (!logging) {
    std::printf("Unable to configure logger. Exiting app. %s\n", logging.error().c_str());
    std::fflush(stdout);
    report_failure("Unable to configure logger. Exiting app. " + logging.error());
    return 1;
  }

  auto instance = take_instance_lock();
  if (!instance) {
    logging->flush();
    return 1;
  }
  // Rotation waits for the lock, so a refused second instance does not rotate the files the first
  // is writing.
  logging->enable_rotation();

  // Declared before the loop and the tray because the tray refers to it; locals are destroyed in
  // reverse order.
  auto platform = platform::make_ui_platform(shared::storage_paths::home_folder(), icon_folder());
  ui::UiLoop loop(platform.pump);
  shared::UiProxy command_loop_ui = loop.proxy();
  shared::UiProxy server_ui = loop.proxy();

  auto [command_tx, command_rx] = util::make_channel<protocol::Command>();
  // Copied now because command_tx itself is moved into the server thread below.
  util::Sender<protocol::Command> tray_commands = command_tx;

  const auto endpoints = qeva::endpoints_from_env();
  // The callback only starts a detached thread, so its caller does not wait for the restart. The
  // endpoints are copied into it because it may outlive this function's locals.
  qeva::check_at_startup(endpoints, qeva::default_client_factory(), [endpoints] {
    std::thread([endpoints] {
      qeva::restart_and_log(endpoints, qeva::default_client_factory());
    }).detach();
  });

  TAVO_DEBUG("Settings: {}", util::debug_text(settings));
  if (!shared::store_settings(settings)) {
    report_failure("Cannot store TAVo settings: " + util::debug_text(settings));
    logging->flush();
    std::abort();
  }

  try {
    // The thread is detached but holds services by reference, so that object must live as long as
    // the process. The lambda is mutable so that the receiver can be moved out of it.
    std::thread([&services, commands = std::move(command_rx), ui = command_loop_ui,
                 settings]() mutable {
      services.command_loop(std::move(commands), ui, settings);
    }).detach();
    std::thread([&services, commands = std::move(command_tx), ui = server_ui]() mutable {
      services.server(kListenPorts, std::move(commands), ui);
    }).detach();
  } catch (const std::system_error& error) {
    report_failure(std::string("Cannot start a thread: ") + error.what());
    logging->flush();
    return 1;
  }

  platform::watch_close_signals(loop.proxy());

  TrayConfig tray_config{listener_host(), kListenPorts};
  TrayActions actions;
  // A failed send can be ignored: TrayController sets its exit deadline after this call whatever
  // the outcome.
  actions.request_exit = [&tray_commands] {
    (void)tray_commands.send(protocol::Command{protocol::Command::TAVoExit{}});
  };
  actions.save_diagnostics = [&platform] {
    save_diagnostics::launch(*platform.desktop, export_folders());
  };
  actions.wake_loop = [proxy = loop.proxy()] { proxy.wake(); };
  TrayController tray(*platform.tray, util::steady_clock(), std::move(tray_config),
                      std::move(actions));
  const int code = loop.run([&tray](const shared::LoopEvent& event) { return tray.handle(event); },
                            util::steady_clock());

  logging->flush();
  return code;
}

}  // namespace tavo::app
