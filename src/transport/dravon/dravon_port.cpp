/*
 * Serves two control codes and the bulk pipes of a USB device through `io_`, and turns every
 * failed transfer into a system error code with its text. Control codes go from
 * `device_io_control` to a descriptor method and on to `read_descriptor`; they need no claimed
 * interface. Bulk calls first pass through `claimed_interface`, which reads the configuration,
 * picks an interface, claims it and keeps it in `claimed_`. Later bulk calls reuse that value, and
 * the destructor uses it to decide whether there is anything to release.
 */
#include "transport/dravon/dravon_port.h"

#include <fmt/format.h>
#include <libusb.h>

#include <algorithm>
#include <climits>

namespace tavo::transport::dravon {

namespace {

constexpr std::uint8_t kStandardDeviceIn = 0x80;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kDeviceType = 1;
constexpr std::uint8_t kConfigurationType = 2;
constexpr std::uint8_t kStringType = 3;
constexpr std::uint8_t kInterfaceType = 4;
constexpr std::uint8_t kEndpointType = 5;
// The first 9 bytes of a configuration hold its total length, so they are read alone to learn how
// much to ask for.
constexpr std::size_t kConfigurationHeaderSize = 9;

PortError invalid_data() { return {win32::kInvalidData, "The data is invalid."}; }

}  // namespace

void PortError::fmt_debug(std::string& out) const {
  out += fmt::format("{} (0x{:08X})", message, code);
}

// Call this only after comparing the status with LIBUSB_SUCCESS: success has no case here and
// would come out as kGenFailure, as do a stalled endpoint (LIBUSB_ERROR_PIPE) and unlisted codes.
PortError port_error_from_libusb(int status) {
  switch (status) {
    case LIBUSB_ERROR_IO:
      return {win32::kIoDevice,
              "The request could not be performed because of an I/O device error."};
    case LIBUSB_ERROR_INVALID_PARAM:
      return {win32::kInvalidParameter, "The parameter is incorrect."};
    case LIBUSB_ERROR_ACCESS:
      return {win32::kAccessDenied, "Access is denied."};
    case LIBUSB_ERROR_NO_DEVICE:
      return {win32::kDeviceNotConnected, "The device is not connected."};
    case LIBUSB_ERROR_NOT_FOUND:
      return {win32::kFileNotFound, "The system cannot find the file specified."};
    case LIBUSB_ERROR_BUSY:
      return {win32::kBusy, "The requested resource is in use."};
    case LIBUSB_ERROR_TIMEOUT:
      return {win32::kSemTimeout, "The semaphore timeout period has expired."};
    case LIBUSB_ERROR_OVERFLOW:
      return {win32::kMoreData, "More data is available."};
    case LIBUSB_ERROR_INTERRUPTED:
      return {win32::kOperationAborted,
              "The I/O operation has been aborted because of either a thread exit or an "
              "application request."};
    case LIBUSB_ERROR_NO_MEM:
      return {win32::kNotEnoughMemory,
              "Not enough memory resources are available to process this command."};
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return {win32::kNotSupported, "The request is not supported."};
    default:
      return {win32::kGenFailure, "A device attached to the system is not functioning."};
  }
}

std::optional<BulkInterface> find_bulk_interface(std::span<const std::uint8_t> configuration) {
  // Lies outside 0 to 255, so it cannot be mistaken for an interface number or an endpoint
  // address.
  constexpr int kNone = -1;
  int current = kNone;  // interface number of alternate setting 0 being walked
  int in = kNone;
  int out = kNone;
  std::size_t offset = 0;
  // Length and type take two bytes; a single byte left at the end stops the walk unread.
  while (offset + 2 <= configuration.size()) {
    const std::size_t length = configuration[offset];
    const std::uint8_t type = configuration[offset + 1];
    // A length of 0 would never advance the walk, and one past the end would make `subspan`
    // invalid. The loop condition keeps `offset` below the size, so the subtraction cannot wrap.
    if (length < 2 || length > configuration.size() - offset) return std::nullopt;
    const auto descriptor = configuration.subspan(offset, length);
    if (type == kInterfaceType && length >= 9) {
      // Forgetting the endpoints at each interface descriptor keeps a pair from being made of two
      // interfaces. Another alternate setting clears `current`, so its endpoints are skipped.
      current = descriptor[3] == 0 ? descriptor[2] : kNone;
      in = out = kNone;
    } else if (type == kEndpointType && length >= 7 && current != kNone) {
      const std::uint8_t address = descriptor[2];
      // The low two bits of the attributes give the transfer type: 2 is bulk, while an interrupt
      // endpoint has 3 and is passed over.
      const bool is_bulk = (descriptor[3] & 0x03) == LIBUSB_TRANSFER_TYPE_BULK;
      const bool is_in = (address & LIBUSB_ENDPOINT_IN) != 0;
      // The first bulk endpoint of each direction wins; later ones on the same interface are
      // ignored.
      if (is_bulk && is_in && in == kNone) in = address;
      if (is_bulk && !is_in && out == kNone) out = address;
      if (in != kNone && out != kNone)
        return BulkInterface{current, static_cast<std::uint8_t>(in),
                             static_cast<std::uint8_t>(out)};
    }
    offset += length;
  }
  return std::nullopt;
}

DravonPort::~DravonPort() {
  // `claimed_` is set only after a successful claim, so a port that never got that far releases
  // nothing. `io_` is still alive here, as members are destroyed after this body.
  if (claimed_) io_->release_interface(claimed_->number);
}

// On success at least the two header bytes arrived and the type matches. The length byte is not
// compared with the count, because a configuration is first read only in part; callers check
// lengths themselves.
std::expected<std::size_t, PortError> DravonPort::read_descriptor(std::uint8_t type,
                                                                  std::uint8_t index,
                                                                  std::uint16_t language,
                                                                  std::span<std::uint8_t> buffer) {
  // The type goes in the high byte of the request value and the index in the low byte: string 3
  // gives 0x0303.
  const auto result = io_->control_in(kStandardDeviceIn, kGetDescriptor,
                                      static_cast<std::uint16_t>(type << 8 | index), language,
                                      buffer, kControlTimeout);
  if (result.status != LIBUSB_SUCCESS)
    return std::unexpected(port_error_from_libusb(result.status));
  const std::size_t transferred = std::min(result.transferred, buffer.size());
  // The count is tested first, so a reply under two bytes is not judged by what the buffer held
  // before.
  if (transferred < 2 || buffer[0] < 2 || buffer[1] != type) return std::unexpected(invalid_data());
  return transferred;
}

std::expected<std::size_t, PortError> DravonPort::device_descriptor(
    std::span<std::uint8_t> output) {
  if (output.size() < kDeviceDescriptorSize)
    return std::unexpected(PortError{win32::kInsufficientBuffer,
                                     "The data area passed to a system call is too small."});
  // Reading into a local array leaves `output` untouched when the transfer or a check fails.
  std::array<std::uint8_t, kDeviceDescriptorSize> descriptor{};
  auto read = read_descriptor(kDeviceType, 0, 0, descriptor);
  if (!read) return std::unexpected(read.error());
  if (*read != kDeviceDescriptorSize || descriptor[0] != kDeviceDescriptorSize)
    return std::unexpected(invalid_data());
  std::copy(descriptor.begin(), descriptor.end(), output.begin());
  return kDeviceDescriptorSize;
}

std::expected<std::size_t, PortError> DravonPort::string_descriptor(
    std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  if (input.size() != 4) {
    return std::unexpected(PortError{win32::kInvalidParameter, "The parameter is incorrect."});
  }
  const std::uint16_t index = static_cast<std::uint16_t>(input[0] | input[1] << 8);
  const std::uint16_t language = static_cast<std::uint16_t>(input[2] | input[3] << 8);
  // The index has to fit the low byte of the request value; 0x0100 would otherwise be cut to
  // string 0.
  if (index > 0xFF) {
    return std::unexpected(PortError{win32::kInvalidParameter, "The parameter is incorrect."});
  }
  // A descriptor's length is one byte, so 255 bytes hold even the longest.
  std::array<std::uint8_t, 255> descriptor{};
  auto read = read_descriptor(kStringType, static_cast<std::uint8_t>(index), language, descriptor);
  if (!read) return std::unexpected(read.error());
  const std::size_t length = descriptor[0];
  // Fewer bytes than announced are refused, surplus ones are dropped below. An odd length would
  // split a UTF-16 unit. `read_descriptor` ensures a length of at least 2, so `length - 2` cannot
  // wrap.
  if (length > *read || length % 2 != 0) return std::unexpected(invalid_data());
  const auto text = std::span<const std::uint8_t>(descriptor).subspan(2, length - 2);
  if (text.size() > output.size())
    return std::unexpected(PortError{win32::kInsufficientBuffer,
                                     "The data area passed to a system call is too small."});
  std::fill(output.begin(), output.end(), 0);
  std::copy(text.begin(), text.end(), output.begin());
  // Counts the text only, not the padding: a 26-byte descriptor gives 24, however large `output`
  // is.
  return text.size();
}

std::expected<std::size_t, PortError> DravonPort::device_io_control(
    std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  switch (code) {
    case kIoctlDeviceDescriptor:
      return device_descriptor(output);
    case kIoctlStringDescriptor:
      return string_descriptor(input, output);
    default:
      return std::unexpected(PortError{win32::kInvalidFunction, "Incorrect function."});
  }
}

// Any failure leaves `claimed_` empty, so the next bulk call starts again from the header.
std::expected<BulkInterface, PortError> DravonPort::claimed_interface() {
  if (claimed_) return *claimed_;
  std::array<std::uint8_t, kConfigurationHeaderSize> header{};
  auto read = read_descriptor(kConfigurationType, 0, 0, header);
  if (!read) return std::unexpected(read.error());
  // Little-endian 16-bit total, so the allocation below is at most 65535 bytes.
  const std::size_t total = header[2] | header[3] << 8;
  if (*read != kConfigurationHeaderSize || header[0] < kConfigurationHeaderSize ||
      total < kConfigurationHeaderSize)
    return std::unexpected(invalid_data());
  std::vector<std::uint8_t> configuration(total);
  read = read_descriptor(kConfigurationType, 0, 0, configuration);
  if (!read) return std::unexpected(read.error());
  if (*read != total) return std::unexpected(invalid_data());
  const auto found = find_bulk_interface(configuration);
  if (!found)
    return std::unexpected(PortError{win32::kNotSupported, "The request is not supported."});
  if (const int status = io_->claim_interface(found->number); status != LIBUSB_SUCCESS)
    return std::unexpected(port_error_from_libusb(status));
  claimed_ = *found;
  return *found;
}

std::expected<std::vector<std::uint8_t>, PortError> DravonPort::read(std::size_t max_bytes) {
  auto pipes = claimed_interface();
  if (!pipes) return std::unexpected(pipes.error());
  std::vector<std::uint8_t> bytes(max_bytes);
  const auto result = io_->bulk_in(pipes->in_endpoint, bytes, kBulkReadTimeout);
  // A time-out is not an error here: bytes that arrived before it are kept, and with none the
  // result is an empty vector.
  if (result.status != LIBUSB_SUCCESS && result.status != LIBUSB_ERROR_TIMEOUT)
    return std::unexpected(port_error_from_libusb(result.status));
  bytes.resize(std::min(result.transferred, bytes.size()));
  return bytes;
}

std::expected<std::size_t, PortError> DravonPort::write(std::span<const std::uint8_t> bytes) {
  // libusb takes transfer lengths as `int`. Testing this first also means an oversized write
  // claims nothing.
  if (bytes.size() > INT_MAX)
    return std::unexpected(PortError{win32::kInvalidParameter, "The parameter is incorrect."});
  auto pipes = claimed_interface();
  if (!pipes) return std::unexpected(pipes.error());
  const auto result = io_->bulk_out(pipes->out_endpoint, bytes, kBulkWriteTimeout);
  if (result.status != LIBUSB_SUCCESS)
    return std::unexpected(port_error_from_libusb(result.status));
  return std::min(result.transferred, bytes.size());
}

}  // namespace tavo::transport::dravon
