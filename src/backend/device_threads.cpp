/*
 * Runs device handlers on their own threads and makes sure each thread is joined. A started thread
 * is kept beside an atomic flag that it sets last; the next start joins those whose flag is set.
 * The wrapper sends the disconnect notice before it rethrows a handler's exception, which the
 * thread's own catch then logs and turns into the faulted mark. The thread list has no lock, so
 * starting and joining belong to one thread.
 */
#include "backend/device_threads.h"

#include <exception>
#include <system_error>

#include "util/log.h"

namespace tavo::backend {

DeviceThreadScope::~DeviceThreadScope() { join_all(); }

void DeviceThreadScope::join_ended() {
  std::erase_if(threads_, [](Running& running) {
    // The flag is the thread's last step, so the join below hardly waits.
    if (!running.ended->load()) return false;
    running.thread.join();
    return true;
  });
}

std::expected<void, protocol::BridgeError> DeviceThreadScope::spawn(
    std::move_only_function<void()> body) {
  join_ended();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    // Captures the shared flags and not `this`, so the thread never touches the scope object.
    std::thread thread([body = std::move(body), ended, faulted = faulted_]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        faulted->store(true);
        TAVO_ERROR("Device thread failed: {}", e.what());
      } catch (...) {
        faulted->store(true);
        TAVO_ERROR("Device thread failed with an unknown exception");
      }
      body = nullptr;  // the handler's channel ends and transport go before the thread is reaped
      ended->store(true);
    });
    threads_.push_back(Running{std::move(thread), std::move(ended)});
  } catch (const std::system_error& e) {
    return std::unexpected(protocol::io_error(e));
  }
  return {};
}

void DeviceThreadScope::join_all() {
  for (Running& running : threads_) running.thread.join();
  threads_.clear();
}

void device_thread_wrapper(transport::DeviceHandler handler,
                           transport::SensorMessageReceiver messages,
                           transport::SensorResponseSender responses, transport::EventSender events,
                           DisconnectSender disconnects, std::string instance_id) {
  std::exception_ptr failure;
  try {
    handler(std::move(messages), std::move(responses), std::move(events));
  } catch (...) {
    failure = std::current_exception();
  }
  // Releases what the handler holds before the notice goes out, so its reader does not find it
  // still in use.
  handler = nullptr;
  TAVO_INFO("Device finished (id: {})", tavo::util::debug_text(instance_id));
  if (!disconnects.send(instance_id))
    TAVO_ERROR("Failed to send disconnect message: SendError {{ .. }}");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavo::backend
