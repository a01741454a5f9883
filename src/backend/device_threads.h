// The device threads of one back end: the scope that starts and joins them,
// and the body that runs a device handler and reports its end.
//
// `DeviceThreadScope` belongs to the thread that runs the back end's loop: it
// starts every device thread of that loop and joins them all when asked or
// when destroyed, so no device thread outlives the scope. Threads that have
// ended are joined as new ones start, so a long-running loop keeps no dead
// threads. A device thread that ends by an exception logs it and marks the
// scope faulted; the owner of the scope decides what that means for it.
//
// A device thread ends when its device handler returns, which the handlers do
// once their sensor message channel is closed.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/active_sensor.h"
#include "protocol/bridge_error.h"

namespace tavo::backend {

class DeviceThreadScope {
 public:
  DeviceThreadScope() = default;
  DeviceThreadScope(const DeviceThreadScope&) = delete;
  DeviceThreadScope& operator=(const DeviceThreadScope&) = delete;
  // Joins every thread started here.
  ~DeviceThreadScope();

  // Starts `body` on a new unnamed thread with the default stack size, after
  // joining the threads that have ended. Fails with SystemIoError when the
  // system cannot start a thread (`body` is then dropped).
  std::expected<void, protocol::BridgeError> spawn(std::move_only_function<void()> body);

  // Waits until every thread started here has ended.
  void join_all();

  // True once a thread of this scope ended by an exception.
  bool faulted() const { return faulted_->load(); }
  // Threads started here and not yet joined (ended or not).
  std::size_t unjoined() const { return threads_.size(); }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void join_ended();

  std::vector<Running> threads_;
  std::shared_ptr<std::atomic<bool>> faulted_ = std::make_shared<std::atomic<bool>>(false);
};

// The body of every device thread: runs `handler` with the three channel ends,
// logs Info "Device finished (id: <instance id, debug>)" and sends the instance
// identifier on the disconnect channel (Error "Failed to send disconnect
// message: SendError { .. }" when it is closed). An exception from the handler
// is passed on after the notice.
void device_thread_wrapper(transport::DeviceHandler handler,
                           transport::SensorMessageReceiver messages,
                           transport::SensorResponseSender responses, transport::EventSender events,
                           DisconnectSender disconnects, std::string instance_id);

}  // namespace tavo::backend
