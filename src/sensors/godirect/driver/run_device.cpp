/*
 * Turns an opened transport into a callable that serves one device from start to end. The runner
 * does the set-up and hands ownership of the device and its channels to the callable, which passes
 * them through the two overloads into a single heap-held state. Serving and the closing stop are
 * each wrapped in the exception guard, and the result of serving is the one returned.
 */
#include "sensors/godirect/driver/run_device.h"

#include <exception>

#include "sensors/godirect/driver/godirect_device.h"
#include "sensors/godirect/driver/models.h"
#include "shared/tavo_settings.h"
#include "util/log.h"

namespace tavo::sensors::godirect::driver {

using protocol::BridgeError;

namespace {

// Runs `step`, turning an exception it throws into an Error line and an
// UnknownOrOther error.
template <typename Step>
GdResult<void> run_guarded(const std::string& order_code, Step step) {
  try {
    // Errors that the step returns pass through unchanged and unlogged; only exceptions are
    // converted here.
    return step();
  } catch (const std::exception& e) {
    TAVO_ERROR("GoDirect device ({}) thread stopped by an exception: {}", order_code, e.what());
    return std::unexpected(BridgeError::UnknownOrOther(e.what()));
  } catch (...) {
    TAVO_ERROR("GoDirect device ({}) thread stopped by an unknown exception", order_code);
    return std::unexpected(BridgeError::UnknownOrOther("unknown exception"));
  }
}

}  // namespace

GdResult<void> run_device(GdDevice device, transport::SensorMessageReceiver messages,
                          transport::SensorResponseSender responses,
                          transport::EventSender events) {
  // The model is chosen in a statement of its own because the next call moves from device, and the
  // order in which arguments are evaluated is unspecified.
  auto model = choose_model(device.transport().sensor_id().product_name);
  return run_device(std::move(device), std::move(model), std::move(messages), std::move(responses),
                    std::move(events));
}

GdResult<void> run_device(GdDevice device, std::unique_ptr<GoDirectModel> model,
                          transport::SensorMessageReceiver messages,
                          transport::SensorResponseSender responses,
                          transport::EventSender events) {
  // Copied by value, since the log lines below still need it after the device has been moved away
  // and destroyed.
  const std::string order_code = device.transport().sensor_id().product_name;
  const auto settings = shared::stored_settings();
  const bool firmware_update_required = settings && settings->test_fw_updates;

  auto state = std::make_unique<GoDirectDevice>(std::move(device), std::move(model),
                                                std::move(messages), std::move(responses),
                                                std::move(events), firmware_update_required);
  const GdResult<void> result =
      run_guarded(order_code, [&] { return godirect_device::run(*state); });
  (void)run_guarded(order_code, [&] {
    // Runs under a second guard, so an exception thrown here is logged but replaces neither the
    // result of the run nor the normal teardown that follows.
    godirect_device::stop_if_measuring(*state, result);
    return GdResult<void>{};
  });
  state.reset();

  if (result)
    TAVO_INFO("GoDirect device ({}) terminated without error.", order_code);
  else
    TAVO_ERROR("GoDirect device ({}) failed with error: {}", order_code, result.error());
  return result;
}

transport::DeviceRunner godirect_runner(util::Clock& clock, transport::DeviceLabels& labels) {
  return [&clock, &labels](
             transport::OpenedDevice opened) -> std::expected<transport::DeviceRun, BridgeError> {
    auto device = GdDevice::init(std::move(opened.transport), clock, labels);
    if (!device) return std::unexpected(device.error());
    return [device = std::make_unique<GdDevice>(std::move(*device)),
            messages = std::move(opened.messages), responses = std::move(opened.responses),
            events = std::move(opened.events)]() mutable -> GdResult<void> {
      // Everything captured is moved out, so the callable can serve its device once only.
      return run_device(std::move(*device), std::move(messages), std::move(responses),
                        std::move(events));
    };
  };
}

}  // namespace tavo::sensors::godirect::driver
