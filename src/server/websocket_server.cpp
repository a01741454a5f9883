// The only translation unit of the server that includes Beast and Asio.
#include "server/websocket_server.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "server/serial_write_stream.h"
#include "server/ws_frame.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::server {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
using WsStream = websocket::stream<SerialWriteStream<TlsStream>>;

constexpr std::size_t kMessageMax = std::size_t{64} << 20;
// The client loop writes its staged frames once they reach this size, even
// while more events wait, so that a long burst streams out as it is staged.
constexpr std::size_t kStagedWriteAt = std::size_t{64} << 10;

std::string peer_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string frame_text(websocket::frame_type kind, beast::string_view payload) {
  std::string out = kind == websocket::frame_type::ping ? "Ping(" : "Pong(";
  std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  util::append_debug(out, bytes);
  out += ')';
  return out;
}

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Runs the TLS handshake, reads the upgrade request, checks its Origin and
// accepts the WebSocket, all within `timeout`. Runs `ioc` on the calling thread.
std::expected<void, std::string> handshake(WsStream& ws, net::io_context& ioc,
                                           const std::vector<std::string>& allowed_origins,
                                           std::chrono::milliseconds timeout,
                                           const std::atomic<bool>& stopping) {
  bool finished = false;
  beast::error_code failure;
  std::string refusal;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  http::response<http::string_body> forbidden;

  ws.next_layer().next_layer().async_handshake(ssl::stream_base::server, [&](beast::error_code ec) {
    if (ec) {
      failure = ec;
      return;
    }
    http::async_read(ws.next_layer(), buffer, parser, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        failure = ec;
        return;
      }
      const auto& request = parser.get();
      std::optional<std::string> origin;
      if (auto it = request.find(http::field::origin); it != request.end())
        origin = std::string(it->value());
      if (!origin_allowed(allowed_origins, origin)) {
        refusal = fmt::format("origin {:?} is not allowed", *origin);
        forbidden = http::response<http::string_body>(http::status::forbidden, request.version());
        forbidden.set(http::field::server, "tavo_core");
        forbidden.set(http::field::connection, "close");
        forbidden.body() = "Origin not allowed\n";
        forbidden.prepare_payload();
        http::async_write(ws.next_layer(), forbidden,
                          [&](beast::error_code, std::size_t) { finished = true; });
        return;
      }
      ws.async_accept(request, [&](beast::error_code ec) {
        failure = ec;
        finished = true;
      });
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto now = std::chrono::steady_clock::now();
       !ioc.stopped() && !stopping.load() && now < deadline;
       now = std::chrono::steady_clock::now()) {
    ioc.run_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                              std::chrono::milliseconds(100)));
  }
  const bool timed_out = !finished && !failure;
  if (timed_out || !refusal.empty() || failure) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    ioc.restart();
    ioc.run();  // lets the aborted operations finish while their state is alive
  }
  if (!refusal.empty()) return std::unexpected(refusal);
  if (timed_out) return std::unexpected(fmt::format("no handshake within {} ms", timeout.count()));
  if (failure) return std::unexpected(failure.message());
  return {};
}

struct ClientContext {
  std::uint64_t id = 0;
  std::string peer_addr;
  CommandSender commands;
  util::Receiver<OutgoingMessage> outbox;
  std::shared_ptr<ClientFlow> flow;
};

