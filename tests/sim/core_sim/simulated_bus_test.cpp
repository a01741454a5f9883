// The simulated bus as the bridge's layers meet it: devices come and go on
// the scenario's times, the production Dravon port and HID transport speak
// with the simulated devices, and the transcript holds their bytes.
#include "sim/core_sim/simulated_bus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "sensors/godirect/driver/gd_device.h"
#include "sim/core_sim/garbled_device.h"
#include "transport/device_labels.h"
#include "transport/dravon/dravon_port.h"
#include "transport/dravon/dravon_text.h"
#include "transport/hid/usbhid_context.h"
#include "transport/hid/usbhid_handle.h"
#include "transport/usb_ids.h"
#include "util/log.h"

namespace sim::core_sim {
namespace {

using namespace std::chrono_literals;
using tavo::platform::usb::UsbDeviceRef;

// Turns hot-plug callbacks into strings in a vector that the test owns, so arrivals and departures
// can be compared as one ordered list. The listener holds a reference, so the vector has to
// outlive it; the test declares it before the registration.
class Arrivals final : public tavo::platform::usb::HotplugListener {
 public:
  explicit Arrivals(std::vector<std::string>& seen) : seen_(seen) {}
  void device_arrived(UsbDeviceRef device) override { seen_.push_back(note("+", device)); }
  void device_left(UsbDeviceRef device) override { seen_.push_back(note("-", device)); }

 private:
  // Notes the sign and the bus number: a sensor on hub 2 sits on bus 3 (hub + 1), so its arrival
  // reads "+3".
  static std::string note(const char* sign, const UsbDeviceRef& device) {
    return sign + std::to_string(device.bus_number());
  }
  std::vector<std::string>& seen_;
};

// Spells text the way the transcript does, two lower-case digits a byte, so that expected lines
// can be built from readable strings: "=J" becomes "3d4a".
std::string hex(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

// Gives each test a manual clock, a start time read from it and a transcript path of its own
// process. Simulated time moves when a test advances the clock or something sleeps on it, so times
// can be checked exactly.
class SimulatedBusTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The transcript is opened for appending, so a file left behind would add its lines to the
    // next test's count. The error code overload keeps a missing file, as in tests without a
    // transcript, from throwing.
    std::error_code ignored;
    std::filesystem::remove(transcript_path, ignored);
  }

  // Uses EXPECT because the ASSERT macros return without a value, which a function returning a bus
  // cannot do. Nothing is plugged in until the test calls `apply_due` or `run`, even for a device
  // due at 0 ms.
  std::shared_ptr<SimulatedBus> make_bus(std::string_view json, bool with_transcript = false) {
    auto scenario = parse_scenario(json);
    EXPECT_TRUE(scenario) << scenario.error();
    std::shared_ptr<Transcript> transcript;
    if (with_transcript) {
      auto opened = Transcript::open(transcript_path, start);
      EXPECT_TRUE(opened) << opened.error();
      transcript = *opened;
    }
    return std::make_shared<SimulatedBus>(std::move(*scenario), clock, start, transcript);
  }
  // Reads the file while the bus may still hold it open; this works because `record` flushes after
  // each line.
  std::vector<std::string> transcript_lines() const {
    std::ifstream file(transcript_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  tavo::log::ScopedCapture cap;
  tavo::util::ManualClock clock;
  // Declared after `clock` because members are initialised in declaration order and this one reads
  // it.
  const tavo::util::Clock::TimePoint start = clock.now();
  const std::filesystem::path transcript_path =
      std::filesystem::temp_directory_path() /
      ("tavo-sim-transcript-" + std::to_string(::getpid()) + ".jsonl");
};

TEST_F(SimulatedBusTest, DevicesComeAndGoOnTheScenariosTimes) {
  auto bus = make_bus(R"({"devices": [
      {"type": "ky", "product": "KY-WOK", "serial": "KY-WOK-00001", "hub": 2, "port": 4,
       "plugged": [{"in_ms": 0, "out_ms": 1000}, {"in_ms": 1000}]},
      {"type": "godirect", "model": "GDX-RB", "serial": "0K1001D7",
       "plugged": [{"in_ms": 500, "out_ms": 700}]}]})");
  auto layers = bus->layers();
  std::vector<std::string> hotplug;
  // Registered before the first `apply_due`, so the arrival at 0 ms is heard too. The filter names
  // the Ky sensor's identifiers, which is why the GoDirect device's visit from 500 to 700 ms
  // leaves no entry in `hotplug`.
  auto registration = layers->hotplug->register_listener(tavo::transport::kMakerVendorId,
                                                         tavo::transport::kDravonProductId,
                                                         std::make_unique<Arrivals>(hotplug));
  ASSERT_TRUE(registration);

