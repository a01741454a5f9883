/*
 * Steps the command handler on the calling thread and replaces its two helper threads when they
 * end. run builds a back end and the handler around a first set of channels, queues the start-up
 * commands and passes both to a Loop. Loop::supervise then alternates between polling the threads
 * and stepping the handler; a respawned thread gets new channels, whose opposite ends go to the
 * handler or to ticks. Closing channels is what stops the threads, so end_threads has to run
 * before the Loop, the handler and the closing flag go away.
 */
#include "server/command_loop.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "server/ticker.h"
#include "util/log.h"

namespace tavo::server {

namespace {

using namespace std::chrono_literals;
using backend::BackendCommand;
using protocol::BridgeError;

// The handler is not stepped during this pause, so client commands wait in their channel.
constexpr auto kBackendRespawnPause = 1500ms;
constexpr auto kFailedStepPause = 200ms;

// A thread of the command loop's scope whose end can be polled.
class SupervisedThread {
 public:
  SupervisedThread() = default;
  template <typename F>
  explicit SupervisedThread(std::string_view name, F body)
      : done_(std::make_shared<std::atomic<bool>>(false)) {
    // The flag is shared with the thread, not reached through this, because the object is moved
    // while its thread may still exist. name is a view and must outlive the thread; the callers
    // pass literals.
    thread_ = std::thread([done = done_, name, body = std::move(body)]() mutable {
      // An exception that leaves a std::thread's function terminates the program. Caught here, it
      // is logged and the thread counts as finished, so it can be respawned.
      try {
        body();
      } catch (const std::exception& e) {
        TAVO_ERROR("{} thread failed: {}", name, e.what());
      } catch (...) {
        TAVO_ERROR("{} thread failed", name);
      }
      done->store(true);
    });
  }
  bool finished() const { return done_ && done_->load(); }
  void join() {
    // The check allows a second join, as when end_threads comes to a thread that supervise has
    // already joined.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_;
};

// A closed back-end command channel is how the command loop ends a back end.
bool closed_by_loop(const BridgeError& error) {
  return error.kind() == BridgeError::Kind::BackendFailed && error.text() &&
         *error.text() == "receiving on a closed channel";
}

// The thread bodies keep a pointer to the Loop, so it must stay in place and outlive them.
struct Loop {
  CommandLoopParts& parts;
  util::Clock& clock;
  shared::UiProxy ui_proxy;
  CommandHandler& handler;
  TickReceiver ticks;
  // Set before the loop closes what its threads wait on to end the program:
  // their ends are then no failure.
  std::atomic<bool>& closing;
  SupervisedThread ticker;
  SupervisedThread backend;
  std::vector<SupervisedThread> released;

  // ticker must hold no joinable thread here, since assigning over one terminates the program; on
  // a respawn release takes the old one away first.
  void start_ticker(TickSender sender) {
    ticker = SupervisedThread("TICKER", [this, sender = std::move(sender)]() mutable {
      parts.ticker(std::move(sender));
    });
  }

  void start_backend(std::unique_ptr<BackendLoop> sensors, shared::UiProxy ui) {
    backend = SupervisedThread("BACKEND", [this, sensors = std::move(sensors), ui]() mutable {
      if (auto on = sensors->set_scanning(true); !on)
        TAVO_ERROR("Cannot ENABLE scanning: {}", on.error());
      if (auto ran = sensors->run(ui); !ran) {
        // Both conditions are needed: a different failure while closing, or a closed channel while
        // the program goes on, is logged as an error.
        if (closing.load() && closed_by_loop(ran.error()))
          TAVO_DEBUG("Backend closed: {}", ran.error());
        else
          TAVO_ERROR("Backend failed with error: {}", ran.error());
      }
      TAVO_WARN("Backend event-handler loop has terminated");
      // Destroys the back end before the thread counts as finished, so a rebuild after this point
      // does not overlap with it.
      sensors.reset();
    });
  }

  void release(SupervisedThread& thread) {
    released.push_back(std::move(thread));
    thread = SupervisedThread();
  }

  // The handler gets its new ends once the build has succeeded; after a failure it keeps the old
  // ones. The event sender comes from the handler, so clients keep one event channel across
  // rebuilds.
  std::expected<std::unique_ptr<BackendLoop>, BridgeError> setup_backend() {
    auto [disconnect_tx, disconnect_rx] = util::make_channel<std::string>();
    auto [command_tx, command_rx] = util::make_channel<BackendCommand>();
    auto [response_tx, response_rx] = util::make_channel<backend::BackendResponse>();
    auto built = parts.build_backend(BackendEnds{handler.events(), std::move(disconnect_tx),
                                                 std::move(command_rx), std::move(response_tx)});
    if (!built) {
      TAVO_ERROR("Failed to set up the backend sensor APIs: {}", built.error());
      return std::unexpected(built.error());
    }
    handler.replace_backend_ends(std::move(disconnect_rx), std::move(command_tx),
                                 std::move(response_rx));
    return built;
  }

  // A step failure that only says the back end went away.
  static bool backend_gone(const BridgeError& error) {
    // The text must match the handler's message exactly, or a lost back end would end supervision
    // instead of being rebuilt.
    return error.kind() == BridgeError::Kind::BackendFailed ||
           (error.kind() == BridgeError::Kind::UnknownOrOther && error.text() &&
            *error.text() == "Disconnection-handler failed, exiting ...");
  }

  static bool ticker_gone(const BridgeError& error) {
    return error.kind() == BridgeError::Kind::UnknownOrOther && error.text() &&
           *error.text() == "Sensor connect-handler failed, exiting ...";
  }

