/*
 * Runs one thread that polls a wake-up eventfd together with the listening and connected sockets
 * of the served pipes. Callers queue an add or remove and write to the eventfd; each round of the
 * loop clears the eventfd, carries out the queue, summarises overdue Warns and then waits for
 * events. A request is received, decoded, matched to an answer and sent back within one round. The
 * pipe list, the clients and the buffer are touched by the loop alone and need no lock; the queue,
 * the eventfd and the stop flag are what the threads share.
 */
#include "device_lock/pipe_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device_lock/lock_names.h"
#include "device_lock/os_error.h"
#include "device_lock/pipe_protocol.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/log_limiter.h"

namespace tavo::device_lock {

namespace {

using protocol::BridgeError;

// A pipe with this many clients stops accepting; further connections wait in the listen backlog
// until a client leaves.
constexpr std::size_t kMaxClientsPerPipe = 8;
constexpr int kListenBacklog = 8;
constexpr auto kPollFailurePause = std::chrono::milliseconds(10);

BridgeError system_error(int error) { return BridgeError::SystemIoError(errno_text(error)); }

// Each kind has its own limit, so a flood of empty messages does not hide a refused client.
constexpr std::string_view kEmptyKind = "empty";
constexpr std::string_view kRefusedKind = "refused";
constexpr std::string_view kDroppedKind = "dropped";

// One connection to a pipe.
struct PipeClient {
  // Owned by hand: erasing this record does not close the socket, so whoever erases it must.
  int fd = -1;
  unsigned empty_in_a_row = 0;  // empty requests since the last answered one
};

// One served pipe: its listening socket and the clients connected to it.
struct ServedPipe {
  std::string name;
  int listener = -1;
  std::vector<PipeClient> clients;
};

// Leaves no clients and a listener of -1, so a second call closes nothing.
void close_pipe(ServedPipe& pipe) {
  for (const auto& client : pipe.clients) ::close(client.fd);
  pipe.clients.clear();
  if (pipe.listener >= 0) ::close(pipe.listener);
  pipe.listener = -1;
}

// A listening socket on the abstract name of `pipe`.
std::expected<int, BridgeError> create_listener(const std::string& pipe) {
  // The copy into sun_path below has no length check and relies on socket_name to refuse names
  // that do not fit.
  auto name = socket_name(pipe);
  if (!name) return std::unexpected(name.error());
  // SOCK_SEQPACKET keeps message borders, so one recv yields one request. A non-blocking listener
  // keeps accept4 from stalling the thread when a peer has already gone.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Byte 0 of sun_path stays NUL, which marks an abstract name.
  std::memcpy(address.sun_path + 1, name->data(), name->size());
  // Every counted byte is part of an abstract name, so the length must be exact: a 60-byte name
  // gives 2 + 1 + 60 = 63. With the full structure size, the trailing zeros would belong to the
  // name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name->size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error(error));
  }
  return fd;
}

// Compares the peer's user with the effective user of this process; credentials that cannot be
// read count as a refusal.
bool peer_of_this_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid() || peer.uid == 0;
}

}  // namespace

struct PipeServer::Impl {
  Impl(int event, util::Sender<PipeRequest> tx) : wake_event(event), requests(std::move(tx)) {}
  ~Impl() {
    // The Impl owns the eventfd. ~PipeServer joins the thread before this runs, so the loop does
    // not poll a closed descriptor.
    if (wake_event >= 0) ::close(wake_event);
  }

  int wake_event;
  util::Sender<PipeRequest> requests;
  // The loop holds a reference to this flag, so the Impl must outlive the thread.
  std::atomic<bool> stopping{false};
  std::thread thread;
};

namespace {

class ServerLoop {
 public:
  ServerLoop(int wake_event, util::Receiver<PipeRequest> requests, std::atomic<bool>& stopping,
             PipeServerSeams seams)
      : wake_event_(wake_event),
        requests_(std::move(requests)),
        stopping_(stopping),
        clock_(seams.clock ? *seams.clock : util::steady_clock()),
        peer_allowed_(seams.peer_allowed ? std::move(seams.peer_allowed) : peer_of_this_user) {}
  ~ServerLoop() {
    for (auto& pipe : pipes_) close_pipe(pipe);
    for (const auto& held : warnings_.drain()) log_held(held);
  }

