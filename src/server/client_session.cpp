#include "server/client_session.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "server/ws_frame.h"
#include "util/debug_text.h"
#include "util/log.h"
#include "util/memory_release.h"

namespace tavo::server {
namespace {

constexpr std::size_t kMessageMax = std::size_t{64} << 20;
// Staged frames are written once they reach this size, even while more events
// wait, so that a long burst streams out as it is staged.
constexpr std::size_t kStagedWriteAt = std::size_t{64} << 10;
constexpr std::size_t kRequestHeaderMax = 16 * 1024;
// Events taken in a row before the connection is looked at again (reads and
// writes that finished): looking costs a system call, taking an event does not.
constexpr std::size_t kTakesPerPoll = 64;
// Message bytes taken from the stream per read.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

std::string control_frame_text(websocket::frame_type kind, beast::string_view payload) {
  std::string out = kind == websocket::frame_type::ping ? "Ping(" : "Pong(";
  std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  util::append_debug(out, bytes);
  out += ')';
  return out;
}

}  // namespace

ClientSession::ClientSession(SessionContext context, int fd, tcp protocol, std::string peer,
                             std::string first_bytes, CommandSender commands,
                             std::chrono::milliseconds handshake_limit)
    : context_(context),
      peer_(std::move(peer)),
      commands_(std::move(commands)),
      fd_(fd),
      protocol_(protocol),
      handshake_limit_(std::min(handshake_limit, context.settings.handshake_timeout)),
      first_bytes_(std::move(first_bytes)) {}

ClientSession::~ClientSession() {
  if (wake_) wake_->clear();
  if (fd_ >= 0) ::close(fd_);
}

void ClientSession::request_close() {
  close_requested_ = true;
  net::post(ioc_, [this] {
    if (phase_ == Phase::Handshake && ws_) {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws_).close(ignored);
    }
  });
}

std::optional<util::Clock::TimePoint> ClientSession::peer_silent_since() const {
  const auto ticks = silent_since_.load();
  if (ticks == kNotWaiting) return std::nullopt;
  return util::Clock::TimePoint(util::Clock::Duration(ticks));
}

void ClientSession::make_room(util::Clock::Duration stalled_after, std::function<void()> declined) {
  net::post(ioc_, [this, stalled_after, declined = std::move(declined)] {
    if (phase_ == Phase::Handshake && handshake_ended_ && !handshake_done_) return;  // ends anyway
    if (phase_ == Phase::Handshake && ws_ && !handshake_ended_) {
      auto& socket = beast::get_lowest_layer(*ws_);
      beast::error_code ec;
      const std::size_t unread = socket.available(ec);
      const auto since = peer_silent_since();
      if (!ec && unread == 0 && since && context_.clock.now() - *since >= stalled_after) {
        cut_for_newcomer_ = true;
        socket.close(ec);
        return;
      }
      // Bytes that wait unread end the silence, even before they are read.
      if (unread > 0) silent_since_ = kNotWaiting;
    }
    declined();
  });
}

void ClientSession::free_slot() {
  if (!slot_free_) return;
  auto once = std::exchange(slot_free_, {});
  once();
  // Hundreds of peers may stall here; each thread's allocator cache would
  // stay with it while it waits.
  util::release_thread_cache();
}

void ClientSession::run(std::function<void()> slot_free) {
  slot_free_ = std::move(slot_free);
  try {
    const bool shaken = handshake();
    free_slot();
    if (!shaken) return;

    auto [outbox_tx, outbox_rx] = util::make_channel<OutgoingMessage>();
    outbox_ = std::move(outbox_rx);
    // The client loop waits in its io_context; a queued event ends the wait.
    outbox_.set_waker([this] { net::post(ioc_, [] {}); });
    flow_ = std::make_shared<ClientFlow>();
    // A broadcast that finds the loop asleep wakes it through a chain of
    // loops; the woken loop passes the chain on before its own pass.
    wake_ = std::make_shared<LoopWake>();
    wake_->set([this](std::shared_ptr<WakeChain> chain) {
      net::post(ioc_, [chain = std::move(chain)] { chain->wake_next(WakeChain::kPerLoop); });
    });
    id_ = context_.state.clients.next_id();
    context_.state.clients.add(ClientEntry{id_, peer_, std::move(outbox_tx), flow_, wake_});

    TAVO_INFO("Websocket established, with addr: {}", peer_);
    if (serve()) finish_client(context_.state.clients, id_, peer_, commands_);
    wake_->clear();
    // A loop that never started still passes on the chains handed to it.
    ioc_.restart();
    ioc_.poll();
  } catch (const std::exception& e) {
    if (wake_) wake_->clear();
    free_slot();
    TAVO_ERROR("Client thread for {} failed: {}", peer_, e.what());
  }
}

