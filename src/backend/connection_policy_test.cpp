// Whether and how a sensor gets connected: the device lock, the transport
// back ends, the identity wait and the scanning switch.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "bridge/backend_test_fixture.h"

// Needed because a program started by posix_spawn gets exactly the environment it is handed:
// LockHolder copies the parent's entries from here and adds its own two.
extern char** environ;

namespace tavo::backend {
namespace {

using namespace std::chrono_literals;
using protocol::BridgeError;
using protocol::Command;
using shared::HandlerErrorKind;
using shared::HandlerEvent;

constexpr const char* kHolderPath = "TAVO_BACKEND_LOCK_HOLDER_PATH";
constexpr const char* kHolderFolder = "TAVO_BACKEND_LOCK_HOLDER_FOLDER";
// Agreed between both processes: the parent duplicates its pipe's write end onto this number and
// the child writes its ready byte there.
constexpr int kHolderReadyFd = 3;

// Runs in the child process of `LockHolder`: takes the device's lock, says so
// on fd 3 and waits to be killed.
TEST(BackendLockHolder, DISABLED_HoldLockUntilKilled) {
  const char* path = std::getenv(kHolderPath);
  const char* folder = std::getenv(kHolderFolder);
  ASSERT_TRUE(path && folder);
  // Parent and child must use the same lock folder, or their locks would never meet.
  device_lock::set_lock_folder_for_tests(std::filesystem::path(folder));
  auto lock = device_lock::create(path);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(device_lock::try_acquire(*lock));
  const char ready = '1';
  // Written only once the lock is taken. If an assertion above fails, the child exits without
  // writing, and the parent reads end-of-file instead of this byte.
  ASSERT_EQ(::write(kHolderReadyFd, &ready, 1), 1);
  // Never returns, so `lock` stays in scope and held until SIGKILL ends the process.
  for (;;) ::pause();
}

// Another program holding a device: this test program run again as a child.
class LockHolder {
 public:
  // Returns a holder only after the child has confirmed that it has the lock, so a test may scan
  // straight away. A failed pipe, spawn or handshake gives nullopt.
  static std::optional<LockHolder> start(const std::string& path,
                                         const std::filesystem::path& folder) {
    int ready[2];
    // O_CLOEXEC keeps the original pipe ends out of the child; the copy that dup2 makes on fd 3
    // does not carry the flag and survives the exec.
    if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=BackendLockHolder.DISABLED_HoldLockUntilKilled";
    std::string also = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kHolderPath) + "=" + path);
    env_text.push_back(std::string(kHolderFolder) + "=" + folder.string());
    std::vector<char*> envp;
    // Pointers are taken only after the last push_back: growing env_text moves its strings, which
    // would leave earlier data() pointers dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], kHolderReadyFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (spawned != 0) {
      ::close(ready[0]);
      return std::nullopt;
    }
    // From here the child has an owner, so the early return below also kills and reaps it through
    // the destructor.
    LockHolder holder(child);
    pollfd wait_ready{ready[0], POLLIN, 0};
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early closes the pipe: poll
    // wakes, read returns 0 and start() fails at once instead of after 20 s.
    const bool locked = ::poll(&wait_ready, 1, 20000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!locked) return std::nullopt;
    return holder;
  }

  // Leaves -1 in the source, so that destroying the moved-from object does not kill the child.
  LockHolder(LockHolder&& other) noexcept : child_(std::exchange(other.child_, -1)) {}
  ~LockHolder() { kill(); }
  // May be called twice, as when a test kills the child and the destructor follows: the -1 set at
  // the end makes the second call do nothing. Waiting for the child means that the process is
  // gone, and its descriptors are closed, when this returns. Inside, the system call needs its
  // `::`, since a plain kill would name this method.
  void kill() {
    if (child_ < 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  explicit LockHolder(pid_t child) : child_(child) {}
  pid_t child_;
};

TEST_F(BackendTest, APluggedKySensorIsConnectedAndReportsItself) {
  build(settings(), /*basic_runners=*/true);
  const std::string id = attach_ky(ky_serial(12));
  connect_new();

  EXPECT_EQ(active_ids(), std::vector<std::string>{id});
  EXPECT_EQ(take_responses(),
            std::vector<BackendResponse>{
                BackendResponse{BackendResponse::DriverStatus{protocol::DriverStatus::Installed}}});
  EXPECT_EQ(take_ui_events(),
            std::vector<HandlerEvent>{HandlerEvent::error_resolved(HandlerErrorKind::DeviceInUse)});
  // The list of identifiers comes before the device's own record, because the record is only sent
  // in answer to a request made after the list. The wait has a time limit since the record comes
  // from the device thread.
  const auto info = events.recv_timeout(sim::FakeDevices::kPatience);  // DevicesInfo
  ASSERT_TRUE(info);
  EXPECT_EQ(std::get<protocol::OkEvent::DevicesInfo>(info->ok_event()->value).device_instance_id,
            std::vector<std::string>{id});
  const auto record = events.recv_timeout(sim::FakeDevices::kPatience);  // the device's own
  ASSERT_TRUE(record);
  const auto& device = std::get<protocol::DeviceInfo>(record->ok_event()->value);
  EXPECT_EQ(device.serial_number, ky_serial(12));
  EXPECT_EQ(device.device_name, "KY-WOK");
  EXPECT_EQ(device.device_number, 1u);
  EXPECT_EQ(device.usb_root_hub, 0);
  EXPECT_FALSE(device_lock::is_available(id));  // the running device thread holds it
  const auto info_lines = cap->messages(log::Level::Info);
  EXPECT_NE(std::find(info_lines.begin(), info_lines.end(),
                      "TAVO: spawning handler for: " + tavo::util::debug_text(id)),
            info_lines.end());

  // The next scan finds it connected and leaves it be.
  connect_new();
  EXPECT_EQ(active_ids(), std::vector<std::string>{id});
  // Still one open after two passes: a sensor in the active list is filtered out before any
  // handler is created.
  EXPECT_EQ(usb->dravon->opens(), 1u);
}

TEST_F(BackendTest, ASensorHeldByAnotherProgramWaitsUntilItIsFree) {
  build();
  const std::string id = attach_ky(ky_serial(12));
  // The child locks the identifier without its last character, and the test expects that to block
  // the sensor with the full identifier.
  auto holder = LockHolder::start(id.substr(0, id.size() - 1), lock_folder());
  ASSERT_TRUE(holder) << "the second process did not take the lock";

  // Two passes show that the refusal is reported again at each scan and not just the first time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    clock.advance(1s);
    connect_new();
    EXPECT_TRUE(active_ids().empty());
    EXPECT_EQ(take_ui_events(),
              std::vector<HandlerEvent>{HandlerEvent::error(HandlerErrorKind::DeviceInUse)});
  }
  // A device in use is an expected state: it gives a UI event but no Error line, and the device is
  // not opened.
  EXPECT_TRUE(cap->messages(log::Level::Error).empty());
  EXPECT_EQ(usb->dravon->opens(), 0u);

  holder->kill();
  // One second after the last refusal is enough, so a held lock does not start the 2.5 s hiding
  // time that a missing identity does.
  clock.advance(1s);
  connect_new();
  EXPECT_EQ(active_ids(), std::vector<std::string>{id});
  EXPECT_EQ(take_ui_events(),
            std::vector<HandlerEvent>{HandlerEvent::error_resolved(HandlerErrorKind::DeviceInUse)});
}