  SupervisionEnd supervise(TickSender tick_sender, std::unique_ptr<BackendLoop> sensors) {
    TAVO_INFO("CommandHandler: STARTING ...");
    start_ticker(std::move(tick_sender));
    start_backend(std::move(sensors), ui_proxy);
    TAVO_DEBUG("Starting command-handler");
    for (;;) {
      if (ticker.finished()) {
        TAVO_WARN("Respawning TICKER thread");
        auto [tx, rx] = util::make_channel<util::Clock::TimePoint>();
        ticks = std::move(rx);
        release(ticker);
        start_ticker(std::move(tx));
      }
      if (backend.finished()) {
        TAVO_WARN("Respawning BACKEND thread (after {} ms)", kBackendRespawnPause.count());
        clock.sleep(kBackendRespawnPause);
        auto rebuilt = setup_backend();
        if (!rebuilt) {
          TAVO_INFO("CommandHandler: TERMINATING ...");
          return SupervisionEnd::BackendNotRebuilt;
        }
        release(backend);
        start_backend(std::move(*rebuilt), ui_proxy);
      }
      auto stepped = handler.step(ticks);
      if (stepped && handler.closing()) {
        TAVO_DEBUG("CommandHandler: closing ...");
        return SupervisionEnd::Closing;
      }
      if (stepped) continue;
      // A supervised thread drops its channel ends just before it finishes:
      // wait for it and respawn it rather than end supervision.
      if (backend_gone(stepped.error())) {
        // Without the join the flag could still be false, and supervision would end as StepFailed.
        backend.join();
        if (backend.finished()) continue;
      }
      if (ticker_gone(stepped.error())) {
        ticker.join();
        if (ticker.finished()) continue;
      }
      TAVO_ERROR("Command handler failed: {}", stepped.error());
      clock.sleep(kFailedStepPause);
      return SupervisionEnd::StepFailed;
    }
  }

  // Closes what the supervised threads wait on, then waits for them.
  void end_threads(bool program_closing) {
    // Set before any channel closes; otherwise the back end could notice the closed channel first
    // and log an error.
    closing.store(program_closing);
    // Dropping the receiver disconnects the ticker, and releasing the handler's sender ends the
    // back end's main loop. Joining before that could block forever.
    ticks = TickReceiver();
    handler.release_backend_commands();
    ticker.join();
    backend.join();
    for (auto& thread : released) thread.join();
  }
};

}  // namespace

Result run(util::Receiver<protocol::Command> commands, transport::EventSender events,
           shared::UiProxy ui_proxy, const shared::TavoSettings& settings, CommandLoopParts parts) {
  util::Clock& clock = parts.clock ? *parts.clock : util::steady_clock();
  std::atomic<bool> closing = false;
  // The threads are joined before run returns, so these locals may be captured by reference.
  if (!parts.ticker)
    parts.ticker = [&clock, &closing](TickSender sender) {
      ticker(std::move(sender), clock, &closing);
    };
  if (!parts.handler.clock) parts.handler.clock = &clock;

  auto [tick_tx, tick_rx] = util::make_channel<util::Clock::TimePoint>();
  auto [disconnect_tx, disconnect_rx] = util::make_channel<std::string>();
  auto [command_tx, command_rx] = util::make_channel<BackendCommand>();
  auto [response_tx, response_rx] = util::make_channel<backend::BackendResponse>();

  auto sensors = parts.build_backend(
      BackendEnds{events, std::move(disconnect_tx), std::move(command_rx), std::move(response_tx)});
  if (!sensors) {
    TAVO_ERROR("Failed to set up the backend sensor APIs: {}", sensors.error());
    TAVO_ERROR("Failed to start KySA sensor-driver backend");
    return std::unexpected(sensors.error());
  }

  auto handler = std::make_unique<CommandHandler>(
      std::move(commands), events, ui_proxy, std::move(disconnect_rx), settings,
      std::move(command_tx), std::move(response_rx), parts.handler);

  // No thread runs yet, so the start-up commands wait in the channel for the BACKEND thread. A
  // failed send is logged and start-up goes on.
  if (!handler->send_to_backend(BackendCommand::ConnectNewSensors{}))
    TAVO_ERROR("Failed to connect sensors on start-up: '{}'", protocol::kClosedChannelText);
  if (!ui_proxy.send(shared::HandlerEvent::init())) {
    TAVO_ERROR("GUI problems: event loop closed, HandlerInit not delivered");
    // The handler goes first, while the back end it sends to still exists.
    handler.reset();
    sensors->reset();
    return std::unexpected(
        BridgeError::TavoUiEventLoopError("Tried to wake up a closed `EventLoop`"));
  }
  if (!handler->send_to_backend(BackendCommand::ScanningEnable{true}))
    TAVO_ERROR("Backend problems: {}", protocol::kClosedChannelText);
  if (!handler->send_to_backend(BackendCommand::DetectDriverStatus{}))
    TAVO_ERROR("Failed to detect driver status on start-up: '{}'", protocol::kClosedChannelText);

  Loop loop{parts, clock, ui_proxy, *handler, std::move(tick_rx), closing, {}, {}, {}};
  const auto end = loop.supervise(std::move(tick_tx), std::move(*sensors));
  loop.end_threads(end == SupervisionEnd::Closing);
  handler.reset();
  if (end == SupervisionEnd::BackendNotRebuilt)
    return std::unexpected(BridgeError::BackendFailed("the back end cannot be rebuilt"));
  return {};
}

}  // namespace tavo::server