// The client loop: passes that each take at most one queued event and read at
// most one message without waiting, and sleep only when neither happened.
// Taken events are staged as encoded frames and written together, in one
// write to the TLS stream, when a pass finds nothing to do or the staged bytes
// reach kStagedWriteAt. Returns false when it never started (the socket could
// not be made non-blocking).
bool client_loop(WsStream& ws, net::io_context& ioc, ClientContext& client, ServerState& state,
                 util::Clock& clock, const std::atomic<bool>& stopping) {
  beast::error_code nb;
  beast::get_lowest_layer(ws).non_blocking(true, nb);
  if (nb) {
    TAVO_ERROR("failed to set NON_BLOCKING on socket, error: {}", nb.message());
    return false;
  }
  state.stats.add_sample_bytes(0, clock.now());

  ws.binary(true);
  ws.control_callback([](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close)
      TAVO_INFO("Received close message");
    else
      TAVO_WARN("Received unknown message (content: {})", frame_text(kind, payload));
  });

  std::string staged;            // encoded frames of taken events, not yet written
  std::size_t staged_bytes = 0;  // their payload bytes, as counted in queued_bytes
  std::string sending;           // the frames of the write in progress
  bool writing = false;
  bool write_failed = false;
  beast::error_code write_error;
  bool read_done = false;
  beast::error_code read_error;
  beast::flat_buffer read_buffer;

  auto start_read = [&] {
    ws.async_read(read_buffer, [&](beast::error_code ec, std::size_t) {
      read_done = true;
      read_error = ec;
    });
  };
  auto poll = [&] {
    ioc.restart();
    ioc.poll();
  };
  // Writes the staged frames through the stream layer, which orders them with
  // the WebSocket stream's own control frames.
  auto write_staged = [&] {
    if (!ws.is_open()) {
      // A close frame was received and is being answered: nothing may follow it.
      client.flow->queued_bytes -= staged_bytes;
      staged.clear();
      staged_bytes = 0;
      return;
    }
    sending.swap(staged);
    staged.clear();
    const std::size_t size = staged_bytes;
    staged_bytes = 0;
    writing = true;
    auto written = [&, size](beast::error_code ec, std::size_t) {
      writing = false;
      client.flow->queued_bytes -= size;
      // Keeps the buffer for the next write unless one huge event grew it.
      if (sending.capacity() > 4 * kStagedWriteAt) std::string().swap(sending);
      if (ec) {
        write_failed = true;
        write_error = ec;
      }
    };
    ws.next_layer().async_write_some(net::buffer(sending), std::move(written));
  };
  start_read();

  for (;;) {
    poll();
    if (stopping.load() || client.flow->dropped.load()) break;

    bool took = false;
    if (!write_failed) {
      if (!writing && staged.size() >= kStagedWriteAt) write_staged();
      if (staged.size() < kStagedWriteAt) {
        auto next = client.outbox.try_recv();
        if (!next && next.error() == util::TryRecvError::Closed) {
          TAVO_ERROR("Event-queue disconnected");
          break;
        }
        if (next) {
          const OutgoingMessage message = std::move(*next);
          took = true;
          if (message) {
            append_binary_frame(staged, *message);
            staged_bytes += message->size();
          } else {
            append_binary_frame(staged, {});
          }
        }
      }
    }
    if (write_failed) {
      TAVO_WARN("Recieved: {}, disconnecting ...", write_error.message());
      break;
    }

    if (read_done) {
      read_done = false;
      if (read_error == websocket::error::closed) break;
      if (read_error) {
        TAVO_ERROR("Read message failed: {}", read_error.message());
        break;
      }
      const auto data = read_buffer.cdata();
      const std::string_view payload(static_cast<const char*>(data.data()), data.size());
      const auto delivery =
          deliver_message(payload, !ws.got_text(), client.commands, state.stats, clock);
      read_buffer.consume(read_buffer.size());
      if (delivery == Delivery::EndLoop) break;
      start_read();
      continue;
    }
    if (took) continue;

    // Nothing to take and nothing read: the flush.
    if (!writing && !staged.empty()) {
      write_staged();
      poll();
      if (write_failed) continue;  // reported at the top of the next pass
    }
    const auto pause = idle_pause(state.stats.last_sample_at(), clock.now());
    if (writing) {
      // Something is still to send but the socket is full: wait for it to
      // drain (or for a message from the client), at most one idle pause.
      ioc.restart();
      ioc.run_one_for(pause);
      continue;
    }
    clock.sleep(pause);
  }

  beast::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
  ioc.restart();
  ioc.run();  // the aborted read and write finish while their state is alive
  return true;
}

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

  void connection_thread(int fd, tcp protocol, std::string peer, CommandSender commands,
                         std::shared_ptr<std::atomic<bool>> done);
  void accept_loop(const CommandSender& commands);
};

void WebSocketServer::Impl::connection_thread(int fd, tcp protocol, std::string peer,
                                              CommandSender commands,
                                              std::shared_ptr<std::atomic<bool>> done) {
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = true; }
  } mark_done{*done};
  bool handshaking = true;
  auto end_handshake = [&] {
    if (handshaking) --pending_handshakes;
    handshaking = false;
  };
  try {
    net::io_context ctx{1};
    tcp::socket socket(ctx);
    beast::error_code adopt_error;
    socket.assign(protocol, fd, adopt_error);
    if (adopt_error) {
      ::close(fd);
      end_handshake();
      TAVO_WARN("From incoming connection: {}, tls server connection error: {}", peer,
                adopt_error.message());
      return;
    }

    auto config = tls.server_config();
    if (!config) {
      end_handshake();
      TAVO_WARN("Failed to build TLS config: {}", config.error());
      return;
    }
    ssl::context ssl_context(config->release());
    std::unique_ptr<WsStream> ws;
    try {
      ws = std::make_unique<WsStream>(std::move(socket), ssl_context);
    } catch (const std::exception& e) {
      end_handshake();
      TAVO_WARN("From incoming connection: {}, tls server connection error: {}", peer, e.what());
      return;
    }
    ws->read_message_max(kMessageMax);
    ws->auto_fragment(false);
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "tavo_core"); }));

    auto shaken =
        handshake(*ws, ctx, settings.allowed_origins, settings.handshake_timeout, stopping);
    end_handshake();
    if (!shaken) {
      TAVO_WARN("From incoming connection: {}, handshake error: {}", peer, shaken.error());
      return;
    }

    auto [outbox_tx, outbox_rx] = util::make_channel<OutgoingMessage>();
    ClientContext client{state.clients.next_id(), peer, std::move(commands), std::move(outbox_rx),
                         std::make_shared<ClientFlow>()};
    state.clients.add(ClientEntry{client.id, peer, std::move(outbox_tx), client.flow});

    TAVO_INFO("Websocket established, with addr: {}", peer);
    if (client_loop(*ws, ctx, client, state, clock, stopping))
      finish_client(state.clients, client.id, client.peer_addr, client.commands);
  } catch (const std::exception& e) {
    end_handshake();
    TAVO_ERROR("Client thread for {} failed: {}", peer, e.what());
  }
}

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
    try {
      workers.push_back(Worker{
          std::thread(&Impl::connection_thread, this, fd, protocol, peer, commands, done), done});
    } catch (const std::exception& e) {
      // Without threads nothing more can be served: stop accepting.
      ::close(fd);
      --pending_handshakes;
      TAVO_ERROR("Failed to start a client thread: {}", e.what());
      return;
    }
  }
}

WebSocketServer::WebSocketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketServer::~WebSocketServer() {
  stop();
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
