// One client of the WebSocket server, served on a thread of its own: the TLS 1.3
// and WebSocket handshakes within the handshake time-out, then the client loop,
// then the end steps (when the server stops: the events already queued for the
// client and a close frame first).
//
// The client loop runs in passes on the session's own io_context. A pass takes
// at most one queued event, acts on at most one received message and, when it
// found neither, writes the staged events and waits in the io_context until
// it runs one completion: a read or write of the connection that finished, or
// the wake that the outbox posts when an event is queued for the client (or
// its queue ends), or a close request; at most the idle pause (as the socket
// waits, in real time). A run of passes that take events looks at the
// connection only after every 64th event, since looking costs a system call. Queued events are
// staged as encoded frames and written together through the SerialWriteStream, which orders them
// with the WebSocket stream's own control frames; the TlsSocketStream under it encrypts each
// such write into one buffer and hands it to the socket at once.
//
// Threads: the constructor and `request_close` may run on any thread; `run`
// and everything it calls run on the session's thread. Included only by the
// server's Asio translation units.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/client_commands.h"
#include "server/handshake_failure_log.h"
#include "server/read_budget.h"
#include "server/serial_write_stream.h"
#include "server/server_settings.h"
#include "server/server_state.h"
#include "server/tls_identity.h"
#include "server/tls_socket_stream.h"
#include "server/wake_chain.h"
#include "util/clock.h"

namespace tavo::server {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// What every session of one server shares; owned by the server, which outlives
// its sessions.
struct SessionContext {
  const ServerSettings& settings;
  ServerState& state;
  tls::CertificateSources& tls;
  util::Clock& clock;
  ReadBudget& unfinished_messages;
  HandshakeFailureLog& handshake_failures;
};

class ClientSession {
 public:
  // Takes over the accepted socket `fd` (of `protocol`), which reached this
  // machine from `peer`; `first_bytes` are what the peer sent that was read
  // from the socket already (its ClientHello). The handshake may take
  // `handshake_limit` (at most the settings' time-out).
  ClientSession(SessionContext context, int fd, tcp protocol, std::string peer,
                std::string first_bytes, CommandSender commands,
                std::chrono::milliseconds handshake_limit);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // The thread body. Calls `slot_free` once, on this thread, as soon as the
  // handshake first waits for the peer's bytes or is over (succeeded or
  // failed), whichever comes first; returns when the client has gone.
  void run(std::function<void()> slot_free);

  // Any thread: cuts a handshake short, or has the client loop send what is
  // queued for the client and then a close frame (going away) at its next
  // pass; `run` then returns within the settings' close time-out.
  void request_close();

  // Any thread: since when the handshake has waited for its peer's next
  // bytes: from the last bytes the peer sent, or from the server's flight
  // when that went out later. None while the handshake computes (before its
  // first wait, with its slot, and after each of the peer's answers), and
  // once it is over.
  std::optional<util::Clock::TimePoint> peer_silent_since() const;
  // Any thread: whether the handshake succeeded and the client is served.
  bool served() const { return served_.load(); }
  // Any thread: cuts the handshake short, so that a newcomer may take its
  // place, if its peer has been silent for `stalled_after` and has sent
  // nothing that waits unread; its failure is logged as such. Otherwise (the
  // peer answered meanwhile, or the handshake succeeded) runs `declined` on
  // the session's thread; a handshake that fails anyway runs neither.
  void make_room(util::Clock::Duration stalled_after, std::function<void()> declined);

 private:
  // Without permessage-deflate: the server never offers it, and the stream's
  // compression code is then not compiled at all.
  using WsStream = websocket::stream<SerialWriteStream<TlsSocketStream>, false>;
  enum class Phase { Handshake, Serving };
  enum class Pass { Next, End };

  // Handshake: TLS, the upgrade request, its Origin check, the WebSocket
  // accept. Logs a failure; false when the client is not to be served.
  bool handshake();
  // Runs the `slot_free` of `run` unless it ran already.
  void free_slot();
  void on_tls_handshake(beast::error_code ec);
  void on_upgrade_request(beast::error_code ec);
  void on_accepted(beast::error_code ec);
  // Ends the handshake's deadline (the handshake finished or failed).
  void handshake_over();
  // Looks at the handshake's time limits on the clock, now and then again
  // until the handshake is over; closes the connection at either limit.
  void check_handshake_time();

  // Client loop; false when it never started its passes.
  bool serve();
  Pass one_pass();
  void start_read();
  void on_read(beast::error_code ec);
  bool message_overdue() const;
  // Empties the read buffer; one that a large message grew is freed, and the
  // allocator's free memory handed back to the system.
  void drop_read_buffer();
  void stage(const OutgoingMessage& message);
  void write_staged();
  void on_written(beast::error_code ec, std::size_t payload_bytes);
  void close_going_away();
  void poll();

  SessionContext context_;
  std::string peer_;
  CommandSender commands_;
  std::atomic<bool> close_requested_{false};

  int fd_;  // until the stream takes it over
  tcp protocol_;
  net::io_context ioc_{1};
  std::optional<ssl::context> tls_context_;
  std::unique_ptr<WsStream> ws_;
  Phase phase_ = Phase::Handshake;

  // Handshake state.
  std::function<void()> slot_free_;
  // Clock ticks of the start of the current wait for the peer; kNotWaiting
  // outside such a wait.
  static constexpr util::Clock::Duration::rep kNotWaiting = 0;
  std::atomic<util::Clock::Duration::rep> silent_since_{kNotWaiting};
  std::atomic<bool> served_{false};
  bool cut_for_newcomer_ = false;
  std::chrono::milliseconds handshake_limit_;
  beast::flat_buffer request_buffer_;
  std::optional<http::request_parser<http::empty_body>> request_parser_;
  std::optional<http::response<http::string_body>> refusal_response_;
  std::string refusal_;
  std::string first_bytes_;
  std::optional<net::steady_timer> handshake_deadline_;
  util::Clock::TimePoint handshake_started_{};
  util::Clock::TimePoint last_received_at_{};
  std::size_t last_received_ = 0;
  bool handshake_ended_ = false;
  std::string handshake_timed_out_;  // which limit ended it
  beast::error_code handshake_error_;
  bool handshake_done_ = false;

  // Registration.
  std::uint64_t id_ = 0;
  util::Receiver<OutgoingMessage> outbox_;
  std::shared_ptr<ClientFlow> flow_;
  std::shared_ptr<LoopWake> wake_;

  // Read state: a message is read in chunks, so that an unfinished one is
  // timed (on the clock) and its bytes count against the shared budget.
  beast::flat_buffer read_buffer_;
  bool read_done_ = false;
  beast::error_code read_error_;
  std::string read_failure_;  // a limit of ours, reported like a read error
  std::optional<util::Clock::TimePoint> message_started_;
  std::size_t budget_held_ = 0;

  // Write state.
  std::size_t taken_since_poll_ = 0;
  std::string staged_;            // encoded frames of taken events, not yet written
  std::size_t staged_bytes_ = 0;  // their payload bytes, as counted in queued_bytes
  std::string sending_;           // the frames of the write in progress
  std::string last_frames_;       // the frames written before the close frame
  bool writing_ = false;
  bool write_failed_ = false;
  beast::error_code write_error_;
};

}  // namespace tavo::server