TEST_F(BackendTest, ASensorThatCannotBeOpenedIsReportedAndTriedAgainAtEachScan) {
  build();
  std::shared_ptr<sim::SimUsbDevice> device;
  const std::string id = attach_ky(ky_serial(12), nullptr, &device);
  device->unplug();  // still listed, but no longer answers
  for (std::size_t scan = 1; scan <= 3; ++scan) {
    connect_new();
    EXPECT_TRUE(active_ids().empty());
    // The open count grows by one per pass (1, 2, 3) although only 1 s lies between passes: a
    // failed open is not put off.
    EXPECT_EQ(usb->dravon->opens(), scan);
    clock.advance(1s);
  }
  const auto errors = cap->messages(log::Level::Error);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [&](const std::string& line) {
                            return line.starts_with("Failed to create handler for: " +
                                                    tavo::util::debug_text(id) + ", error: Win(");
                          }),
            3);
  // Opening fails before a device thread exists, so there is no thread to end and no disconnect
  // notice to wait for.
  EXPECT_EQ(devices.started(), 0u);
}

TEST_F(BackendTest, AnIdentityThatNeverCompletesIsPutOffThenTriedAgain) {
  build(settings(/*use_usbhid=*/true));
  // The device opens and its thread runs, but its identity is never completed, so the back end
  // uses up its whole waiting time.
  devices.set_identify(false);
  const std::string id = plug_hid("/dev/hidraw7", "GDX-0007");
  const auto before = clock.now();
  connect_new();

  EXPECT_TRUE(active_ids().empty());
  // 31 pauses of 100 ms make the 3100 ms checked below. The test clock only records them, so no
  // real time passes.
  EXPECT_EQ(clock.sleeps(), std::vector<tavo::util::Clock::Duration>(31, 100ms));
  EXPECT_EQ(clock.now() - before, 3100ms);
  EXPECT_EQ(cap->messages(log::Level::Error),
            std::vector<std::string>{"Failed to connect: " + tavo::util::debug_text(id) +
                                     ", with error: SensorNotReadyToConnect"});
  // The device thread was told to close and cut off.
  ASSERT_TRUE(devices.wait_ended(id));
  EXPECT_EQ(devices.received(id), std::vector<transport::SensorMessage>{transport::SensorMessage{
                                      Command{Command::CloseDevice{"GDX-0007"}}}});
  EXPECT_EQ(next_disconnect(), id);

  // Hidden for 2.5 s from the moment it was put off.
  clock.advance(2499ms);
  connect_new();
  EXPECT_EQ(usb->hid->opens(), 1u);
  clock.advance(1ms);
  connect_new();
  EXPECT_EQ(usb->hid->opens(), 2u);
  EXPECT_TRUE(devices.wait_started(2));
}