// ---------------------------------------------------------------- handshake

bool ClientSession::handshake() {
  tcp::socket socket(ioc_);
  beast::error_code adopt_error;
  socket.assign(protocol_, fd_, adopt_error);
  if (adopt_error) {
    TAVO_WARN("From incoming connection: {}, tls server connection error: {}", peer_,
              adopt_error.message());
    return false;
  }
  fd_ = -1;

  auto config = context_.tls.server_config();
  if (!config) {
    TAVO_WARN("Failed to build TLS config: {}", config.error());
    return false;
  }
  tls_context_.emplace(config->release());
  try {
    ws_ = std::make_unique<WsStream>(std::move(socket), *tls_context_);
    ws_->next_layer().next_layer().preload(first_bytes_);
    std::string().swap(first_bytes_);
  } catch (const std::exception& e) {
    TAVO_WARN("From incoming connection: {}, tls server connection error: {}", peer_, e.what());
    return false;
  }
  if (close_requested_.load()) return false;
  ws_->read_message_max(kMessageMax);
  ws_->auto_fragment(false);
  ws_->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "tavo_core"); }));

  // One deadline for the TLS handshake, the upgrade request and the answer,
  // and a shorter one for each wait on the peer within them.
  handshake_started_ = last_received_at_ = context_.clock.now();
  handshake_deadline_.emplace(ioc_);
  check_handshake_time();
  // The costly part of the handshake, the server's first flight, is done by
  // the time the stream first waits for the peer: from then on the handshake
  // needs no slot, and a peer that stalls holds none (its time limits still run).
  auto& tls_stream = ws_->next_layer().next_layer();
  tls_stream.on_peer_wait([this](bool waiting) {
    if (!waiting || handshake_ended_) {
      silent_since_ = kNotWaiting;
      return;
    }
    const auto ticks = context_.clock.now().time_since_epoch().count();
    silent_since_ = ticks == kNotWaiting ? ticks + 1 : ticks;
    free_slot();
  });
  tls_stream.async_handshake([this](beast::error_code ec) { on_tls_handshake(ec); });
  ioc_.run();
  ioc_.restart();
  tls_stream.on_peer_wait({});
  silent_since_ = kNotWaiting;

  std::string failure;
  HandshakeFailure kind = HandshakeFailure::Failed;
  if (!refusal_.empty()) {
    failure = refusal_;
    kind = HandshakeFailure::Refused;
  } else if (cut_for_newcomer_) {
    failure = "waited for its peer while a newcomer found every client place taken";
    kind = HandshakeFailure::Silent;
  } else if (!handshake_timed_out_.empty()) {
    failure = handshake_timed_out_;
    kind = HandshakeFailure::TimedOut;
  } else if (handshake_error_) {
    failure = handshake_error_.message();
  } else if (!handshake_done_) {
    failure = "the handshake was cut short";
  }
  if (failure.empty()) {
    served_ = true;
    return true;
  }
  beast::error_code ignored;
  beast::get_lowest_layer(*ws_).close(ignored);
  context_.handshake_failures.warn(kind, peer_, failure);
  return false;
}

void ClientSession::handshake_over() {
  handshake_ended_ = true;
  handshake_deadline_->cancel();
}

void ClientSession::check_handshake_time() {
  // Looked at least this often, so that a clock other than the steady one
  // (tests move theirs) is followed.
  constexpr util::Clock::Duration kLongestWait = std::chrono::milliseconds(100);
  if (handshake_ended_) return;
  const auto& settings = context_.settings;
  const auto now = context_.clock.now();
  const std::size_t received = ws_->next_layer().next_layer().bytes_received();
  if (received != last_received_) {
    last_received_ = received;
    last_received_at_ = now;
  }
  const auto end = handshake_started_ + handshake_limit_;
  const auto stall_end = last_received_at_ + settings.handshake_stall_timeout;
  if (now >= end)
    handshake_timed_out_ =
        fmt::format("no handshake within {} ms", handshake_limit_.count());
  else if (now >= stall_end)
    handshake_timed_out_ = fmt::format("nothing received for {} ms during the handshake",
                                       settings.handshake_stall_timeout.count());
  if (!handshake_timed_out_.empty()) {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
    return;
  }
  handshake_deadline_->expires_after(std::min({end - now, stall_end - now, kLongestWait}));
  handshake_deadline_->async_wait([this](beast::error_code ec) {
    if (!ec) check_handshake_time();
  });
}