  // Applies the Ky plug-in at 0 ms and returns the next change, the GoDirect plug-in at 500 ms.
  EXPECT_EQ(bus->apply_due(start), start + 500ms);
  EXPECT_EQ(bus->plugged(), std::vector<std::string>{"KY-WOK-00001"});
  auto listed = layers->dravon->list_interfaces();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE((*listed)[0]);
  // The scenario's hub 2 and port 4 show up as USBROOT(2) and USB(4).
  EXPECT_EQ((*listed)[0]->location_paths,
            std::vector<std::string>{"PCIROOT(0)#PCI(1400)#USBROOT(2)#USB(4)"});
  EXPECT_TRUE(layers->hid->enumerate()->empty());

  // The call comes 100 ms after the change was due: a late call still applies it, and returns the
  // pull at 700 ms as next.
  EXPECT_EQ(bus->apply_due(start + 600ms), start + 700ms);
  const auto hid = layers->hid->enumerate();
  ASSERT_EQ(hid->size(), 1u);
  EXPECT_EQ((*hid)[0].serial_number, "0K1001D7");
  EXPECT_EQ((*hid)[0].vendor_id, kGoDirectVendorId);

  // One millisecond short of the double change: the pull of 700 ms is applied, while both changes
  // of 1000 ms stay pending.
  EXPECT_EQ(bus->apply_due(start + 999ms), start + 1000ms);
  EXPECT_TRUE(layers->hid->enumerate()->empty());
  // Pulled out and plugged in again at the same instant: a new device.
  EXPECT_EQ(bus->apply_due(start + 1000ms), std::nullopt);
  // One interface would also be listed if nothing had happened at 1000 ms; the "-3" followed by
  // "+3" below proves that the sensor left before it came back.
  EXPECT_EQ(layers->dravon->list_interfaces()->size(), 1u);
  EXPECT_EQ(hotplug, (std::vector<std::string>{"+3", "-3", "+3"}));
}

// Runs on the test's own thread: sleeping on the manual clock moves it, first to 40 ms and then to
// 90 ms, so `run` returns with the clock at the last change. The open count shows that the bus
// itself opens no HID device.
TEST_F(SimulatedBusTest, RunSleepsFromChangeToChange) {
  auto bus = make_bus(R"({"devices": [
      {"type": "godirect", "model": "GDX-ST", "serial": "A1", "plugged": [{"in_ms": 40, "out_ms": 90}]}]})");
  bus->run();
  EXPECT_EQ(clock.now(), start + 90ms);
  EXPECT_TRUE(bus->plugged().empty());
  EXPECT_EQ(bus->layers()->hid->opens(), 0u);
}

TEST_F(SimulatedBusTest, TheTranscriptHoldsTheBytesOfAKyExchange) {
  auto bus = make_bus(
      R"({"devices": [{"type": "ky", "product": "JQ-BEW", "serial": "JQ-BEW-42"}]})", true);
  bus->apply_due(start);
  auto listed = bus->layers()->dravon->list_interfaces();
  ASSERT_TRUE(listed && listed->size() == 1 && (*listed)[0]);
  auto port = bus->layers()->dravon->open((*listed)[0]->path);
  ASSERT_TRUE(port);
  std::array<std::uint8_t, 18> descriptor{};
  ASSERT_TRUE(
      (*port)->device_io_control(tavo::transport::dravon::kIoctlDeviceDescriptor, {}, descriptor));
  // Separates the descriptor request, stamped 0 ms, from what follows. The configuration
  // descriptor is stamped 3 ms below, so the port claims the interface on the first write and not
  // when it is opened.
  clock.advance(3ms);
  const std::string inquiry = "?dev/serialnum\n";
  ASSERT_TRUE((*port)->write(
      std::span(reinterpret_cast<const std::uint8_t*>(inquiry.data()), inquiry.size())));
  auto reply = (*port)->read(64);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->begin(), reply->end()), "=JQ-BEW-42\n");

  const auto lines = transcript_lines();
  // The device descriptor, the configuration descriptor (its header, then
  // whole) when the port claims the interface, the inquiry and its answer.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with(R"({"ms": 0, "device": "JQ-BEW-42", "dir": "in", "hex": "1201)"))
      << lines[0];
  EXPECT_TRUE(
      lines[1].starts_with(R"({"ms": 3, "device": "JQ-BEW-42", "dir": "in", "hex": "0902)"));
  EXPECT_EQ(lines[3],
            R"({"ms": 3, "device": "JQ-BEW-42", "dir": "out", "hex": ")" + hex(inquiry) + R"("})");
  // Compares the end of the line and leaves out the time, since the answer falls due a little
  // after the inquiry and its stamp need not be 3 ms.
  EXPECT_TRUE(lines[4].ends_with(R"(, "device": "JQ-BEW-42", "dir": "in", "hex": ")" +
                                 hex("=JQ-BEW-42\n") + R"("})"))
      << lines[4];
}

