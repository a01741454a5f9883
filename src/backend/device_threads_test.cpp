/*
 * Checks the wrapper and the thread scope with plain in-memory channels and small handlers instead
 * of devices. The wrapper tests call it directly on the test's thread, so its results can be read
 * without waiting. The scope tests start real threads and must end them, by closing the message
 * channel or by letting the body return, before joining.
 */
#include "backend/device_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>

#include "util/log.h"

namespace tavo::backend {
namespace {

using namespace std::chrono_literals;

// Both ends of the four channels a device thread uses. A test moves the thread's ends away and
// keeps the others; assigning `{}` to an end drops it, which the other side sees as a closed
// channel.
struct Ends {
  transport::SensorMessageSender message_tx;
  transport::SensorMessageReceiver message_rx;
  transport::SensorResponseSender response_tx;
  transport::SensorResponseReceiver response_rx;
  transport::EventSender event_tx;
  transport::EventReceiver event_rx;
  DisconnectSender disconnect_tx;
  DisconnectReceiver disconnect_rx;

  Ends() {
    std::tie(message_tx, message_rx) = tavo::util::make_channel<transport::SensorMessage>();
    std::tie(response_tx, response_rx) = tavo::util::make_channel<transport::SensorResponse>();
    std::tie(event_tx, event_rx) = tavo::util::make_channel<protocol::ClientEvent>();
    std::tie(disconnect_tx, disconnect_rx) = tavo::util::make_channel<std::string>();
  }
};

// A handler that answers every message with Ack until its channel closes.
transport::DeviceHandler acking_handler() {
  return [](transport::SensorMessageReceiver messages, transport::SensorResponseSender responses,
            transport::EventSender) {
    while (messages.recv())
      (void)responses.send(transport::SensorResponse{transport::SensorResponse::Ack{}});
  };
}

TEST(DeviceThreadWrapper, RunsTheHandlerThenReportsTheEnd) {
  log::ScopedCapture cap;
  Ends ends;
  ASSERT_TRUE(
      ends.message_tx.send(transport::SensorMessage{transport::SensorMessage::StatusCheck{}}));
  ends.message_tx = {};  // the handler reads the queued message, then finds the channel closed
  device_thread_wrapper(acking_handler(), std::move(ends.message_rx), std::move(ends.response_tx),
                        std::move(ends.event_tx), std::move(ends.disconnect_tx), "dev\"1");

  EXPECT_TRUE(ends.response_rx.try_recv());
  // The notice carries the identifier as it is, while the log line below shows it quoted and
  // escaped.
  EXPECT_EQ(ends.disconnect_rx.try_recv(), "dev\"1");
  EXPECT_EQ(cap->messages(log::Level::Info),
            std::vector<std::string>{"Device finished (id: \"dev\\\"1\")"});
}

TEST(DeviceThreadWrapper, ClosedDisconnectChannelIsLogged) {
  log::ScopedCapture cap;
  Ends ends;
  // With the receiver gone the notice cannot be delivered; the wrapper must log that and still
  // return normally.
  ends.disconnect_rx = {};
  ends.message_tx = {};
  device_thread_wrapper(acking_handler(), std::move(ends.message_rx), std::move(ends.response_tx),
                        std::move(ends.event_tx), std::move(ends.disconnect_tx), "dev");
  EXPECT_EQ(cap->messages(log::Level::Error),
            std::vector<std::string>{"Failed to send disconnect message: SendError { .. }"});
}

TEST(DeviceThreadWrapper, AFailingHandlerStillReportsItsEnd) {
  log::ScopedCapture cap;
  Ends ends;
  transport::DeviceHandler failing = [](transport::SensorMessageReceiver,
                                        transport::SensorResponseSender, transport::EventSender) {
    throw std::runtime_error("device code broke");
  };
  EXPECT_THROW(device_thread_wrapper(std::move(failing), std::move(ends.message_rx),
                                     std::move(ends.response_tx), std::move(ends.event_tx),
                                     std::move(ends.disconnect_tx), "dev"),
               std::runtime_error);
  // The notice is already queued when the exception arrives, because the wrapper holds the
  // exception back until it has sent it.
  EXPECT_EQ(ends.disconnect_rx.try_recv(), "dev");
}

TEST(DeviceThreadScope, JoinsThreadsThatEndWhenTheirChannelCloses) {
  DeviceThreadScope scope;
  Ends ends;
  ASSERT_TRUE(
      scope.spawn([&, rx = std::move(ends.message_rx), tx = std::move(ends.response_tx)]() mutable {
        acking_handler()(std::move(rx), std::move(tx), transport::EventSender{});
      }));
  ASSERT_TRUE(
      ends.message_tx.send(transport::SensorMessage{transport::SensorMessage::StatusCheck{}}));
  EXPECT_TRUE(ends.response_rx.recv());
  // Must come before join_all(): the handler blocks in recv() until the channel closes, so joining
  // first would wait forever.
  ends.message_tx = {};
  scope.join_all();
  EXPECT_EQ(scope.unjoined(), 0u);
  EXPECT_FALSE(scope.faulted());
}

TEST(DeviceThreadScope, JoinsEndedThreadsWhenStartingNewOnes) {
  DeviceThreadScope scope;
  std::size_t started = 0;
  // Goes on while no thread has been joined, that is while unjoined() equals started. If the
  // second start joins the first thread, unjoined() is 1 and started 2, and the loop stops. The
  // latch only shows that the body ran, not that the ended flag is set, so one start may come too
  // early; hence up to 1000 tries.
  for (; started < 1000 && scope.unjoined() == started; ++started) {
    auto ran = std::make_shared<std::latch>(1);
    ASSERT_TRUE(scope.spawn([ran] { ran->count_down(); }));
    ran->wait();
  }
  EXPECT_LT(scope.unjoined(), started);
}

TEST(DeviceThreadScope, AThreadEndingByAnExceptionFaultsTheScope) {
  log::ScopedCapture cap;
  {
    DeviceThreadScope scope;
    ASSERT_TRUE(scope.spawn([] { throw std::runtime_error("broken handler"); }));
    // Joining first makes sure that the flag and the Error line are written before they are
    // checked.
    scope.join_all();
    EXPECT_TRUE(scope.faulted());
  }
  EXPECT_EQ(cap->messages(log::Level::Error),
            std::vector<std::string>{"Device thread failed: broken handler"});
}

}  // namespace
}  // namespace tavo::backend