// A device that answers garbage fails its set-up at once: the back end stops
// waiting for its identity then, instead of holding up its loop for 3.1 s.
TEST_F(BackendTest, AnIdentityWhoseDeviceThreadHasEndedIsNotWaitedFor) {
  build(settings(/*use_usbhid=*/true));
  devices.set_setup_failure(BridgeError::UnknownOrOther("garbage"));
  const std::string id = plug_hid("/dev/hidraw8", "GDX-0008");
  std::optional<std::string> ended;
  // Blocks the first simulated pause until the real device thread has reported its end, so the
  // next check is sure to find it gone. Without this the number of pauses would depend on thread
  // timing.
  clock.set_on_sleep([&](auto) {
    if (!ended) ended = next_disconnect();  // the device thread is gone by then
  });
  const auto before = clock.now();
  connect_new();

  // If the thread ended before the first check there was no pause and the hook never ran. The
  // notice is sent once, so it must be read in one place only.
  if (!ended) ended = next_disconnect();  // it ended before the first check
  EXPECT_EQ(ended, id);
  EXPECT_TRUE(active_ids().empty());
  // Either no pause or exactly one, depending on whether the thread ended before the first check.
  EXPECT_LE(clock.now() - before, 100ms);
  EXPECT_EQ(cap->messages(log::Level::Error),
            (std::vector<std::string>{
                "Failed to start GoDirect (" + id + ") sensor: UnknownOrOther(\"garbage\")",
                "Failed to connect: " + tavo::util::debug_text(id) +
                    ", with error: SensorNotReadyToConnect"}));
  // Put off like any sensor without an identity.
  clock.advance(2499ms);
  connect_new();
  EXPECT_EQ(usb->hid->opens(), 1u);
  clock.advance(1ms);
  connect_new();
  EXPECT_EQ(usb->hid->opens(), 2u);
}

