// The listener and the accept loop of the server; each client is served by a
// ClientSession on a thread of its own.
#include "server/websocket_server.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <iterator>
#include <list>
#include <string>
#include <thread>

#include "server/client_hello_gate.h"
#include "server/client_places.h"
#include "server/client_session.h"
#include "server/handshake_failure_log.h"
#include "server/handshake_spread.h"
#include "util/log.h"
#include "util/log_limiter.h"
#include "util/memory_release.h"

namespace tavo::server {
// The accept side's own types; a named namespace, as the server's Impl holds them.
namespace accepting {

std::string peer_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

struct Worker {
  std::uint64_t number = 0;  // unique among the server's sessions
  std::thread thread;
  std::shared_ptr<ClientSession> session;
  std::shared_ptr<std::atomic<bool>> done;
  // Asked to cut its stalled handshake short for a newcomer; its place is
  // free once its thread has ended.
  bool making_room = false;
};

// A connection accepted but not yet handed to its session: it waits for the
// peer's whole ClientHello, then for a handshake slot.
struct WaitingConnection {
  WaitingConnection(tcp::socket s, const tcp::endpoint& endpoint, util::Clock::TimePoint now)
      : socket(std::move(s)),
        protocol(endpoint.protocol()),
        peer(peer_text(endpoint)),
        accepted_at(now) {}

  tcp::socket socket;  // non-blocking
  tcp protocol;
  std::string peer;
  util::Clock::TimePoint accepted_at;
  std::string hello;  // the peer's bytes read so far, handed to the session
  // May take a slot: the ClientHello is all there, or the peer sent something
  // else (its handshake then fails at once).
  bool ready = false;
  // Why the connection ended before its ClientHello was all there.
  beast::error_code ended;
  bool gone = false;  // left the waiting list; its pending handlers do nothing
};

// Reads what the socket holds of the first record, without waiting.
void take_bytes(WaitingConnection& connection) {
  while (!connection.ready) {
    const std::size_t missing = client_hello_missing(connection.hello);
    if (missing == 0) {
      connection.ready = true;
      break;
    }
    const std::size_t had = connection.hello.size();
    connection.hello.resize(had + missing);
    beast::error_code ec;
    const std::size_t n =
        connection.socket.read_some(net::buffer(connection.hello.data() + had, missing), ec);
    connection.hello.resize(had + n);
    if (ec == net::error::would_block || ec == net::error::try_again) break;
    if (ec) {
      // Reported as the TLS handshake reports it.
      connection.ended = ec == net::error::eof ? net::ssl::error::stream_truncated : ec;
      break;
    }
  }
}

}  // namespace accepting
using namespace accepting;

shared::HandlerErrorKind tray_error_kind(const std::vector<BindErrorKind>& errors) {
  if (std::find(errors.begin(), errors.end(), BindErrorKind::HostNotFound) != errors.end())
    return shared::HandlerErrorKind::DNSLookup;
  if (!errors.empty() && std::all_of(errors.begin(), errors.end(), [](BindErrorKind e) {
        return e == BindErrorKind::AddressInUse;
      }))
    return shared::HandlerErrorKind::PortsInUse;
  return shared::HandlerErrorKind::Other;
}

struct WebSocketServer::Impl {
  Impl(ServerSettings s, ServerState& st, tls::CertificateSources& t, util::Clock& c)
      : settings(std::move(s)), state(st), tls(t), clock(c) {}

  ServerSettings settings;
  ServerState& state;
  tls::CertificateSources& tls;
  util::Clock& clock;
  ReadBudget unfinished_messages{settings.max_unfinished_message_bytes};
  HandshakeFailureLog handshake_failures{clock};
  std::atomic<bool> stopping{false};
  CommandSender commands;

  // Everything below is used on the server thread only, by the handlers of `ioc`.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  // Looks at the waiting connections' time limits while some lack their ClientHello.
  net::steady_timer sweep_timer{ioc};
  bool sweep_armed = false;
  // Looks again for a client place for a ready connection.
  net::steady_timer place_timer{ioc};
  bool place_look_armed = false;
  bool accepting = false;  // an accept (or its retry) is outstanding
  bool accept_failed = false;
  // Accepted connections before their handshake, in the order of their accepts.
  std::list<std::shared_ptr<WaitingConnection>> waiting;
  // Sessions whose handshake holds a slot: it has not yet waited for its peer.
  std::size_t handshaking = 0;
  // Every session, served or in its handshake, until its thread has ended:
  // each holds a client place.
  std::list<Worker> workers;
  std::uint64_t sessions_started = 0;
  // The most sessions since the allocator's free memory was last released.
  std::size_t workers_peak = 0;
  // Refused connections and failed accepts come in floods: the log keeps a
  // few of each per window and counts the rest.
  log::RepeatLimiter refusals{kClientLogWindow, kClientLogBurst};

