/*
 * Pins down how the bridge's error types present themselves: numeric tag, text form, payload
 * accessors and the helpers that turn outside failures into BridgeError. Most tests walk a table
 * with a row for each variant and compare every way of producing the text against one expected
 * string. The sensor, firmware and transport types have tables of their own, since their text is
 * nested inside BridgeError's text. The remaining tests check accessors, equality, conversions and
 * the error made when a channel send fails. No state is shared between tests.
 */
#include "protocol/bridge_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "util/channel.h"

namespace tavo::protocol {
namespace {

using namespace std::chrono_literals;
using Kind = BridgeError::Kind;

// Each row pairs an error with its tag and exact text. Rows that begin with a nested error, such
// as KySensorError::CommandResponse, also check the implicit conversion to BridgeError. Expected
// strings that contain a parenthesis followed by a quote need the R"x(...)x" delimiter, because a
// plain raw string would end there.
TEST(BridgeError, EveryVariantTagAndText) {
  struct Case {
    BridgeError error;
    std::uint8_t tag;
    std::string text;
  } cases[] = {
      {BridgeError::WebsocketError(), 0, "WebsocketError"},
      {BridgeError::NotFound(), 1, "NotFound"},
      {BridgeError::WouldBlock(), 2, "WouldBlock"},
      {BridgeError::SensorNotSampling(), 3, "SensorNotSampling"},
      {BridgeError::InvalidParameters(), 4, "InvalidParameters"},
      {BridgeError::WebsocketServerError(), 5, "WebsocketServerError"},
      {BridgeError::InvalidSensorBackend(), 6, "InvalidSensorBackend"},
      {BridgeError::SensorNotReadyToConnect(), 7, "SensorNotReadyToConnect"},
      {BridgeError::SensorHasDisconnected("abc"), 8, R"(SensorHasDisconnected("abc"))"},
      {BridgeError::SensorDataParseIntError("invalid digit found in string"), 9,
       R"(SensorDataParseIntError("invalid digit found in string"))"},
      {BridgeError::SensorReadTimeout(250ms), 10, "SensorReadTimeout(Some(250ms))"},
      {BridgeError::SensorReadTimeout(std::nullopt), 10, "SensorReadTimeout(None)"},
      {BridgeError::SensorReadTimeout(1500us), 10, "SensorReadTimeout(Some(1.5ms))"},
      {BridgeError::IncompleteRead(5), 11, "IncompleteRead { expected: 5 }"},
      {BridgeError::Win("Access is denied. (0x80070005)"), 12,
       R"x(Win("Access is denied. (0x80070005)"))x"},
      {BridgeError::UsbAllocLayoutError(), 13, "UsbAllocLayoutError"},
      {BridgeError::UsbLibusbError("Entity not found"), 14,
       R"(UsbLibusbError("Entity not found"))"},
      {BridgeError::ResponseDecodeError("short"), 15, R"(ResponseDecodeError("short"))"},
      {BridgeError::HidApiErrorString("hid_write: -1"), 16,
       R"(HidApiErrorString("hid_write: -1"))"},
      {BridgeError::BleSubsystemError("off"), 17, R"(BleSubsystemError("off"))"},
      {BridgeError::BleSensorNotFound(), 18, "BleSensorNotFound"},
      {BridgeError::KySensorDeviceError(KySensorError::Timeout()), 19,
       "KySensorDeviceError(Timeout)"},
      {KySensorError::CommandResponse("bad\nline"), 19,
       R"(KySensorDeviceError(CommandResponse("bad\nline")))"},
      {BridgeError::KySensorSampleError("block"), 20, R"(KySensorSampleError("block"))"},
      {BridgeError::KySensorRebooting(), 21, "KySensorRebooting"},
      {BridgeError::GoDirectError(GoDirectDeviceError::DeviceClosed("gone")), 22,
       R"(GoDirectError(DeviceClosed("gone")))"},
      {GoDirectDeviceError::UnknownError(), 22, "GoDirectError(UnknownError)"},
      {BridgeError::SpectroVisError("x"), 23, R"(SpectroVisError("x"))"},
      {BridgeError::SpectroVisNotCalibrated(), 24, "SpectroVisNotCalibrated"},
      {BridgeError::SensorOpenError(FirmwareUpdateError::Crc), 25, "SensorOpenError(Crc)"},
      {FirmwareUpdateError::NoFirmwareFile, 25, "SensorOpenError(NoFirmwareFile)"},
      {BridgeError::FailedUpdateDeviceChanged(), 26, "FailedUpdateDeviceChanged"},
      {BridgeError::FailedUpdateDeviceMissing(), 27, "FailedUpdateDeviceMissing"},
      {BridgeError::SensorStartTimeError("late"), 28, R"(SensorStartTimeError("late"))"},
      {BridgeError::BackendNotAvailable(TransportKind::Bluetooth), 29,
       "BackendNotAvailable(Bluetooth)"},
      {BridgeError::BackendFailed("down"), 30, R"(BackendFailed("down"))"},
      {BridgeError::TavoUiEventLoopError("EventLoopClosed"), 31,
       R"(TavoUiEventLoopError("EventLoopClosed"))"},
      {BridgeError::SystemIoError("No such file or directory (os error 2)"), 32,
       R"x(SystemIoError("No such file or directory (os error 2)"))x"},
      {BridgeError::ThreadClosed(), 33, "ThreadClosed"},
      {BridgeError::UnknownOrOther("\"quoted\"\t\\"), 34, R"(UnknownOrOther("\"quoted\"\t\\"))"},
      {BridgeError::DeviceLockedByAnotherProcess(), 35, "DeviceLockedByAnotherProcess"},
  };
  // A set, because some kinds have several rows: tag 10 appears three times, and 19, 22 and 25
  // twice each. Repeats collapse, so its size counts distinct tags and not rows.
  std::set<std::uint8_t> tags;
  for (const auto& c : cases) {
    tags.insert(c.error.tag());
    // The row's text is streamed in because a bare tag mismatch would not say which row failed.
    EXPECT_EQ(c.error.tag(), c.tag) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
    // Starts empty for each row, so what fmt leaves in it must be the whole text.
    std::string display;
    c.error.fmt(display);
    EXPECT_EQ(display, c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    // Cuts the text at the first parenthesis or space to get the bare name: "IncompleteRead {
    // expected: 5 }" gives "IncompleteRead". Without a payload find_first_of returns npos, and
    // substr keeps the whole string.
    EXPECT_EQ(BridgeError::name(c.error.kind()), c.text.substr(0, c.text.find_first_of("( ")));
  }
  // Fails when two kinds share a tag, or when kKindCount grows without a new row here. The rows
  // above cover tags 0 to 35, which makes 36.
  EXPECT_EQ(tags.size(), BridgeError::kKindCount);
}

// Asking an error for a payload its kind does not carry yields an empty answer: nullptr from
// text() and timeout(), nullopt from expected().
TEST(BridgeError, PayloadAccessors) {
  const auto disconnected = BridgeError::SensorHasDisconnected("abc");
  // ASSERT and not EXPECT, so that the test stops before the next line dereferences a null
  // pointer.
  ASSERT_NE(disconnected.text(), nullptr);
  EXPECT_EQ(*disconnected.text(), "abc");
  EXPECT_EQ(disconnected.timeout(), nullptr);
  EXPECT_EQ(BridgeError::NotFound().text(), nullptr);
  EXPECT_EQ(BridgeError::IncompleteRead(7).expected(), std::optional<std::uint16_t>(7));
  EXPECT_EQ(BridgeError::NotFound().expected(), std::nullopt);
  const auto timeout = BridgeError::SensorReadTimeout(2s);
  ASSERT_NE(timeout.timeout(), nullptr);
  // The accessor yields a pointer to an optional, which keeps two cases apart: a null pointer
  // means another kind of error, while the optional exists because a timeout can be built without
  // a duration. The 2s compares equal as nanoseconds.
  EXPECT_EQ(*timeout.timeout(), std::optional<std::chrono::nanoseconds>(2s));
  // Copy-initialisation compiles only while the converting constructor is not explicit.
  const BridgeError ky = KySensorError::SamplerStopped("s");
  ASSERT_NE(ky.ky_sensor_error(), nullptr);
  EXPECT_EQ(*ky.ky_sensor_error(), KySensorError::SamplerStopped("s"));
  EXPECT_EQ(ky.kind(), Kind::KySensorDeviceError);
  EXPECT_EQ(BridgeError(FirmwareUpdateError::Crc).firmware_update_error(),
            FirmwareUpdateError::Crc);
  EXPECT_EQ(BridgeError::BackendNotAvailable(TransportKind::SpectroVis).transport(),
            TransportKind::SpectroVis);
  EXPECT_NE(BridgeError(GoDirectDeviceError::InitialisationFailed()).godirect_error(), nullptr);
  EXPECT_EQ(BridgeError::SensorHasDisconnected("a"), BridgeError::SensorHasDisconnected("a"));
  // Equality needs both kind and payload to match: the same text "a" under another kind differs,
  // and so does the same kind with "b".
  EXPECT_NE(BridgeError::SensorHasDisconnected("a"), BridgeError::SystemIoError("a"));
  EXPECT_NE(BridgeError::SensorHasDisconnected("a"), BridgeError::SensorHasDisconnected("b"));
}

// Each helper must choose the right kind as well as the right text, so the checks compare whole
// BridgeError values or look at kind and text separately.
TEST(BridgeError, Conversions) {
  const std::error_code enoent(ENOENT, std::generic_category());
  const auto from_code = io_error(enoent);
  EXPECT_EQ(from_code.kind(), Kind::SystemIoError);
  // The wording of message() belongs to the standard library and may vary, so it is read at run
  // time. Only the suffix is fixed, and it relies on ENOENT being 2.
  EXPECT_EQ(*from_code.text(), enoent.message() + " (os error 2)");
  EXPECT_EQ(from_code.to_string(), "SystemIoError(\"" + enoent.message() + " (os error 2)\")");

  // Built by hand, so no file is touched. The resulting text must equal what() exactly, with no
  // "(os error 2)" suffix added.
  const std::filesystem::filesystem_error fs_error("cannot open", "/no/such", enoent);
  const auto from_exception = io_error(fs_error);
  EXPECT_EQ(from_exception.kind(), Kind::SystemIoError);
  EXPECT_EQ(*from_exception.text(), fs_error.what());

  EXPECT_EQ(hidapi_error("hid_open failed"), BridgeError::HidApiErrorString("hid_open failed"));
  // Wide text must arrive as UTF-8: the single character U+00E4 becomes the two bytes C3 A4. The
  // hex escape ends before "t" because that is not a hex digit.
  EXPECT_EQ(hidapi_error(L"Ger\u00e4t fehlt"),
            BridgeError::HidApiErrorString("Ger\xC3\xA4t fehlt"));
  // The cast selects the wide-string form, and a null pointer there must give the fixed fallback
  // text.
  EXPECT_EQ(hidapi_error(static_cast<const wchar_t*>(nullptr)),
            BridgeError::HidApiErrorString("unknown hidapi error"));
  // The code is appended in hex, padded to eight digits, so 5 reads 0x00000005.
  EXPECT_EQ(win_error(5, "Access is denied."), BridgeError::Win("Access is denied. (0x00000005)"));
  EXPECT_EQ(record_decode_error("need 4 bytes"), BridgeError::ResponseDecodeError("need 4 bytes"));
  EXPECT_EQ(zip_error("disk full"), BridgeError::UnknownOrOther("disk full"));
  // This helper and the next carry the same message and differ only in the kind they produce.
  EXPECT_EQ(backend_failed_closed_channel().to_string(),
            R"(BackendFailed("sending on a closed channel"))");
  EXPECT_EQ(unknown_closed_channel().to_string(),
            R"(UnknownOrOther("sending on a closed channel"))");
}

TEST(BridgeError, FailedSendOnClosedChannelBecomesBackendFailed) {
  // The block below moves rx into a local that is destroyed at its closing brace. That drops the
  // receiver before send runs, which a structured binding could not do by itself until the test
  // ends.
  auto [tx, rx] = util::make_channel<int>();
  { auto gone = std::move(rx); }
  // Starts out as success, so a send that went through would leave it holding a value. The ASSERT
  // then stops the test before error() is called, which is only valid when there is an error.
  std::expected<void, BridgeError> result;
  if (!tx.send(1)) result = std::unexpected(backend_failed_closed_channel());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), BridgeError::BackendFailed("sending on a closed channel"));
}

