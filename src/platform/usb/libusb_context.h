// The process's libusb context with the thread that handles its events.
//
// `LibusbContext::start` makes the context and starts the event thread, unless
// libusb cannot work here: without usbfs (containers, CI) or when libusb_init
// fails it logs one Warn line per process and fails, and the bridge runs on
// without libusb (no hot-plug, no Dravon devices). The context is shared: hot-
// plug registrations and opened devices keep it alive; the last owner stops
// the event thread and exits libusb. Safe to use from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "platform/usb/hotplug_source.h"
#include "protocol/bridge_error.h"

struct libusb_context;

namespace tavo::platform::usb {

struct LibusbStartOptions {
  // Where usbfs puts the device nodes; libusb is not started without it.
  std::filesystem::path usbfs = "/dev/bus/usb";
  // libusb_init; tests substitute a failing one.
  std::function<int(libusb_context**)> init;
};

class LibusbContext final : public HotplugSource,
                            public std::enable_shared_from_this<LibusbContext> {
 public:
  // The context with its event thread running, or BackendNotAvailable(UsbGeneric)
  // without usbfs, or UsbLibusbError with libusb's text when it cannot start.
  static std::expected<std::shared_ptr<LibusbContext>, protocol::BridgeError> start(
      LibusbStartOptions options = {});

  ~LibusbContext() override;
  LibusbContext(const LibusbContext&) = delete;
  LibusbContext& operator=(const LibusbContext&) = delete;

  libusb_context* get() const { return context_; }

  bool has_hotplug() const override;
  std::expected<std::unique_ptr<HotplugRegistration>, int> register_listener(
      std::uint16_t vendor_id, std::uint16_t product_id,
      std::unique_ptr<HotplugListener> listener) override;

  // Logs the next start failure again. Tests only.
  static void reset_start_log_for_tests();

 private:
  explicit LibusbContext(libusb_context* context);
  void handle_events(std::stop_token stop);

  libusb_context* context_;
  std::jthread event_thread_;
};

}  // namespace tavo::platform::usb