  SessionContext session_context() {
    return SessionContext{settings, state, tls, clock, unfinished_messages, handshake_failures};
  }
  void arm_accept();
  void log_limited(std::string_view kind, std::string text);
  // Whether the first ready connection has a client place (choose_places):
  // the sessions are below the cap (Room); or a handshake holds a place and
  // may still give it up or fail (Wait); or every place is a served
  // client's (Full). With `make_room`, handshakes whose peers have stalled
  // are asked to give their places up, as many as the ready connections
  // lack, and a later look is set up while they wait.
  using Place = PlaceChoice::Verdict;
  Place place_for_newcomer(bool make_room);
  // A session asked to make room kept its place (its peer answered, or its
  // handshake succeeded first).
  void room_declined(std::uint64_t worker_number);
  void arm_place_look(util::Clock::Duration after);
  void refuse(tcp::socket& socket, const std::string& peer);
  void on_accept(beast::error_code ec, tcp::socket socket);
  void watch(const std::shared_ptr<WaitingConnection>& connection);
  void drop_waiting(const std::shared_ptr<WaitingConnection>& connection);
  // Drops a connection that ended (or failed) before its ClientHello was there.
  void drop_ended(const std::shared_ptr<WaitingConnection>& connection);
  void evict_oldest_unready();
  void arm_sweep();
  void sweep();
  void start_handshakes();
  void start_session(WaitingConnection& connection);
  void prune_workers();
  void shut_down();
};

void WebSocketServer::Impl::arm_accept() {
  if (accepting || accept_failed || stopping.load() ||
      waiting.size() > settings.max_waiting_connections)
    return;
  accepting = true;
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    accepting = false;
    on_accept(ec, std::move(socket));
  });
}

void WebSocketServer::Impl::on_accept(beast::error_code ec, tcp::socket socket) {
  if (stopping.load() || ec == net::error::operation_aborted) return;
  prune_workers();
  if (ec) {
    log_limited("accept", fmt::format("Failed to obtain websocket: {}", ec.message()));
    // Out of descriptors or similar: retry without spinning.
    accepting = true;
    accept_retry.expires_after(std::chrono::milliseconds(10));
    accept_retry.async_wait([this](beast::error_code) {
      accepting = false;
      arm_accept();
    });
    return;
  }
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) {
    TAVO_ERROR("Failed to get the socket address, with error: {}", ec.message());
    arm_accept();
    return;
  }
  if (place_for_newcomer(false) == Place::Full) {
    refuse(socket, peer_text(endpoint));
    arm_accept();
    return;
  }
  auto connection = std::make_shared<WaitingConnection>(std::move(socket), endpoint, clock.now());
  TAVO_INFO("Received CONNECT event, from addr: {}", connection->peer);
  connection->socket.set_option(tcp::no_delay(true), ec);
  if (ec)
    TAVO_WARN("Failed to set the 'NODELAY' flag for stream: {}", ec.message());
  else
    TAVO_DEBUG("Set stream 'NODELAY' property");

  connection->socket.non_blocking(true, ec);
  if (ec) connection->ready = true;  // let the handshake fail on it
  waiting.push_back(connection);
  take_bytes(*connection);
  if (connection->ended) {
    drop_ended(connection);
  } else if (connection->ready) {
    start_handshakes();
  } else {
    watch(connection);
    arm_sweep();
  }
  if (waiting.size() > settings.max_waiting_connections) evict_oldest_unready();
  arm_accept();
}

void WebSocketServer::Impl::watch(const std::shared_ptr<WaitingConnection>& connection) {
  connection->socket.async_wait(tcp::socket::wait_read, [this, connection](beast::error_code) {
    if (connection->gone) return;
    take_bytes(*connection);  // a failed wait shows as a failed read
    if (connection->ended)
      drop_ended(connection);
    else if (connection->ready)
      start_handshakes();
    else
      watch(connection);
  });
}