// Asks the same question before, in and after a garbage span of 10 to 20 seconds. The same port
// stays open throughout, so the last answer also shows that the device's conversation survived the
// garbage.
TEST_F(SimulatedBusTest, ADeviceAnswersGarbageWithinItsSpansOnly) {
  auto bus = make_bus(R"({"devices": [{"type": "ky", "product": "JQ-BEW", "serial": "JQ-BEW-42",
                                       "garbage": [{"from_ms": 10000, "to_ms": 20000}]}]})");
  bus->apply_due(start);
  auto listed = bus->layers()->dravon->list_interfaces();
  ASSERT_TRUE(listed && listed->size() == 1 && (*listed)[0]);
  auto port = bus->layers()->dravon->open((*listed)[0]->path);
  ASSERT_TRUE(port);
  // Descriptors stay as they are: the device is still found as itself.
  std::array<std::uint8_t, 18> descriptor{};
  ASSERT_TRUE(
      (*port)->device_io_control(tavo::transport::dravon::kIoctlDeviceDescriptor, {}, descriptor));
  EXPECT_EQ(descriptor[0], 18);
  EXPECT_EQ(descriptor[1], 1);

  const std::string inquiry = "?dev/serialnum\n";
  // A read waits (on the clock) for the reply that is due shortly after the inquiry.
  auto ask = [&](tavo::util::Clock::Duration at) {
    // `at` counts from `start`, not from the previous question. The read before may have moved the
    // clock, so the advance is what remains: if the clock stands at 5 ms, `ask(10s)` advances 9995
    // ms. Calls must therefore come in rising order of time.
    clock.advance(start + at - clock.now());
    EXPECT_TRUE((*port)->write(
        std::span(reinterpret_cast<const std::uint8_t*>(inquiry.data()), inquiry.size())));
    auto reply = (*port)->read(64);
    return reply ? std::string(reply->begin(), reply->end()) : std::string("(none)");
  };
  EXPECT_EQ(ask(0ms), "=JQ-BEW-42\n");
  const std::string garbled = ask(10s);
  // Garbling replaces byte values and keeps the count: the answer still has 11 bytes, though not
  // the right ones.
  EXPECT_EQ(garbled.size(), std::string("=JQ-BEW-42\n").size());
  EXPECT_NE(garbled, "=JQ-BEW-42\n");
  // The device heard the inquiry and answered it; only the bytes were lost.
  EXPECT_EQ(ask(30s), "=JQ-BEW-42\n");
}

TEST(GarblerTest, TheGarbageRepeatsForOneSeedAndDiffersForAnother) {
  const tavo::util::Clock::TimePoint start{};
  const std::vector<GarbageSpan> always = {GarbageSpan{}};
  auto bytes_of = [&](std::string_view seed) {
    Garbler garbler(seed, always, start);
    // Zeros make the output depend on the seed alone. With 4096 bytes each of the 256 values has
    // 16 chances on average to turn up, and as a seed repeats its bytes, the check below gives the
    // same result on every run.
    std::vector<std::uint8_t> bytes(4096, 0);
    garbler.garble(bytes);
    return bytes;
  };
  const auto a = bytes_of("KY-WOK-1");
  EXPECT_EQ(a, bytes_of("KY-WOK-1"));
  EXPECT_NE(a, bytes_of("KY-WOK-2"));
  // Every byte value turns up, newlines and NULs among them.
  EXPECT_EQ(std::set<std::uint8_t>(a.begin(), a.end()).size(), 256u);
}

// Takes the path the bridge takes, from enumeration through the HID handle to the driver's `init`.
// The driver talks to the simulator during `init`, so both directions are in the transcript by the
// time it returns.
TEST_F(SimulatedBusTest, AGoDirectDeviceIsSetUpThroughTheHidTransport) {
  auto bus = make_bus(
      R"({"devices": [{"type": "godirect", "model": "GDX-FOR", "serial": "0K2002A1"}]})", true);
  bus->apply_due(start);
  auto layers = bus->layers();
  const auto listed = layers->hid->enumerate();
  ASSERT_EQ(listed->size(), 1u);
  auto device = layers->hid->open_path((*listed)[0].path);
  ASSERT_TRUE(device);
  auto handle = tavo::transport::usbhid::UsbHidHandle::create(
      tavo::transport::usbhid::new_hid_sensor_id((*listed)[0]), std::move(*device), clock);
  ASSERT_TRUE(handle);
  tavo::transport::DeviceLabels labels{clock};
  auto gd = tavo::sensors::godirect::driver::GdDevice::init(std::move(*handle), clock, labels);
  ASSERT_TRUE(gd) << gd.error().to_string();
  const auto id = gd->transport().sensor_id();
  EXPECT_EQ(id.product_name, "GDX-FOR");
  // The driver's identity puts the product name before the scenario's serial number, whereas the
  // transcript lines below carry the bare "0K2002A1".
  EXPECT_EQ(id.serial_number, "GDX-FOR-0K2002A1");

  const auto lines = transcript_lines();
  // A lower bound, so that the test does not depend on how many reports the set-up takes.
  ASSERT_GE(lines.size(), 2u);
  // The first output report: report number 0, the packet's length, then the packet.
  EXPECT_TRUE(lines[0].starts_with(R"({"ms": 0, "device": "0K2002A1", "dir": "out", "hex": "00)"))
      << lines[0];
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find(R"("dir": "in")") != l.npos; }),
            lines.end());
}

}  // namespace
}  // namespace sim::core_sim