void ClientSession::on_tls_handshake(beast::error_code ec) {
  if (ec) {
    handshake_error_ = ec;
    handshake_over();
    return;
  }
  request_parser_.emplace();
  request_parser_->header_limit(kRequestHeaderMax);
  http::async_read(ws_->next_layer(), request_buffer_, *request_parser_,
                   [this](beast::error_code ec, std::size_t) { on_upgrade_request(ec); });
}

void ClientSession::on_upgrade_request(beast::error_code ec) {
  if (ec) {
    handshake_error_ = ec;
    handshake_over();
    return;
  }
  const auto& request = request_parser_->get();
  std::optional<std::string> origin;
  if (auto it = request.find(http::field::origin); it != request.end())
    origin = std::string(it->value());
  if (origin_allowed(context_.settings.allowed_origins, origin)) {
    ws_->async_accept(request, [this](beast::error_code ec) { on_accepted(ec); });
    return;
  }
  refusal_ = fmt::format("origin {:?} is not allowed", log::clip_client_text(*origin));
  auto& response = refusal_response_.emplace(http::status::forbidden, request.version());
  response.set(http::field::server, "tavo_core");
  response.set(http::field::connection, "close");
  response.body() = "Origin not allowed\n";
  response.prepare_payload();
  http::async_write(ws_->next_layer(), response,
                    [this](beast::error_code, std::size_t) { handshake_over(); });
}

void ClientSession::on_accepted(beast::error_code ec) {
  handshake_error_ = ec;
  handshake_done_ = !ec;
  handshake_over();
}

// ---------------------------------------------------------------- client loop

bool ClientSession::serve() {
  phase_ = Phase::Serving;
  beast::error_code nb;
  beast::get_lowest_layer(*ws_).non_blocking(true, nb);
  if (nb) {
    TAVO_ERROR("failed to set NON_BLOCKING on socket, error: {}", nb.message());
    return false;
  }
  context_.state.stats.add_sample_bytes(0, context_.clock.now());

  ws_->binary(true);
  ws_->control_callback([](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close)
      TAVO_INFO("Received close message");
    else  // answered by the stream; neither a command nor worth a warning
      TAVO_DEBUG("Received control frame (content: {})", control_frame_text(kind, payload));
  });

  start_read();
  while (one_pass() == Pass::Next) {
  }
  // Chains handed to this loop meanwhile go on in the run below.
  wake_->clear();

  beast::error_code ignored;
  beast::get_lowest_layer(*ws_).close(ignored);
  ioc_.restart();
  ioc_.run();  // the aborted read and write finish while their state is alive
  context_.unfinished_messages.release(budget_held_);
  drop_read_buffer();  // an unfinished message, refused or cut short
  return true;
}

ClientSession::Pass ClientSession::one_pass() {
  if (taken_since_poll_ >= kTakesPerPoll) poll();
  if (flow_->dropped.load()) return Pass::End;
  if (close_requested_.load()) {
    close_going_away();
    return Pass::End;
  }

  bool took = false;
  if (!write_failed_) {
    if (!writing_ && staged_.size() >= kStagedWriteAt) {
      write_staged();
      if (writing_) poll();  // a write the socket did not take at once may finish soon
    }
    if (staged_.size() < kStagedWriteAt) {
      auto next = outbox_.try_recv();
      if (!next && next.error() == util::TryRecvError::Closed) {
        TAVO_ERROR("Event-queue disconnected");
        return Pass::End;
      }
      if (next) {
        stage(*next);
        took = true;
      }
    }
  }
  if (write_failed_) {
    TAVO_WARN("Recieved: {}, disconnecting ...", write_error_.message());
    return Pass::End;
  }

  if (message_overdue()) {
    TAVO_ERROR("Read message failed: the message was not finished within {} ms",
               context_.settings.message_timeout.count());
    return Pass::End;
  }
  if (read_done_) {
    read_done_ = false;
    if (read_error_ == websocket::error::closed) return Pass::End;
    if (read_error_ || !read_failure_.empty()) {
      TAVO_ERROR("Read message failed: {}",
                 read_failure_.empty() ? read_error_.message() : read_failure_);
      return Pass::End;
    }
    const auto data = read_buffer_.cdata();
    const std::string_view payload(static_cast<const char*>(data.data()), data.size());
    const auto delivery = deliver_message(payload, !ws_->got_text(), id_, peer_, commands_,
                                          context_.state.stats, context_.clock);
    drop_read_buffer();
    if (delivery == Delivery::EndLoop) return Pass::End;
    start_read();
    return Pass::Next;
  }
  if (took) return Pass::Next;

  // Nothing to take and nothing read: the flush, then the wait, which is also
  // the look at the connection. It ends at the first completion it runs: a
  // read or write that finished, the wake of an event queued for this client
  // (or of the end of its queue), a close request; the idle pause is the
  // longest wait. While the staged frames are full, only the write in progress
  // (or a message from the client) ends it early.
  if (!writing_ && !staged_.empty()) write_staged();
  const auto pause = idle_pause(context_.state.stats.last_sample_at(), context_.clock.now());
  const bool may_take = staged_.size() < kStagedWriteAt;
  if (may_take && !outbox_.arm_wake()) return Pass::Next;  // an event came meanwhile
  ioc_.restart();
  ioc_.run_one_for(pause);
  taken_since_poll_ = 0;
  // A write failure is reported at the top of the next pass, a message read
  // is acted on there.
  return Pass::Next;
}