void WebSocketServer::Impl::drop_ended(const std::shared_ptr<WaitingConnection>& connection) {
  handshake_failures.warn(HandshakeFailure::Failed, connection->peer, connection->ended.message());
  drop_waiting(connection);
}

void WebSocketServer::Impl::log_limited(std::string_view kind, std::string text) {
  std::optional<log::RepeatLimiter::Held> ended;
  const bool write = refusals.admit(kind, text, clock.now(), ended);
  if (ended) warn_held(*ended);
  if (write) TAVO_WARN("{}", text);
}

WebSocketServer::Impl::Place WebSocketServer::Impl::place_for_newcomer(bool make_room) {
  prune_workers();
  if (workers.size() < settings.max_sessions) return Place::Room;
  std::vector<PlaceHolder> holders;
  std::vector<Worker*> by_index;
  holders.reserve(workers.size());
  by_index.reserve(workers.size());
  for (auto& worker : workers) {
    const bool served = worker.session->served();
    holders.push_back(PlaceHolder{
        served, served ? std::nullopt : worker.session->peer_silent_since(), worker.making_room});
    by_index.push_back(&worker);
  }
  const auto ready = static_cast<std::size_t>(
      std::count_if(waiting.begin(), waiting.end(), [](const auto& c) { return c->ready; }));
  const auto choice =
      choose_places(holders, settings.max_sessions, std::max<std::size_t>(ready, 1), clock.now());
  if (choice.verdict != Place::Wait || !make_room) return choice.verdict;
  for (const std::size_t index : choice.give_up) {
    Worker& worker = *by_index[index];
    worker.making_room = true;
    worker.session->make_room(kPeerStalledAfter, [this, number = worker.number] {
      net::post(ioc, [this, number] { room_declined(number); });
    });
  }
  // A peer may fall silent at any wait of its handshake, which the server is
  // not told of: looked at again until a place is free.
  arm_place_look(choice.stalled_in.value_or(kPeerStalledAfter));
  return Place::Wait;
}

void WebSocketServer::Impl::room_declined(std::uint64_t worker_number) {
  for (auto& worker : workers)
    if (worker.number == worker_number) worker.making_room = false;
  start_handshakes();
}

void WebSocketServer::Impl::arm_place_look(util::Clock::Duration after) {
  // At most this long, so that a clock other than the steady one is followed.
  constexpr util::Clock::Duration kLongestWait = std::chrono::milliseconds(100);
  if (place_look_armed || stopping.load()) return;
  place_look_armed = true;
  place_timer.expires_after(std::clamp(after, util::Clock::Duration::zero(), kLongestWait));
  place_timer.async_wait([this](beast::error_code ec) {
    place_look_armed = false;
    if (!ec && !stopping.load()) start_handshakes();
  });
}

void WebSocketServer::Impl::refuse(tcp::socket& socket, const std::string& peer) {
  log_limited("refused", fmt::format("From incoming connection: {}, refused: {} clients are "
                                     "connected, the most the bridge serves",
                                     peer, workers.size()));
  beast::error_code ignored;
  socket.close(ignored);
}

void WebSocketServer::Impl::drop_waiting(const std::shared_ptr<WaitingConnection>& connection) {
  connection->gone = true;
  waiting.remove(connection);
  beast::error_code ignored;
  connection->socket.close(ignored);
  arm_accept();
}

// The oldest connection short of its ClientHello goes, whatever its age: its
// peer may open a new one as soon as it is closed, and waiting for an age
// would let such peers fill the kernel's listen queue, where newcomers wait
// for the retry of their connect. The newest is kept (accepting pauses while
// all others have theirs), and a connection counts as short of its
// ClientHello only when its socket holds no more of it: in a burst the
// accepts run ahead of the handlers that notice the bytes.
void WebSocketServer::Impl::evict_oldest_unready() {
  bool found_ready = false;
  for (auto it = waiting.begin(); it != waiting.end() && std::next(it) != waiting.end(); ++it) {
    const auto& connection = *it;
    if (connection->ready) continue;
    take_bytes(*connection);
    if (connection->ready) {
      found_ready = true;
      continue;
    }
    if (connection->ended) {
      drop_ended(std::shared_ptr<WaitingConnection>(connection));
      break;
    }
    handshake_failures.warn(HandshakeFailure::Silent, connection->peer,
                            connection->hello.empty()
                                ? "sent nothing while other connections waited"
                                : "sent no whole ClientHello while other connections waited");
    drop_waiting(std::shared_ptr<WaitingConnection>(connection));
    break;
  }
  if (found_ready) start_handshakes();
}