TEST_F(BackendTest, AHidSensorIsRegisteredOnceItsDeviceThreadHasIdentifiedIt) {
  build(settings(/*use_usbhid=*/true));
  const std::string id = plug_hid("/dev/hidraw3", "GDX-0003");
  // The back end pauses while it waits; the device thread identifies meanwhile.
  clock.set_on_sleep([&](auto) { devices.wait_identified(1); });
  connect_new();
  EXPECT_EQ(active_ids(), std::vector<std::string>{id});
  // Registered with the facts it was waited for, before any further listing.
  EXPECT_EQ(backend->active()[0].sensor_id.product_name, "GDX-HD");
  EXPECT_EQ(backend->active()[0].sensor_id.device_number, 1u);
  ASSERT_TRUE(devices.wait_received(id, 1));
  // Once registered, the sensor is asked for its record; this is the only message it has received
  // so far.
  EXPECT_EQ(devices.received(id), std::vector<transport::SensorMessage>{
                                      transport::SensorMessage{Command{Command::DevicesInfo{}}}});
  // The next listing shows the device's own facts.
  auto listed = backend->current_sensors();
  ASSERT_TRUE(listed);
  EXPECT_EQ(backend->active()[0].sensor_id.product_name, "GDX-HD");
  EXPECT_EQ(backend->active()[0].sensor_id.incomplete, nullptr);
}

TEST_F(BackendTest, SensorsOfAMissingTransportBackEndAreNotConnected) {
  build();
  // The default build() provides none of the first three back ends, so each is named in its error.
  // UsbGeneric gets a different error, which names no back end.
  const struct {
    protocol::TransportKind transport;
    std::string error;
  } cases[] = {
      {protocol::TransportKind::UsbHidApi, "BackendNotAvailable(UsbHidApi)"},
      {protocol::TransportKind::Bluetooth, "BackendNotAvailable(Bluetooth)"},
      {protocol::TransportKind::SpectroVis, "BackendNotAvailable(SpectroVis)"},
      {protocol::TransportKind::UsbGeneric, "InvalidSensorBackend"},
  };
  for (const auto& c : cases) {
    transport::SensorId id;
    id.instance_id = "sensor-x";
    id.transport = c.transport;
    // Clearing first makes the last Error line below belong to this case and not to the one
    // before.
    cap->clear();
    EXPECT_FALSE(backend->create_handler(id, ui));
    EXPECT_EQ(cap->messages(log::Level::Error).back(),
              "Failed to create handler for: \"sensor-x\", error: " + c.error);
  }
}

TEST_F(BackendTest, ScanningRegistersForHotPlugNoticesOnce) {
  build();  // scanning on
  EXPECT_TRUE(backend->hotplug_registered());
  // Switching scanning off and on again keeps the one listener: the registration outlives the
  // switch and goes only when the back end stops.
  ASSERT_TRUE(backend->set_scanning(false));
  ASSERT_TRUE(backend->set_scanning(true));
  EXPECT_EQ(usb->hotplug->listeners(), 1u);
  stop();
  EXPECT_EQ(usb->hotplug->listeners(), 0u);

  usb->hotplug->set_has_hotplug(false);
  build();
  ASSERT_TRUE(backend->set_scanning(true));
  EXPECT_FALSE(backend->hotplug_registered());
  const auto info = cap->messages(log::Level::Info);
  // One line from build(), which starts with scanning on, and one from the explicit call: with
  // nothing registered, each switching on tries again.
  EXPECT_EQ(std::count(info.begin(), info.end(), "Hotplug support for LibUSB not available"), 2);
}

TEST_F(BackendTest, WithScanningOffNothingNewIsFound) {
  build();
  ASSERT_TRUE(backend->set_scanning(false));
  // Plugged in after scanning went off, so no earlier scan can have made it visible.
  attach_ky(ky_serial(12));
  connect_new();
  EXPECT_TRUE(active_ids().empty());
  EXPECT_EQ(usb->dravon->opens(), 0u);
  // This time scanning is switched by a queued command instead of a direct call, and the next pass
  // must already see it.
  send(BackendCommand::ScanningEnable{true});
  connect_new();
  EXPECT_EQ(active_ids().size(), 1u);
}

}  // namespace
}  // namespace tavo::backend