  void run() {
    while (!stopping_.load()) {
      // Adds and removes happen here alone, before the poll list is built, so pipe indexes stay
      // valid for the rest of the round.
      take_requests();
      summarise_if_due();
      wait_and_serve();
    }
  }

 private:
  void take_requests() {
    std::uint64_t count = 0;
    // The eventfd is cleared before the queue is emptied. A request queued in between writes to it
    // again and ends the next poll at once; in the reverse order its wake-up could be wiped while
    // it still sat in the queue.
    while (::read(wake_event_, &count, sizeof(count)) > 0) {
    }
    for (;;) {
      auto request = requests_.try_recv();
      if (!request) break;
      if (request->add)
        add(request->path);
      else
        remove(request->path);
    }
  }

  void add(const std::string& path) {
    std::string name = pipe_name(path);
    for (const auto& pipe : pipes_) {
      // Names are compared, not paths, so two paths with the same key share a pipe. Adds are not
      // counted: one remove ends the service after several adds.
      if (pipe.name == name) {
        TAVO_ERROR("Pipe already exists: {}", path);
        return;
      }
    }
    auto listener = create_listener(name);
    // The caller already has its answer, so a failure here can only be logged.
    if (!listener) {
      TAVO_ERROR("Failed to create pipe: {}", listener.error().to_string());
      return;
    }
    TAVO_DEBUG("Pipe created successfully: {}", path);
    if (::listen(*listener, kListenBacklog) != 0) {
      TAVO_ERROR("Failed to connect to new client: {}", path);
      ::close(*listener);
      return;
    }
    pipes_.insert(pipes_.begin(), ServedPipe{std::move(name), *listener, {}});
  }

  void remove(const std::string& path) {
    const std::string name = pipe_name(path);
    for (auto it = pipes_.begin(); it != pipes_.end(); ++it) {
      if (it->name == name) {
        // Also ends the connections of its clients, which see the socket close.
        close_pipe(*it);
        pipes_.erase(it);
        return;
      }
    }
    TAVO_DEBUG("Failed to find pipe to remove: {}", path);
  }

  // What each polled descriptor is: the wake-up event, a pipe's listener, or
  // one of its clients.
  struct Slot {
    std::size_t pipe;
    // The descriptor and not an index, as the client list can change while events are handled.
    int client;  // -1 for the listener
  };