void WebSocketServer::Impl::arm_sweep() {
  // Swept at least this often, so that a clock other than the steady one
  // (tests move theirs) is followed.
  constexpr auto kSweepEvery = std::chrono::milliseconds(100);
  if (sweep_armed || stopping.load()) return;
  sweep_armed = true;
  sweep_timer.expires_after(kSweepEvery);
  sweep_timer.async_wait([this](beast::error_code ec) {
    sweep_armed = false;
    if (ec || stopping.load()) return;
    sweep();
  });
}

// Closes the connections that have not sent their ClientHello within the
// handshake time-out, makes room when too many wait, and looks again later
// while some still lack theirs. A connection that has its ClientHello waits
// for a slot without a limit: its time-out starts with its handshake.
void WebSocketServer::Impl::sweep() {
  const auto now = clock.now();
  for (auto it = waiting.begin(); it != waiting.end();) {
    const auto connection = *it++;
    if (connection->ready || now - connection->accepted_at < settings.handshake_timeout) continue;
    take_bytes(*connection);
    if (connection->ready) continue;
    if (connection->ended) {
      drop_ended(connection);
      continue;
    }
    handshake_failures.warn(
        HandshakeFailure::TimedOut, connection->peer,
        fmt::format("no handshake within {} ms", settings.handshake_timeout.count()));
    drop_waiting(connection);
  }
  if (waiting.size() > settings.max_waiting_connections) evict_oldest_unready();
  start_handshakes();
  if (std::any_of(waiting.begin(), waiting.end(), [](const auto& c) { return !c->ready; }))
    arm_sweep();
}

void WebSocketServer::Impl::start_handshakes() {
  while (!accept_failed && !stopping.load() && handshaking < settings.max_pending_handshakes) {
    auto it = std::find_if(waiting.begin(), waiting.end(),
                           [](const auto& connection) { return connection->ready; });
    if (it == waiting.end()) break;
    const Place place = place_for_newcomer(true);
    if (place == Place::Wait) break;  // looked at again when a place may be free
    auto connection = *it;
    connection->gone = true;
    waiting.erase(it);
    if (place == Place::Full)
      refuse(connection->socket, connection->peer);
    else
      start_session(*connection);
  }
  arm_accept();
}

void WebSocketServer::Impl::start_session(WaitingConnection& connection) {
  beast::error_code ec;
  const int fd = connection.socket.release(ec);
  if (ec) {
    TAVO_WARN("From incoming connection: {}, tls server connection error: {}", connection.peer,
              ec.message());
    return;
  }
  auto session =
      std::make_shared<ClientSession>(session_context(), fd, connection.protocol, connection.peer,
                                      std::move(connection.hello), commands,
                                      handshake_limit(settings.handshake_timeout, sessions_started++));
  auto done = std::make_shared<std::atomic<bool>>(false);
  ++handshaking;
  try {
    std::thread thread([this, session, done] {
      // The slot is free once the handshake waits for its peer or is over.
      session->run([this] {
        net::post(ioc, [this] {
          --handshaking;
          start_handshakes();
        });
      });
      *done = true;
      net::post(ioc, [this] {
        prune_workers();
        start_handshakes();  // a ready connection may wait for its place
      });
    });
    workers.push_back(Worker{sessions_started, std::move(thread), session, done});
  } catch (const std::exception& e) {
    // Without threads nothing more can be served: accept no more connections.
    --handshaking;
    TAVO_ERROR("Failed to start a client thread: {}", e.what());
    accept_failed = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    while (!waiting.empty()) drop_waiting(std::shared_ptr<WaitingConnection>(waiting.front()));
  }
}

