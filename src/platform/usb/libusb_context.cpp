/*
 * Owns a libusb context and the thread that handles its events, and passes device arrivals and
 * departures to registered listeners. libusb holds a raw pointer to a ListenerSlot, and `deliver`
 * calls the listener under the slot's mutex. Ending a registration empties the slot but keeps it
 * in `slots` until its context has exited. Each registration shares ownership of the context, so
 * the context cannot go away before its registrations.
 */
#include "platform/usb/libusb_context.h"

#include <libusb.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "util/log.h"

namespace tavo::platform::usb {

namespace {

std::atomic<bool> start_failure_logged{false};

protocol::BridgeError log_start_failure(protocol::BridgeError error) {
  // exchange lets just one caller see false, even when several fail at once. Later failures are
  // returned without another warning.
  if (!start_failure_logged.exchange(true)) {
    TAVO_WARN("LibUSB not available ({}): running without USB hot-plug and Dravon devices", error);
  }
  return error;
}

// What libusb's callback reaches: the listener while it is registered. A slot
// outlives its registration (libusb may be about to call it while the
// registration ends), so the context keeps every slot until it exits.
struct ListenerSlot {
  std::mutex mutex;
  std::unique_ptr<HotplugListener> listener;
};

int LIBUSB_CALL deliver(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                        void* user_data) {
  auto* slot = static_cast<ListenerSlot*>(user_data);
  try {
    // Held during the listener's call, so the end of a registration waits for it. A listener must
    // therefore not destroy its own registration from inside a callback.
    std::lock_guard lock(slot->mutex);
    if (!slot->listener) return 0;
    UsbDeviceRef ref = UsbDeviceRef::from_libusb(device);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
      slot->listener->device_arrived(std::move(ref));
    else
      slot->listener->device_left(std::move(ref));
  } catch (...) {
    // Nothing may unwind into libusb; the event is lost.
  }
  // Zero keeps the callback registered; libusb would remove it on 1.
  return 0;
}

std::mutex slots_mutex;
// Slots by context, freed when that context exits.
std::vector<std::pair<libusb_context*, std::shared_ptr<ListenerSlot>>> slots;

class LibusbRegistration final : public HotplugRegistration {
 public:
  LibusbRegistration(std::shared_ptr<LibusbContext> context, std::shared_ptr<ListenerSlot> slot,
                     libusb_hotplug_callback_handle handle)
      : context_(std::move(context)), slot_(std::move(slot)), handle_(handle) {}
  ~LibusbRegistration() override {
    // Deregistering comes first so that no new calls start. Taking the listener under the mutex
    // then waits for a running one, and a call that arrives late finds the slot empty. `listener`
    // is declared outside the block so that it is destroyed after the mutex is released.
    libusb_hotplug_deregister_callback(context_->get(), handle_);
    std::unique_ptr<HotplugListener> listener;
    {
      std::lock_guard lock(slot_->mutex);
      listener = std::move(slot_->listener);
    }
  }

 private:
  std::shared_ptr<LibusbContext> context_;
  std::shared_ptr<ListenerSlot> slot_;
  libusb_hotplug_callback_handle handle_;
};

}  // namespace

std::expected<std::shared_ptr<LibusbContext>, protocol::BridgeError> LibusbContext::start(
    LibusbStartOptions options) {
  std::error_code ignored;
  // Checked before libusb is touched; a path that cannot be examined counts as absent.
  if (!std::filesystem::is_directory(options.usbfs, ignored)) {
    return std::unexpected(log_start_failure(
        protocol::BridgeError::BackendNotAvailable(protocol::TransportKind::UsbGeneric)));
  }
  libusb_context* context = nullptr;
  const int status = options.init ? options.init(&context) : libusb_init(&context);
  if (status != LIBUSB_SUCCESS || !context) {
    // A start that reports success but yields no context is reported as LIBUSB_ERROR_OTHER.
    return std::unexpected(log_start_failure(protocol::BridgeError::UsbLibusbError(
        libusb_strerror(status != LIBUSB_SUCCESS ? status : LIBUSB_ERROR_OTHER))));
  }
  return std::shared_ptr<LibusbContext>(new LibusbContext(context));
}

// The thread uses `context_` as soon as it starts, so that member has to be initialized before
// `event_thread_`.
LibusbContext::LibusbContext(libusb_context* context)
    : context_(context),
      event_thread_([this](std::stop_token stop) { handle_events(std::move(stop)); }) {}

// The order matters: ask the thread to stop, interrupt its wait, join it, and only then exit
// libusb. The slots go last because libusb may hold pointers to them until libusb_exit returns.
// The last reference must not be dropped on the event thread, which cannot join itself.
LibusbContext::~LibusbContext() {
  event_thread_.request_stop();
  libusb_interrupt_event_handler(context_);
  event_thread_.join();
  libusb_exit(context_);
  std::lock_guard lock(slots_mutex);
  std::erase_if(slots, [&](const auto& entry) { return entry.first == context_; });
}

void LibusbContext::handle_events(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Waits at most 250000 microseconds, a quarter of a second, before looking at the stop request
    // again.
    timeval wait{0, 250000};
    libusb_handle_events_timeout_completed(context_, &wait, nullptr);
  }
}

bool LibusbContext::has_hotplug() const {
  return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
}

std::expected<std::unique_ptr<HotplugRegistration>, int> LibusbContext::register_listener(
    std::uint16_t vendor_id, std::uint16_t product_id, std::unique_ptr<HotplugListener> listener) {
  auto slot = std::make_shared<ListenerSlot>();
  slot->listener = std::move(listener);
  {
    // Stored before registering because LIBUSB_HOTPLUG_ENUMERATE calls `deliver` for present
    // devices during the registration itself. The list's mutex is released first, so listeners do
    // not run under it.
    std::lock_guard lock(slots_mutex);
    slots.emplace_back(context_, slot);
  }
  libusb_hotplug_callback_handle handle = 0;
  const int status = libusb_hotplug_register_callback(
      context_,
      static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                        LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
      LIBUSB_HOTPLUG_ENUMERATE, vendor_id, product_id, LIBUSB_HOTPLUG_MATCH_ANY, deliver,
      slot.get(), &handle);
  if (status != LIBUSB_SUCCESS) {
    // Declared before the lock, so the listener is destroyed after the mutex is released. The
    // empty slot stays in the list until the context exits.
    std::unique_ptr<HotplugListener> dropped;
    std::lock_guard lock(slot->mutex);
    dropped = std::move(slot->listener);
    return std::unexpected(status);
  }
  return std::make_unique<LibusbRegistration>(shared_from_this(), std::move(slot), handle);
}

// The flag is shared by the whole process, so a test that expects the warning has to clear what an
// earlier one left.
void LibusbContext::reset_start_log_for_tests() { start_failure_logged.store(false); }

}  // namespace tavo::platform::usb