// The last row repeats tag 4 with an empty string, to show that an empty payload still prints its
// quotes and parentheses.
TEST(KySensorError, EveryVariantText) {
  struct Case {
    KySensorError error;
    std::uint8_t tag;
    std::string text;
  } cases[] = {
      {KySensorError::ReadError("r"), 0, R"(ReadError("r"))"},
      {KySensorError::NoBytes(), 1, "NoBytes"},
      {KySensorError::Timeout(), 2, "Timeout"},
      {KySensorError::SamplerStopped("s"), 3, R"(SamplerStopped("s"))"},
      {KySensorError::Other("o"), 4, R"(Other("o"))"},
      {KySensorError::CommandResponse("c"), 5, R"(CommandResponse("c"))"},
      {KySensorError::InquiryResponse("i"), 6, R"(InquiryResponse("i"))"},
      {KySensorError::BootLoaderResponse("b"), 7, R"(BootLoaderResponse("b"))"},
      {KySensorError::FailedUpdate(), 8, "FailedUpdate"},
      {KySensorError::FirmwareFormat(), 9, "FirmwareFormat"},
      {KySensorError::SendEventError(), 10, "SendEventError"},
      {KySensorError::DeviceLocked(), 11, "DeviceLocked"},
      {KySensorError::Other(""), 4, R"(Other(""))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.tag(), c.tag) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

// Tags must run from 0 to 7 in the order of the rows, and variants without a payload must print
// without parentheses.
TEST(GoDirectDeviceError, EveryVariantText) {
  struct Case {
    GoDirectDeviceError error;
    std::uint8_t tag;
    std::string text;
  } cases[] = {
      {GoDirectDeviceError::InitialisationFailed(), 0, "InitialisationFailed"},
      {GoDirectDeviceError::DeviceClosed("c"), 1, R"(DeviceClosed("c"))"},
      {GoDirectDeviceError::UsbConnection("u"), 2, R"(UsbConnection("u"))"},
      {GoDirectDeviceError::UnsupportedMode("m"), 3, R"(UnsupportedMode("m"))"},
      {GoDirectDeviceError::DeviceNotSampling(), 4, "DeviceNotSampling"},
      {GoDirectDeviceError::OtherError("o"), 5, R"(OtherError("o"))"},
      {GoDirectDeviceError::DeviceResponseError("d"), 6, R"(DeviceResponseError("d"))"},
      {GoDirectDeviceError::UnknownError(), 7, "UnknownError"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.tag(), c.tag) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

// A plain enum, so the underlying value stands in for a tag. The last row casts in 9, which has no
// enumerator, and expects the type name with the number.
TEST(FirmwareUpdateError, EveryVariantText) {
  const std::pair<FirmwareUpdateError, std::string> cases[] = {
      {FirmwareUpdateError::BootProtocol, "BootProtocol"},
      {FirmwareUpdateError::NoFirmwareFile, "NoFirmwareFile"},
      {FirmwareUpdateError::InvalidFirmware, "InvalidFirmware"},
      {FirmwareUpdateError::DeviceMissingFirmware, "DeviceMissingFirmware"},
      {FirmwareUpdateError::Crc, "Crc"},
      {FirmwareUpdateError::InvalidHeader, "InvalidHeader"},
      {static_cast<FirmwareUpdateError>(9), "FirmwareUpdateError(9)"},
  };
  std::uint8_t tag = 0;
  for (const auto& [error, text] : cases) {
    // Only the first six rows are checked against the counter, so they must stay in enumerator
    // order. After Crc and InvalidHeader match 4 and 5, tag is 6 and the out-of-range row skips
    // the check.
    if (tag < 6) {
      EXPECT_EQ(static_cast<std::uint8_t>(error), tag++);
    }
    EXPECT_EQ(util::debug_text(error), text);
    EXPECT_EQ(fmt::format("{}", error), text);
  }
}

// The fallback text for an unknown value is "Transport(200)", shorter than the type's name, unlike
// the firmware enum's fallback.
TEST(TransportKind, EveryVariantText) {
  const std::pair<TransportKind, std::string> cases[] = {
      {TransportKind::UsbDravon, "UsbDravon"},   {TransportKind::UsbGeneric, "UsbGeneric"},
      {TransportKind::UsbHidApi, "UsbHidApi"},   {TransportKind::Bluetooth, "Bluetooth"},
      {TransportKind::SpectroVis, "SpectroVis"}, {static_cast<TransportKind>(200), "Transport(200)"},
  };
  std::uint8_t tag = 0;
  for (const auto& [transport, text] : cases) {
    // The counter stops at 5, after SpectroVis matched 4, so the row holding 200 is compared by
    // text alone.
    if (tag < 5) {
      EXPECT_EQ(static_cast<std::uint8_t>(transport), tag++);
    }
    EXPECT_EQ(util::debug_text(transport), text);
    EXPECT_EQ(fmt::format("{}", transport), text);
    // The optional wrapper must also work around the fallback, giving "Some(Transport(200))".
    EXPECT_EQ(util::debug_text(std::optional<TransportKind>(transport)), "Some(" + text + ")");
  }
  EXPECT_EQ(transport_name(TransportKind::UsbHidApi), "UsbHidApi");
}

}  // namespace
}  // namespace tavo::protocol