void WebSocketServer::Impl::prune_workers() {
  // Once this many sessions ended since the most there were (a flood of
  // stalled handshakes gone), or the last one did, the allocator gives their
  // memory back.
  constexpr std::size_t kReleaseAfterEnded = 64;
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  workers_peak = std::max(workers_peak, workers.size());
  if (workers_peak - workers.size() >= kReleaseAfterEnded ||
      (workers.empty() && workers_peak > 0)) {
    util::release_free_memory();
    workers_peak = workers.size();
  }
}

void WebSocketServer::Impl::shut_down() {
  beast::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  sweep_timer.cancel();
  place_timer.cancel();
  while (!waiting.empty()) drop_waiting(std::shared_ptr<WaitingConnection>(waiting.front()));
  for (const auto& held : refusals.drain()) warn_held(held);
  ioc.stop();
}

WebSocketServer::WebSocketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketServer::~WebSocketServer() {
  stop();
  for (auto& worker : impl_->workers) worker.session->request_close();
  for (auto& worker : impl_->workers)
    if (worker.thread.joinable()) worker.thread.join();
}

std::expected<std::unique_ptr<WebSocketServer>, shared::HandlerErrorKind> WebSocketServer::bind(
    ServerSettings settings, ServerState& state, tls::CertificateSources& tls, util::Clock& clock) {
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>(std::move(settings), state, tls, clock);
  std::vector<BindErrorKind> errors;
  for (const std::uint16_t port : impl->settings.ports) {
    const std::string addr = fmt::format("{}:{}", impl->settings.listen_host, port);
    beast::error_code ec;
    tcp::resolver resolver(impl->ioc);
    const auto results = resolver.resolve(impl->settings.listen_host, std::to_string(port),
                                          tcp::resolver::numeric_service, ec);
    std::string text;
    BindErrorKind kind = BindErrorKind::NoCode;
    if (ec) {
      kind =
          ec == net::error::host_not_found ? BindErrorKind::HostNotFound : BindErrorKind::OtherOs;
      text = ec.message();
    } else if (results.empty()) {
      text = "the host name has no address";
    } else {
      for (const auto& entry : results) {
        // The bridge serves this machine only.
        if (!entry.endpoint().address().is_loopback()) {
          ec = net::error::address_family_not_supported;
          kind = BindErrorKind::OtherOs;
          text =
              fmt::format("{} is not a loopback address", entry.endpoint().address().to_string());
          continue;
        }
        ec = {};
        impl->acceptor.close(ec);
        ec = {};
        impl->acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) impl->acceptor.bind(entry.endpoint(), ec);
        if (!ec) impl->acceptor.listen(128, ec);
        if (!ec) break;
        kind =
            ec == net::error::address_in_use ? BindErrorKind::AddressInUse : BindErrorKind::OtherOs;
        text = ec.message();
      }
    }
    if (!ec && impl->acceptor.is_open()) {
      TAVO_INFO("Server listening on addr {}", addr);
      return std::unique_ptr<WebSocketServer>(new WebSocketServer(std::move(impl)));
    }
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    TAVO_WARN("Unable to start TCP listener (port = {}): '{}'", port, text);
    errors.push_back(kind);
  }
  TAVO_ERROR("Unable to start TCP listener");
  return std::unexpected(tray_error_kind(errors));
}

std::size_t WebSocketServer::unfinished_message_bytes() const {
  return impl_->unfinished_messages.total();
}

std::uint16_t WebSocketServer::port() const {
  beast::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void WebSocketServer::serve(CommandSender commands, PumpBody pump) {
  std::thread pump_thread([this, pump = std::move(pump)] {
    try {
      pump(impl_->stopping);
    } catch (const std::exception& e) {
      TAVO_ERROR("Event pump failed: {}", e.what());
    }
  });
  impl_->commands = std::move(commands);
  net::post(impl_->ioc, [this] { impl_->arm_accept(); });
  auto work = net::make_work_guard(impl_->ioc);
  impl_->ioc.run();  // until stop
  // The pump queues what is left on the event channel; then every client gets
  // its queued events and a close frame.
  pump_thread.join();
  for (auto& worker : impl_->workers) worker.session->request_close();
  for (auto& worker : impl_->workers) worker.thread.join();
  impl_->workers.clear();
  impl_->handshake_failures.drain();
  impl_->commands = {};
}

void WebSocketServer::stop() {
  impl_->stopping = true;
  net::post(impl_->ioc, [this] { impl_->shut_down(); });
}

}  // namespace tavo::server