void ClientSession::drop_read_buffer() {
  read_buffer_.consume(read_buffer_.size());
  if (read_buffer_.capacity() <= 2 * kReadChunk) return;
  // A large message leaves no large buffer behind, in the allocator either.
  read_buffer_.shrink_to_fit();
  util::release_free_memory();
}

void ClientSession::poll() {
  ioc_.restart();
  ioc_.poll();
  taken_since_poll_ = 0;
}

void ClientSession::start_read() {
  ws_->async_read_some(read_buffer_, kReadChunk,
                       [this](beast::error_code ec, std::size_t) { on_read(ec); });
}

void ClientSession::on_read(beast::error_code ec) {
  if (!ec && !ws_->is_message_done()) {
    if (!message_started_) message_started_ = context_.clock.now();
    auto& budget = context_.unfinished_messages;
    if (budget.resize(budget_held_, read_buffer_.size())) {
      start_read();
      return;
    }
    read_failure_ =
        fmt::format("unfinished messages of all clients would pass {} bytes", budget.limit());
  }
  message_started_.reset();
  context_.unfinished_messages.release(budget_held_);
  read_done_ = true;
  read_error_ = ec;
}

bool ClientSession::message_overdue() const {
  return message_started_ &&
         context_.clock.now() - *message_started_ >= context_.settings.message_timeout;
}

void ClientSession::stage(const OutgoingMessage& message) {
  ++taken_since_poll_;
  if (message) {
    append_binary_frame(staged_, *message);
    staged_bytes_ += message->size();
  } else {
    append_binary_frame(staged_, {});
  }
}

void ClientSession::write_staged() {
  if (!ws_->is_open()) {
    // A close frame was received and is being answered: nothing may follow it.
    flow_->queued_bytes -= staged_bytes_;
    staged_.clear();
    staged_bytes_ = 0;
    return;
  }
  sending_.swap(staged_);
  staged_.clear();
  const std::size_t payload_bytes = staged_bytes_;
  staged_bytes_ = 0;
  writing_ = true;
  auto& serial = ws_->next_layer();
  // With no other write under way the batch goes to the socket now; most of
  // the time the socket takes it all and nothing is left to complete.
  if (!serial.busy() && sending_.size() <= TlsSocketStream::kWriteChunk) {
    if (serial.next_layer().write_now(net::buffer(sending_), [this, payload_bytes](beast::error_code ec) {
          on_written(ec, payload_bytes);
        }))
      on_written({}, payload_bytes);
    return;
  }
  serial.async_write_some(
      net::buffer(sending_),
      [this, payload_bytes](beast::error_code ec, std::size_t) { on_written(ec, payload_bytes); });
}

void ClientSession::close_going_away() {
  for (auto next = outbox_.try_recv(); next; next = outbox_.try_recv()) stage(*next);
  flow_->queued_bytes -= staged_bytes_;
  staged_bytes_ = 0;
  if (write_failed_ || !ws_->is_open()) return;
  // Both writes queue behind a write in progress, in this order.
  last_frames_ = std::move(staged_);
  staged_.clear();
  if (!last_frames_.empty())
    ws_->next_layer().async_write_some(net::buffer(last_frames_),
                                       [](beast::error_code, std::size_t) {});
  // Beast's close time-out: a client that reads nothing holds the stop no longer.
  ws_->set_option(websocket::stream_base::timeout{context_.settings.close_timeout,
                                                  websocket::stream_base::none(), false});
  ws_->async_close(websocket::close_code::going_away, [](beast::error_code) {});
  ioc_.restart();
  ioc_.run();
}

void ClientSession::on_written(beast::error_code ec, std::size_t payload_bytes) {
  writing_ = false;
  flow_->queued_bytes -= payload_bytes;
  // Keeps the buffer for the next write unless one huge event grew it.
  if (sending_.capacity() > 4 * kStagedWriteAt) std::string().swap(sending_);
  if (ec) {
    write_failed_ = true;
    write_error_ = ec;
  }
}

}  // namespace tavo::server
