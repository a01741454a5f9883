// The listener and the accept loop of the server; each client is served by a
// ClientSession on a thread of its own.
#include "server/websocket_server.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <list>
#include <string>
#include <thread>

#include "server/client_session.h"
#include "util/log.h"

namespace tavo::server {
namespace {

std::string peer_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

struct Worker {
  std::thread thread;
  std::shared_ptr<ClientSession> session;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

app::HandlerErrorKind tray_error_kind(const std::vector<BindErrorKind>& errors) {
  if (std::find(errors.begin(), errors.end(), BindErrorKind::HostNotFound) != errors.end())
    return app::HandlerErrorKind::DNSLookup;
  if (!errors.empty() && std::all_of(errors.begin(), errors.end(), [](BindErrorKind e) {
        return e == BindErrorKind::AddressInUse;
      }))
    return app::HandlerErrorKind::PortsInUse;
  return app::HandlerErrorKind::Other;
}

struct WebSocketServer::Impl {
  Impl(ServerSettings s, ServerState& st, tls::CertificateSources& t, util::Clock& c)
      : settings(std::move(s)), state(st), tls(t), clock(c) {}

  ServerSettings settings;
  ServerState& state;
  tls::CertificateSources& tls;
  util::Clock& clock;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> pending_handshakes{0};
  std::list<Worker> workers;

  void prune_workers() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  ReadBudget unfinished_messages{settings.max_unfinished_message_bytes};

  SessionContext session_context() {
    return SessionContext{settings, state, tls, clock, unfinished_messages};
  }
  void accept_loop(const CommandSender& commands);
};

void WebSocketServer::Impl::accept_loop(const CommandSender& commands) {
  while (!stopping.load()) {
    tcp::socket socket(ioc);
    beast::error_code accept_error;
    bool accepted = false;
    acceptor.async_accept(socket, [&](beast::error_code ec) {
      accept_error = ec;
      accepted = true;
    });
    ioc.restart();
    while (!accepted && !stopping.load()) ioc.run_one();
    if (!accepted) {
      beast::error_code ignored;
      acceptor.cancel(ignored);
      ioc.restart();
      ioc.run();
      break;
    }
    prune_workers();
    if (accept_error) {
      if (stopping.load()) break;
      TAVO_WARN("Failed to obtain websocket: {}", accept_error.message());
      // Out of descriptors or similar: do not spin.
      clock.sleep(std::chrono::milliseconds(10));
      continue;
    }

    beast::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) {
      TAVO_ERROR("Failed to get the socket address, with error: {}", ec.message());
      continue;
    }
    const std::string peer = peer_text(endpoint);
    TAVO_INFO("Received CONNECT event, from addr: {}", peer);
    socket.set_option(tcp::no_delay(true), ec);
    if (ec)
      TAVO_WARN("Failed to set the 'NODELAY' flag for stream: {}", ec.message());
    else
      TAVO_DEBUG("Set stream 'NODELAY' property");

    if (pending_handshakes.load() >= settings.max_pending_handshakes) {
      TAVO_WARN("From incoming connection: {}, handshake error: {} handshakes already running",
                peer, settings.max_pending_handshakes);
      continue;
    }
    const tcp protocol = endpoint.protocol();
    const int fd = socket.release(ec);
    if (ec) {
      TAVO_WARN("From incoming connection: {}, tls server connection error: {}", peer,
                ec.message());
      continue;
    }
    ++pending_handshakes;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto session = std::make_shared<ClientSession>(session_context(), fd, protocol, peer, commands);
    try {
      workers.push_back(Worker{std::thread([this, session, done] {
                                 session->run([this] { --pending_handshakes; });
                                 *done = true;
                               }),
                               session, done});
    } catch (const std::exception& e) {
      // Without threads nothing more can be served: stop accepting.
      --pending_handshakes;
      TAVO_ERROR("Failed to start a client thread: {}", e.what());
      return;
    }
  }
}

WebSocketServer::WebSocketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketServer::~WebSocketServer() {
  stop();
  for (auto& worker : impl_->workers) worker.session->request_close();
  for (auto& worker : impl_->workers)
    if (worker.thread.joinable()) worker.thread.join();
}

std::expected<std::unique_ptr<WebSocketServer>, app::HandlerErrorKind> WebSocketServer::bind(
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
  impl_->accept_loop(commands);
  for (auto& worker : impl_->workers) worker.session->request_close();
  for (auto& worker : impl_->workers) worker.thread.join();
  impl_->workers.clear();
  pump_thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

void WebSocketServer::stop() {
  impl_->stopping = true;
  net::post(impl_->ioc, [] {});  // wakes the accept loop
}

}  // namespace tavo::server