  void wait_and_serve() {
    // Entry 0 of both lists is the wake-up event, which keeps their indexes equal. The loop over
    // events starts at 1, since the next take_requests handles the wake-up.
    std::vector<pollfd> fds{{wake_event_, POLLIN, 0}};
    std::vector<Slot> slots{{0, -1}};
    for (std::size_t p = 0; p < pipes_.size(); ++p) {
      // A full pipe's listener is left out, as a waiting connection would make every poll return
      // at once with nothing done.
      if (pipes_[p].clients.size() < kMaxClientsPerPipe) {
        fds.push_back({pipes_[p].listener, POLLIN, 0});
        slots.push_back({p, -1});
      }
      for (const auto& client : pipes_[p].clients) {
        fds.push_back({client.fd, POLLIN, 0});
        slots.push_back({p, client.fd});
      }
    }
    // With Warns held back, wake up once their window is over to summarise them.
    const int timeout_ms =
        summary_due_ ? static_cast<int>(std::chrono::milliseconds(kPipeWarnWindow).count()) : -1;
    // The timeout is a whole window of 10000 ms, or -1 for no limit. When it runs out no entry has
    // events, and the next round writes the summary.
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) return;
      TAVO_ERROR("Error waiting for multiple objects: {}", system_error(errno).to_string());
      // Keeps a lasting poll failure from spinning the thread. It sleeps on the real clock even
      // when a test has replaced clock_.
      util::steady_clock().sleep(kPollFailurePause);
      return;
    }
    // Clients are closed after the loop, so accept4 cannot reuse one of their descriptor numbers
    // while events of this round are still open.
    std::vector<std::pair<std::size_t, int>> to_close;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      ServedPipe& pipe = pipes_[slots[i].pipe];
      TAVO_DEBUG("Handling event for pipe: {}", pipe.name);
      if (slots[i].client < 0) {
        accept_client(pipe);
      } else if (auto* client = find_client(pipe, slots[i].client);
                 client && !serve_client(pipe, *client, fds[i].revents)) {
        to_close.emplace_back(slots[i].pipe, slots[i].client);
      }
    }
    for (auto [p, fd] : to_close) {
      std::erase_if(pipes_[p].clients, [fd](const PipeClient& c) { return c.fd == fd; });
      ::close(fd);
    }
  }

  // Searched anew for each event, because accept_client may grow the vector and move its elements.
  static PipeClient* find_client(ServedPipe& pipe, int fd) {
    for (auto& client : pipe.clients)
      if (client.fd == fd) return &client;
    return nullptr;
  }

  static void log_held(const log::RepeatLimiter::Held& held) {
    // With differing texts, the last one held back stands as the example for the count.
    if (held.identical)
      TAVO_WARN("{} ... repeated {} times", held.last, held.count);
    else
      TAVO_WARN("{} ... and {} similar entries", held.last, held.count);
  }

  // Writes the Warn `text` unless the limit of its kind holds it back.
  void warn_limited(std::string_view kind, const std::string& text) {
    std::optional<log::RepeatLimiter::Held> ended;
    const bool write = warnings_.admit(kind, text, clock_.now(), ended);
    // The count of the finished window goes out before the new Warn, which keeps the log in order.
    if (ended) log_held(*ended);
    if (write) {
      TAVO_WARN("{}", text);
    } else if (!summary_due_) {
      // Set by the first Warn held back and not moved by later ones, so a steady flood cannot put
      // the summary off. The kinds share this one deadline.
      summary_due_ = clock_.now() + kPipeWarnWindow;
    }
  }

  // Once the window of held-back Warns is over, summarises them even when no
  // further Warn of their kind comes.
  void summarise_if_due() {
    if (!summary_due_ || clock_.now() < *summary_due_) return;
    summary_due_.reset();
    for (const auto& held : warnings_.drain()) log_held(held);
  }

  void accept_client(ServedPipe& pipe) {
    // Takes one connection per round; if more are waiting, the listener is still readable at the
    // next poll.
    const int client = ::accept4(pipe.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;
    // Checked before the client joins the list, so nothing a refused peer sent is read.
    if (!peer_allowed_(client)) {
      warn_limited(kRefusedKind, "Refused a client of another user on pipe: " + pipe.name);
      ::close(client);
      return;
    }
    pipe.clients.push_back(PipeClient{client, 0});
  }

  // Reads one request and answers it; false when the connection is over.
  bool serve_client(const ServedPipe& pipe, PipeClient& client, short revents) {
    if (!(revents & POLLIN)) return false;  // hang-up or error without data
    // A longer message is cut and its rest discarded: 10000 bytes arrive as 8192, and the next
    // recv starts with the next message.
    const ssize_t received = ::recv(client.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    // With these errors the connection is still usable, so the client stays.
    if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (received == 0) return false;
    const std::string request =
        decode_request(std::span(buffer_.data(), static_cast<std::size_t>(received)));
    const auto answer = answer_for(request);
    if (!answer) {
      warn_limited(kEmptyKind, "Previous message is empty, not writing response.");
      // The 15th empty request in a row still keeps the connection, the 16th closes it.
      if (++client.empty_in_a_row < kMaxEmptyRequestsInARow) return true;
      warn_limited(kDroppedKind,
                   "Closed a client that sent only empty messages on pipe: " + pipe.name);
      return false;
    }
    client.empty_in_a_row = 0;
    TAVO_DEBUG("Writing {} in response to {} on pipe: {}", *answer, request, pipe.name);
    const auto bytes = encode_utf16le(*answer);
    // Never waits for a slow reader: a full queue makes send fail and the client is dropped.
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that could end the
    // process.
    return ::send(client.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  int wake_event_;
  util::Receiver<PipeRequest> requests_;
  std::atomic<bool>& stopping_;
  // A reference, so a clock passed in the seams must outlive the server.
  util::Clock& clock_;
  std::function<bool(int)> peer_allowed_;
  log::RepeatLimiter warnings_{kPipeWarnWindow, kPipeWarnBurst};
  std::optional<util::Clock::TimePoint> summary_due_;
  std::vector<ServedPipe> pipes_;
  std::array<std::uint8_t, kPipeBufferSize> buffer_{};
};

}  // namespace

PipeServer::PipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<PipeServer>, BridgeError> PipeServer::start(PipeServerSeams seams) {
  const int event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event < 0) {
    TAVO_ERROR("Failed to create reset event: {}", errno_text(errno));
    return std::unexpected(BridgeError::UnknownOrOther("Reset event not initialized"));
  }
  TAVO_INFO("Reset event created successfully.");
  auto [tx, rx] = util::make_channel<PipeRequest>();
  auto impl = std::make_unique<Impl>(event, std::move(tx));
  try {
    // The flag's address stays valid because moving the unique_ptr does not move the Impl.
    impl->thread =
        std::thread([loop = std::make_shared<ServerLoop>(event, std::move(rx), impl->stopping,
                                                         std::move(seams))]() mutable {
          // An exception leaving a thread function would terminate the process.
          try {
            loop->run();
          } catch (const std::exception& e) {
            TAVO_ERROR("Device pipe thread failed: {}", e.what());
          }
          // Closes the pipes on this thread, after a caught exception too, so they are gone once
          // join returns.
          loop.reset();
        });
  } catch (const std::system_error&) {
    // Leaving here destroys the Impl, which closes the eventfd.
    return std::unexpected(BridgeError::UnknownOrOther("Device pipe thread not initialized"));
  }
  return std::unique_ptr<PipeServer>(new PipeServer(std::move(impl)));
}

PipeServer::~PipeServer() {
  // The flag is set before the wake-up; a loop woken first could see it unset and wait again.
  impl_->stopping.store(true);
  const std::uint64_t one = 1;
  // The result can be ignored: a write refused because the counter is full means the event is
  // already readable.
  [[maybe_unused]] auto written = ::write(impl_->wake_event, &one, sizeof(one));
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<void, BridgeError> PipeServer::send_request(std::string_view path, bool add) {
  if (!impl_->requests.send(PipeRequest{std::string(path), add}))
    return std::unexpected(BridgeError::UnknownOrOther(std::string(protocol::kClosedChannelText)));
  const std::uint64_t one = 1;
  // An error here does not take the request back; it stays queued and a later wake-up can still
  // carry it out.
  if (::write(impl_->wake_event, &one, sizeof(one)) != sizeof(one))
    return std::unexpected(system_error(errno));
  return {};
}

std::expected<void, BridgeError> send_pipe_request(std::string_view path, bool add) {
  static std::once_flag once;
  static PipeServer* server = nullptr;
  // A failed start is kept and returned to every later caller, since call_once does not run again
  // after a normal return.
  static std::optional<BridgeError> failure;
  std::call_once(once, [] {
    auto started = PipeServer::start();
    if (started)
      server = started->release();  // serves for the life of the process
    else
      failure = started.error();
  });
  if (!server) return std::unexpected(*failure);
  return server->send_request(path, add);
}

std::expected<void, BridgeError> add_pipe(std::string_view path) {
  return send_pipe_request(path, true);
}

void remove_pipe(std::string_view path) {
  // Logs whether the request was queued; the sockets are closed later on the server thread.
  if (auto removed = send_pipe_request(path, false); removed)
    TAVO_INFO("Pipe removed successfully: {}", path);
  else
    TAVO_ERROR("Failed to remove pipe: {}", removed.error().to_string());
}

}  // namespace tavo::device_lock
