/*
 * Runs a DravonPort against a simulated USB device whose manual clock lets waits be compared to
 * the millisecond. Most tests build a `Rig`, script the model or device, call the port and then
 * compare results with the device's transcript, claim state or clock. The first bulk call of a
 * port also reads the configuration and claims an interface, so tests that need a claimed port
 * send a byte first. The configuration walk is tested directly on hand-built bytes.
 */
#include "transport/dravon/dravon_port.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include "sim/scripted_bulk_model.h"
#include "sim/sim_usb_device.h"
#include "transport/dravon/dravon_text.h"

namespace tavo::transport::dravon {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = sim::SimUsbDevice::Transfer::Kind;

// String index 3, then language 0x0409, each with its low byte first.
constexpr std::array<std::uint8_t, 4> kSerialRequest{3, 0, 0x09, 0x04};

// Member order matters: the device is built from the model and clock, and the port from the
// device. Destruction runs backwards, so the port closes while the device still exists.
struct Rig {
  util::ManualClock clock;
  std::shared_ptr<sim::ScriptedBulkModel> model = std::make_shared<sim::ScriptedBulkModel>();
  std::shared_ptr<sim::SimUsbDevice> device = std::make_shared<sim::SimUsbDevice>(model, clock);
  DravonPort port{device->open()};
};

// Builds the full pair, so comparisons cover the text as well as the code.
PortError invalid_data() { return {win32::kInvalidData, "The data is invalid."}; }

TEST(DravonPortTest, ControlCodesAreDescriptorRequests) {
  Rig rig;
  std::array<std::uint8_t, kDeviceDescriptorSize> descriptor{};
  ASSERT_EQ(rig.port.device_io_control(kIoctlDeviceDescriptor, {}, descriptor), 18u);
  EXPECT_EQ(descriptor, rig.model->device_descriptor());

  std::array<std::uint8_t, kStringOutputSize> text;
  // Filled with a non-zero byte so that the zeros found after the text must have been written by
  // the port.
  text.fill(0xEE);
  ASSERT_EQ(rig.port.device_io_control(kIoctlStringDescriptor, kSerialRequest, text), 24u);
  // Twelve characters of two bytes each make the 24 bytes returned.
  EXPECT_EQ(decode_utf16le(std::span(text).first(24)), "KY-WOK-00012");
  EXPECT_TRUE(std::all_of(text.begin() + 24, text.end(), [](auto b) { return b == 0; }));

  const auto transcript = rig.device->transcript();
  // Exactly two transfers: control codes neither read the configuration nor claim an interface.
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(transcript[0].kind, Kind::ControlIn);
  EXPECT_EQ(transcript[0].value, 0x0100);      // GET_DESCRIPTOR(device)
  EXPECT_EQ(transcript[1].value, 0x0303);      // GET_DESCRIPTOR(string 3)
  EXPECT_EQ(transcript[1].index, 0x0409);      // in English (US)
  EXPECT_EQ(transcript[1].bytes.size(), 26u);  // header and text on the wire
}

TEST(DravonPortTest, MalformedRequestsAreRefused) {
  Rig rig;
  std::array<std::uint8_t, kStringOutputSize> out{};
  const auto parameter = PortError{win32::kInvalidParameter, "The parameter is incorrect."};
  EXPECT_EQ(rig.port.device_io_control(0x220008, {}, out).error().code, win32::kInvalidFunction);
  EXPECT_EQ(
      rig.port.device_io_control(kIoctlStringDescriptor, std::span(kSerialRequest).first(3), out)
          .error(),
      parameter);
  // Index 0x0100 is the first value that does not fit in one byte.
  const std::array<std::uint8_t, 4> wide_index{0, 1, 0x09, 0x04};
  EXPECT_EQ(rig.port.device_io_control(kIoctlStringDescriptor, wide_index, out).error(), parameter);
  EXPECT_EQ(
      rig.port.device_io_control(kIoctlDeviceDescriptor, {}, std::span(out).first(17)).error().code,
      win32::kInsufficientBuffer);
  // A string the device does not have: it stalls the request.
  const std::array<std::uint8_t, 4> missing{9, 0, 0x09, 0x04};
  // libusb reports a stall as a pipe error, which reaches the default case of the mapping.
  EXPECT_EQ(rig.port.device_io_control(kIoctlStringDescriptor, missing, out).error().code,
            win32::kGenFailure);
}

TEST(DravonPortTest, EveryDescriptorLengthIsChecked) {
  struct Case {
    std::string name;
    std::uint8_t type;
    Bytes raw;
    std::expected<std::string, PortError> expected;  // the decoded serial for strings
  };
  // Only length and type are filled in, because the port checks no other byte of a device
  // descriptor.
  Bytes full_device(18, 0);
  full_device[0] = 18;
  full_device[1] = 1;
  // Takes the bytes by value, so `full_device` stays intact for the next case.
  auto with = [](Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  // The cases separate the checks: 17 bytes under a length of 18, a length of 40 when 6 bytes
  // came, an odd 5, and a 1 that cannot cover the header. A length of 4 with 6 bytes received is
  // accepted and yields only "K"; a bare header is a valid empty string.
  const std::vector<Case> cases = {
      {"device descriptor cut short", 1, Bytes(full_device.begin(), full_device.end() - 1),
       std::unexpected(invalid_data())},
      {"device descriptor of the wrong length", 1, with(full_device, 0, 9),
       std::unexpected(invalid_data())},
      {"device descriptor of the wrong type", 1, with(full_device, 1, 2),
       std::unexpected(invalid_data())},
      {"string longer than what came", 3, Bytes{40, 3, 'K', 0, 'Y', 0},
       std::unexpected(invalid_data())},
      {"string of odd length", 3, Bytes{5, 3, 'K', 0, 'Y'}, std::unexpected(invalid_data())},
      {"string without a header", 3, Bytes{1, 3}, std::unexpected(invalid_data())},
      {"string of the wrong type", 3, Bytes{4, 1, 'K', 0}, std::unexpected(invalid_data())},
      {"string followed by stray bytes", 3, Bytes{4, 3, 'K', 0, 'Y', 0}, "K"},
      {"empty string", 3, Bytes{2, 3}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps one override from reaching the next.
    Rig rig;
    // Strings are overridden at index 3, the one `kSerialRequest` asks for; the device descriptor
    // is at index 0.
    rig.device->override_descriptor(c.type, c.type == 1 ? 0 : 3, c.raw);
    std::array<std::uint8_t, kStringOutputSize> out{};
    if (c.type == 1) {
      const auto got = rig.port.device_io_control(kIoctlDeviceDescriptor, {}, out);
      EXPECT_EQ(got.has_value(), c.expected.has_value());
      if (!got && !c.expected) {
        EXPECT_EQ(got.error(), c.expected.error());
      }
      continue;
    }
    const auto got = rig.port.device_io_control(kIoctlStringDescriptor, kSerialRequest, out);
    if (!c.expected) {
      EXPECT_EQ(got.error(), c.expected.error());
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(decode_utf16le(std::span(out).first(*got)), *c.expected);
    }
  }
}

TEST(DravonPortTest, FindsTheBulkInterfaceInAConfiguration) {
  // The total length in bytes 2 and 3 stays zero, since the walk goes by the size of the span.
  const Bytes config_header = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
  const Bytes vendor_if0 = {9, 4, 0, 0, 2, 0xFF, 0, 0, 0};
  const Bytes alt1_if0 = {9, 4, 0, 1, 2, 0xFF, 0, 0, 0};
  const Bytes if1 = {9, 4, 1, 0, 2, 0xFF, 0, 0, 0};
  const Bytes bulk_in = {7, 5, 0x81, 2, 64, 0, 0};
  const Bytes bulk_out = {7, 5, 0x02, 2, 64, 0, 0};
  const Bytes interrupt_in = {7, 5, 0x83, 3, 8, 0, 1};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    std::string name;
    Bytes config;
    std::optional<BulkInterface> expected;
  };
  // In the second case the interrupt endpoint is skipped and OUT comes before IN, with the same
  // result as the usual order. The zero length ends the walk although a valid pair follows. In the
  // overrun case IN is already found, but the OUT descriptor claims 7 bytes with 3 left, so there
  // is no result.
  const std::vector<Case> cases = {
      {"one vendor interface", join({config_header, vendor_if0, bulk_in, bulk_out}),
       BulkInterface{0, 0x81, 0x02}},
      {"the pair on the second interface",
       join({config_header, vendor_if0, interrupt_in, if1, bulk_out, bulk_in}),
       BulkInterface{1, 0x81, 0x02}},
      {"only on an alternate setting", join({config_header, alt1_if0, bulk_in, bulk_out}),
       std::nullopt},
      {"an endpoint before any interface", join({config_header, bulk_in, bulk_out}), std::nullopt},
      {"a descriptor of length zero",
       join({config_header, Bytes{0, 4}, vendor_if0, bulk_in, bulk_out}), std::nullopt},
      {"a descriptor running past the end",
       join({config_header, vendor_if0, bulk_in, Bytes{7, 5, 0x02}}), std::nullopt},
      {"nothing", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_bulk_interface(c.config), c.expected) << c.name;
}

TEST(DravonPortTest, BulkPipesClaimTheInterfaceAndCarryChunks) {
  Rig rig;
  EXPECT_EQ(rig.device->claimed_by(), std::nullopt);
  Bytes reply(100);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
  rig.model->push_bulk_in(reply);
  rig.device->set_chunk_sizes({3, 10});

  std::vector<std::size_t> sizes;
  Bytes received;
  for (int i = 0; i < 4; ++i) {
    auto bytes = rig.port.read(2048);
    ASSERT_TRUE(bytes);
    sizes.push_back(bytes->size());
    received.insert(received.end(), bytes->begin(), bytes->end());
  }
  // After the two set chunk sizes come 64 bytes and then the rest: 3 + 10 + 64 + 23 = 100. Each
  // call returns one transfer and does not gather up to 2048.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 10, 64, 23}));
  EXPECT_EQ(received, reply);
  // The pair sits on interface 1 of this device, so always taking interface 0 would fail here.
  EXPECT_EQ(rig.device->claimed_by(), 1);

  // Nothing more: the read waits its time-out on the clock and brings nothing.
  const auto before = rig.clock.now();
  EXPECT_EQ(rig.port.read(2048), Bytes{});
  EXPECT_EQ(rig.clock.now() - before, DravonPort::kBulkReadTimeout);

  const Bytes line = {'?', 'd', 'e', 'v', '\n'};
  EXPECT_EQ(rig.port.write(line), 5u);
  EXPECT_EQ(rig.model->written(), line);
  EXPECT_EQ(rig.device->bytes_written(), line);
  EXPECT_EQ(rig.device->bytes_read(), reply);
  // The configuration was read once, before the first bulk transfer.
  const auto transcript = rig.device->transcript();
  // One reading takes two control transfers, the 9-byte header and then the whole block. The count
  // is still 2 after six bulk calls, which shows that the claim is reused.
  EXPECT_EQ(
      std::count_if(transcript.begin(), transcript.end(),
                    [](const auto& t) { return t.kind == Kind::ControlIn && t.value == 0x0200; }),
      2);
}

TEST(DravonPortTest, AReadEndsWhenTheDeviceAnswersNotAtItsTimeOut) {
  Rig rig;
  const auto start = rig.clock.now();
  rig.model->push_bulk_in(Bytes{'O', 'K', '\n'}, start + 7ms);
  EXPECT_EQ(rig.port.read(2048), (Bytes{'O', 'K', '\n'}));
  // The read returns when the data arrives, not at the end of its 50 ms.
  EXPECT_EQ(rig.clock.now() - start, 7ms);
  // An answer due after the time-out is not waited for.
  rig.model->push_bulk_in(Bytes{1}, rig.clock.now() + DravonPort::kBulkReadTimeout + 1ms);
  const auto before = rig.clock.now();
  // The answer is due after 51 ms, one past the limit.
  EXPECT_EQ(rig.port.read(2048), Bytes{});
  EXPECT_EQ(rig.clock.now() - before, DravonPort::kBulkReadTimeout);
}

TEST(DravonPortTest, AnInterfaceHeldElsewhereIsBusyAndAClosedPortLetsGo) {
  Rig rig;
  // Sent only to make the first port claim its interface.
  ASSERT_TRUE(rig.port.write(Bytes{1}));
  {
    // This port's claim fails, so its destructor releases nothing and only closes its handle. The
    // first port's claim must survive that, as the last check confirms.
    DravonPort second(rig.device->open());
    EXPECT_EQ(second.read(2048).error(),
              (PortError{win32::kBusy, "The requested resource is in use."}));
    EXPECT_EQ(rig.device->open_handles(), 2u);
  }
  EXPECT_EQ(rig.device->open_handles(), 1u);
  EXPECT_EQ(rig.device->claimed_by(), 1);
}

TEST(DravonPortTest, UnplugInTheMiddleOfAReadEndsItWithAnError) {
  Rig rig;
  // Claims beforehand, so that the unplug meets the bulk read and not the configuration reads.
  ASSERT_TRUE(rig.port.write(Bytes{1}));
  const auto start = rig.clock.now();
  // 20 ms falls inside the 50 ms read time-out, so the read is still waiting.
  rig.device->unplug_at(start + 20ms);
  const PortError gone{win32::kDeviceNotConnected, "The device is not connected."};
  EXPECT_EQ(rig.port.read(2048).error(), gone);
  EXPECT_EQ(rig.clock.now() - start, 20ms);
  std::array<std::uint8_t, kDeviceDescriptorSize> descriptor{};
  EXPECT_EQ(rig.port.device_io_control(kIoctlDeviceDescriptor, {}, descriptor).error(), gone);
  EXPECT_EQ(rig.port.write(Bytes{1}).error(), gone);
}

TEST(DravonPortTest, UnplugOnAnyTransferIsAnErrorResult) {
  // The device goes away at the 1st, 2nd, ... transfer of a claim, read and write.
  for (std::size_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    Rig rig;
    rig.model->push_bulk_in(Bytes{1, 2, 3});
    rig.device->unplug_on_transfer(n);
    auto read = rig.port.read(2048);
    auto written = rig.port.write(Bytes{4});
    // The four transfers are two configuration reads, the bulk read and the bulk write. At n = 3
    // the read itself fails; at n = 4 it succeeds and only the write fails, so either failure will
    // do.
    EXPECT_TRUE(!read || !written);
    EXPECT_FALSE(rig.device->plugged());
    EXPECT_FALSE(rig.port.write(Bytes{5}));
  }
}

// The pipe and "other" codes have no case of their own and check the default.
TEST(DravonPortTest, LibusbErrorsBecomeSystemErrors) {
  const std::pair<int, std::uint32_t> cases[] = {
      {LIBUSB_ERROR_NO_DEVICE, win32::kDeviceNotConnected},
      {LIBUSB_ERROR_ACCESS, win32::kAccessDenied},
      {LIBUSB_ERROR_TIMEOUT, win32::kSemTimeout},
      {LIBUSB_ERROR_BUSY, win32::kBusy},
      {LIBUSB_ERROR_PIPE, win32::kGenFailure},
      {LIBUSB_ERROR_IO, win32::kIoDevice},
      {LIBUSB_ERROR_OTHER, win32::kGenFailure},
  };
  for (const auto& [status, code] : cases)
    EXPECT_EQ(port_error_from_libusb(status).code, code) << status;
  // 1167 is 0x48F, padded to eight digits.
  EXPECT_EQ(util::debug_text(port_error_from_libusb(LIBUSB_ERROR_NO_DEVICE)),
            "The device is not connected. (0x0000048F)");
}

}  // namespace
}  // namespace tavo::transport::dravon
