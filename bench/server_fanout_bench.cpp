// Fan-out of the bridge's secure WebSocket server, side by side with a minimal
// broadcast server on Node `ws` (bench/fanout/node_server.mjs), both over TLS 1.3
// on 127.0.0.1 and read by the same load clients of this program.
//
// For each client count it measures, per server:
//   - burst: `--burst-events` events of `--size` bytes sent as fast as the
//     slowest client keeps up (at most `--window` bytes ahead of it); events
//     per second of one client's stream and messages per second in total;
//   - rate: `--rate-events` events at `--rate` events per second; the 50th and
//     99th percentile delay from the moment an event is put on the server's
//     event queue (Node: handed to `ws`) to its arrival at a client.
// Each event carries its sequence number and the CLOCK_MONOTONIC time at which
// it was queued; both processes read the same clock.
//
// With `--repeat N` each client count is measured in N rounds, both servers in
// turn in each, and the throughput ratio is given for every round with its
// median and lowest value.
//
// Usage: server_fanout_bench [--clients 1,10,100] [--node-script FILE | --no-node]
//          [--node node] [--size 1024] [--burst-events 20000] [--rate 1000]
//          [--rate-events 3000] [--window 4194304] [--repeat 1]
// Normally started by bench/fanout/run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/temp_dir.h"
#include "bridge/test_pki.h"
#include "server/event_pump.h"
#include "server/websocket_server.h"
#include "util/log.h"
#include "util/precise_sleep.h"

// Puts the same load on two servers behind one interface, one inside this process and one in a
// child process, and prints what the clients saw. main gives both the same certificate files and
// calls measure for each client count and round, the servers taking turns. measure connects a
// fresh group of clients, warms the server up, then runs a burst and a steady phase; both begin by
// resetting the clients' counters and end once the slowest client has counted every event. The
// send time travels inside the event's text: the producer writes it, and the client's reader
// thread subtracts it from the arrival time. The clients' counters also steer the in-process
// producer, which holds its burst back for the slowest one.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace tavo;

// Must match the start of the event's JSON text byte for byte, because sent_at looks for it. If it
// differed, messages would still be counted, but no delay would be recorded and the percentiles
// would come out as NAN.
constexpr std::string_view kPrefix = R"({"Ok":{"type":"TavoVersion","version":")";
constexpr std::string_view kSuffix = R"("}})";
// Limits a whole in-process burst, the wait for a phase's events to arrive, and the wait for the
// child's answer to a command, each counted on its own.
constexpr auto kPhaseLimit = 60s;
// Linux keeps at most 15 characters of a thread name; a longer one makes pthread_setname_np fail,
// and server_cpu_ns would then count the clients' threads as the server's.
constexpr const char* kClientThreadName = "fanout-client";

// CPU time of the threads of process `pid` (from /proc, in ns), leaving out the
// load clients' threads and, for this process, the calling thread (the producer).
std::int64_t server_cpu_ns(pid_t pid) {
  const bool self = pid == ::getpid();
  const pid_t caller = static_cast<pid_t>(::gettid());
  std::int64_t total = 0;
  // With an error code the directory iterator does not throw when the process is gone: the loop
  // has nothing to visit and the total stays 0.
  std::error_code ec;
  const std::filesystem::path tasks = fmt::format("/proc/{}/task", pid);
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string tid = task.path().filename().string();
    // The in-process producer runs on the thread that calls measure, so leaving out the caller
    // removes the cost of building and queuing the events.
    if (self && tid == std::to_string(caller)) continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kClientThreadName) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    std::int64_t run_ns = 0;
    // The first number in schedstat is the thread's time on a CPU in nanoseconds. A thread that
    // ended after the directory was listed gives no number and adds nothing, so only differences
    // over a span with the same threads are meaningful.
    if (schedstat >> run_ns) total += run_ns;
  }
  return total;
}

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// "<seq>:<t_ns>:xxx..." so that the event's JSON text is `size` bytes long.
std::string event_version(std::uint64_t seq, std::size_t size) {
  // The clock is read here, just before the event is queued, so waiting in the queue is part of
  // the delay.
  std::string text = fmt::format("{}:{}:", seq, monotonic_ns());
  const std::size_t used = kPrefix.size() + text.size() + kSuffix.size();
  // The JSON around the text takes 39 + 3 = 42 bytes. For a size of 1024, sequence number 0 and a
  // 15-digit time, the text starts with 18 bytes and gets 964 bytes of padding. When the numbers
  // alone fill the size, nothing is cut and the event comes out longer.
  if (size > used) text.append(size - used, 'x');
  return text;
}

// Passes the server's log on to stderr up to level Warn and drops the levels after it, which keeps
// stdout for the result table.
class StderrSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    if (record.level <= log::Level::Warn)
      std::fprintf(stderr, "[server] %s %s\n", std::string(log::level_name(record.level)).c_str(),
                   record.message.c_str());
  }
};

struct Options {
  std::vector<int> clients = {1, 10, 100};
  std::string node = "node";
  std::string node_script;
  std::size_t size = 1024;
  std::uint64_t burst_events = 20000;
  std::uint64_t rate_events = 3000;
  std::uint64_t rate = 1000;
  // In bytes: 4 << 20 is 4,194,304, which is 4,096 events of the default size.
  std::size_t window = std::size_t{4} << 20;
  int repeat = 1;  // rounds per client count, each measuring both servers in turn
};

// ---------------------------------------------------------------- load clients

// One TLS WebSocket client on a thread of its own: plain OpenSSL on a blocking
// socket and a minimal frame reader, so that the clients cost the machine as
// little as possible next to the servers they measure.
class LoadClient {
 public:
  explicit LoadClient(SSL_CTX* ctx) : ctx_(ctx) {}
  ~LoadClient() {
    // The reader thread must have ended before the SSL object it uses is freed. SSL_set_fd does
    // not hand over the socket, so it is closed separately. After a failed connect there is no
    // thread, and either handle may be missing.
    stop();
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  LoadClient(const LoadClient&) = delete;
  LoadClient& operator=(const LoadClient&) = delete;

  // Connects and shakes hands (TLS, then WebSocket), each step within `limit`;
  // then starts reading.
  bool connect(std::uint16_t port, std::chrono::milliseconds limit) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before connecting: on Linux the send timeout also limits the connect call, and both
    // timeouts bound every read and write of the handshakes.
    set_timeout(limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) {
      std::fprintf(stderr, "client: TLS handshake failed\n");
      return false;
    }
    const std::string_view request =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return false;
    std::string head;
    // The answer may arrive in pieces, so reading goes on until the blank line. The limits on
    // reads and bytes end the loop for a peer that keeps sending without one.
    for (int reads = 0; head.find("\r\n\r\n") == std::string::npos; ++reads) {
      char chunk[4096];
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0 || reads > 64 || head.size() > 65536) return false;
      head.append(chunk, static_cast<std::size_t>(n));
    }
    if (!head.starts_with("HTTP/1.1 101")) {
      std::fprintf(stderr, "client: upgrade refused: %s\n", head.substr(0, 40).c_str());
      return false;
    }
    // The server may send frames right behind its answer, and one read can return both. What
    // follows the blank line is kept as the first input of take_frames; dropping it would lose
    // messages or cut a frame in the middle.
    pending_ = head.substr(head.find("\r\n\r\n") + 4);
    set_timeout(100ms);  // so that the reader sees `stop`
    // From here on the reader thread alone uses ssl_ and pending_, neither of which has a lock.
    // Other threads see only the atomics and what mutex_ guards.
    reader_ = std::thread([this] { read_loop(); });
    return true;
  }

  // Ends reading: sends a close frame, waits a little for the answer, shuts TLS down.
  void stop() {
    if (!reader_.joinable()) return;
    // Only raises the flag; the reader thread itself sends the close frame, since an SSL object
    // must not be used by two threads at once. The reader sees the flag after the current read, at
    // most about 100 ms later on a silent connection.
    stopping_ = true;
    reader_.join();
  }

  // Forgets what was received and makes room for `expected` delays; call only
  // while nothing is being sent.
  void reset(std::size_t expected) {
    // Counting starts at zero for each phase, so an event of the previous phase that arrived after
    // this would be taken for one of the next. Reserving up front keeps the vector from growing
    // while delays are measured.
    std::lock_guard lock(mutex_);
    delays_ns_.clear();
    delays_ns_.reserve(expected);
    received_ = 0;
    last_ns_ = 0;
  }
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  bool failed() const { return failed_.load(); }
  std::int64_t last_ns() const {
    std::lock_guard lock(mutex_);
    return last_ns_;
  }
  std::vector<std::int64_t> delays() const {
    std::lock_guard lock(mutex_);
    return delays_ns_;
  }

 private:
  void set_timeout(std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  enum class Read { Data, Idle, Closed };
  // Sorts one read into three outcomes. Idle means the 100 ms socket timeout passed without data,
  // which gives the caller a chance to look at its stop flag or deadline; any other failure, a
  // closed connection included, is Closed.
  Read read_some(std::vector<char>& chunk) {
    const int n = SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()));
    if (n > 0) {
      pending_.append(chunk.data(), static_cast<std::size_t>(n));
      return Read::Data;
    }
    const int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_READ ||
        (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
      return Read::Idle;
    return Read::Closed;
  }

  // Takes the complete frames off `pending_`; false once a close frame came.
  bool take_frames(std::int64_t now) {
    std::size_t pos = 0;
    bool open = true;
    std::uint64_t messages = 0;
    taken_delays_.clear();
    // Two bytes are the shortest frame header. A frame that is not complete yet ends the loop and
    // stays in pending_ until the next read brings the rest.
    while (pending_.size() - pos >= 2) {
      const auto* p = reinterpret_cast<const unsigned char*>(pending_.data() + pos);
      const std::size_t avail = pending_.size() - pos;
      std::size_t header = 2;
      // The low seven bits give the length up to 125; 126 and 127 say that 2 or 8 bytes of length
      // follow, high byte first. A payload of 1,024 bytes comes as 126, 4, 0: (4 << 8) | 0 = 1024,
      // with a header of 4 bytes.
      std::uint64_t length = p[1] & 0x7f;
      if (length == 126) {
        header = 4;
        if (avail < header) break;
        length = (std::uint64_t{p[2]} << 8) | p[3];
      } else if (length == 127) {
        header = 10;
        if (avail < header) break;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
      }
      if (p[1] & 0x80) header += 4;  // servers do not mask; skip a key if one came
      // The length can be any 64-bit number the peer sent. Subtracting the header from what is
      // available, after checking that it fits, cannot overflow, whereas header + length could.
      if (avail < header || avail - header < length) break;
      const int opcode = p[0] & 0x0f;
      if (opcode == 8) open = false;
      // Text and binary frames count as messages, with or without a send time. A continuation
      // frame has opcode 0, so a message split over several frames is counted once, at its first.
      if (opcode == 1 || opcode == 2) {
        ++messages;
        if (const auto sent = sent_at(std::string_view(pending_.data() + pos + header, length)))
          taken_delays_.push_back(now - *sent);
      }
      pos += header + length;
    }
    // Removed once after the loop instead of frame by frame, so that only the unfinished rest is
    // moved.
    pending_.erase(0, pos);
    if (messages > 0) record(messages, now);
    return open;
  }

  void read_loop() {
    pthread_setname_np(pthread_self(), kClientThreadName);
    std::vector<char> chunk(64 * 1024);
    // Handles frames that came in together with the answer to the upgrade. Without this first call
    // they would wait in pending_ until the next data arrived.
    bool open = take_frames(monotonic_ns());
    while (open && !stopping_.load()) {
      const Read r = read_some(chunk);
      if (r == Read::Closed) {
        failed_ = true;
        return;
      }
      // One clock reading serves all frames completed by this read, so they share an arrival time.
      if (r == Read::Data) open = take_frames(monotonic_ns());
    }
    if (!open) {
      failed_ = true;  // the server closed first
      return;
    }
    // A masked close frame with code 1000, then the server's close frame.
    const unsigned char close_frame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8};
    SSL_write(ssl_, close_frame, sizeof close_frame);
    // Events may still be on their way when the close frame goes out; they are read and discarded
    // as usual until the server's close frame arrives, the connection ends or two seconds pass.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (open && std::chrono::steady_clock::now() < deadline) {
      const Read r = read_some(chunk);
      if (r == Read::Closed) break;
      if (r == Read::Data) open = take_frames(monotonic_ns());
    }
    SSL_shutdown(ssl_);
  }

  // The queuing time an event carries, if it is one of ours.
  static std::optional<std::int64_t> sent_at(std::string_view text) {
    std::int64_t sent = 0;
    if (text.starts_with(kPrefix)) {
      // Skips the sequence number up to the first colon and reads the digits behind it:
      // "7:123456:xxx" gives 123456. A version text without a colon, or without a positive number
      // after it, gives no time, so the message counts without a delay.
      const std::string_view rest = text.substr(kPrefix.size());
      const auto colon = rest.find(':');
      if (colon != std::string_view::npos)
        std::from_chars(rest.data() + colon + 1, rest.data() + rest.size(), sent);
    }
    if (sent <= 0) return std::nullopt;
    return sent;
  }

  // Records the messages of one read at once, so that the measuring costs
  // the clients' cores little next to the servers'.
  void record(std::uint64_t messages, std::int64_t now) {
    std::lock_guard lock(mutex_);
    delays_ns_.insert(delays_ns_.end(), taken_delays_.begin(), taken_delays_.end());
    last_ns_ = now;
    // Raised last and under the lock. A thread that sees the new count and then calls delays() or
    // last_ns() has to take the same lock, so it finds the delays and the arrival time of these
    // messages already stored.
    received_.fetch_add(messages, std::memory_order_relaxed);
  }

  SSL_CTX* ctx_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  // Decrypted bytes not yet cut into frames; at most the start of one unfinished frame remains
  // between reads.
  std::string pending_;
  std::vector<std::int64_t> taken_delays_;  // of the frames of one read
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::int64_t> delays_ns_;
  std::int64_t last_ns_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> failed_{false};
};

// Opens the connections one after another over a shared TLS context and gives the group's view of
// them: the slowest count, the latest arrival, all delays together.
class ClientGroup {
 public:
  ClientGroup(const std::string& ca_pem, int count) : ctx_(SSL_CTX_new(TLS_client_method())) {
    if (!ctx_) throw std::runtime_error("SSL_CTX_new failed");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    // The handshake succeeds only if the server's chain leads to a certificate in this context's
    // store, and the CA added below is the one put there.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // Whole records (and several at once) per read system call.
    SSL_CTX_set_read_ahead(ctx_, 1);
    SSL_CTX_set_default_read_buffer_len(ctx_, 64 * 1024);
    BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!ca) throw std::runtime_error("bad CA");
    // The store takes a reference of its own, so the local one is released right after.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    X509_free(ca);
    for (int i = 0; i < count; ++i) clients_.emplace_back(ctx_);
  }
  ~ClientGroup() {
    // Destroying the clients joins their reader threads and frees their SSL objects before the
    // group gives up the context.
    clients_.clear();
    SSL_CTX_free(ctx_);
  }
  ClientGroup(const ClientGroup&) = delete;
  ClientGroup& operator=(const ClientGroup&) = delete;

  bool connect(std::uint16_t port) {
    for (auto& c : clients_)
      if (!c.connect(port, 10s)) return false;
    return true;
  }
  void reset(std::size_t expected) {
    for (auto& c : clients_) c.reset(expected);
  }
  std::uint64_t min_received() const {
    // The starting value is what an empty group would return; parse_options refuses client counts
    // below 1, so the minimum always comes from a client here.
    std::uint64_t least = UINT64_MAX;
    for (const auto& c : clients_) least = std::min(least, c.received());
    return least;
  }
  bool any_failed() const {
    return std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return c.failed(); });
  }
  // Waits until every client has `count` messages or the limit passes.
  bool wait_for(std::uint64_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (min_received() < count) {
      // A client that lost its connection can never reach the count, so the wait ends at once
      // instead of running to the limit.
      if (any_failed() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  }
  std::int64_t last_ns() const {
    std::int64_t last = 0;
    for (const auto& c : clients_) last = std::max(last, c.last_ns());
    return last;
  }
  std::vector<std::int64_t> delays() const {
    std::vector<std::int64_t> all;
    for (const auto& c : clients_) {
      auto d = c.delays();
      all.insert(all.end(), d.begin(), d.end());
    }
    return all;
  }

 private:
  SSL_CTX* ctx_;
  // A list because LoadClient can be neither copied nor moved, and its thread holds a pointer to
  // it; list elements keep their address as more are added.
  std::list<LoadClient> clients_;
};

// ---------------------------------------------------------------- servers under test

// What the benchmark needs of a server: a port and a way to produce events.
class ServerUnderTest {
 public:
  virtual ~ServerUnderTest() = default;
  virtual std::string name() const = 0;
  virtual std::uint16_t port() const = 0;
  // Waits until the server has registered `count` clients.
  virtual bool wait_clients(std::size_t count) = 0;
  // Sends `count` events, at most `window` bytes ahead of the slowest client.
  virtual bool burst(std::uint64_t count, std::size_t size, std::size_t window,
                     const ClientGroup& clients) = 0;
  // Sends `count` events evenly spaced. As with burst, the caller must still wait for the clients
  // to receive them; a true result does not stand for delivery.
  virtual bool rate(std::uint64_t count, std::size_t size, std::uint64_t per_second) = 0;
  // CPU time used so far by the server's threads, in ns.
  virtual std::int64_t cpu_ns() const = 0;
};

// Runs the bridge's server in this process: one thread serves, and the caller of burst or rate
// produces by putting events on the channel that event_pump reads.
class TavoServer final : public ServerUnderTest {
 public:
  explicit TavoServer(const std::filesystem::path& tls_dir) {
    server::TlsSettings tls;
    tls.tls_dir = tls_dir;
    // No cache folder and a callback that only returns an error: the directory passed in is the
    // one source of certificates set up here.
    tls.cache_folder = [] { return std::optional<std::filesystem::path>(); };
    sources_ = std::make_unique<server::tls::CertificateSources>(
        tls, [](const std::string&) -> std::expected<std::string, std::string> {
          return std::unexpected("offline");
        });
    std::tie(commands_tx_, commands_rx_) = util::make_channel<protocol::Command>();
    std::tie(events_tx_, events_rx_) = util::make_channel<protocol::ClientEvent>();
    server::ServerSettings settings;
    settings.listen_host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which port() reads back from the bound server.
    settings.ports = {0};
    settings.max_pending_handshakes = 256;
    const std::size_t max_queued = settings.max_queued_bytes;
    auto bound = server::WebSocketServer::bind(settings, state_, *sources_, clock_);
    if (!bound) throw std::runtime_error("the bridge's server could not bind");
    server_ = std::move(*bound);
    // The thread outlives this constructor and its local settings, so the queue limit is captured
    // by value.
    serving_ = std::thread([this, max_queued] {
      server_->serve(commands_tx_, [this, max_queued](const std::atomic<bool>& stopping) {
        server::event_pump(events_rx_, state_, clock_, max_queued, &stopping);
      });
    });
  }
  ~TavoServer() override {
    server_->stop();
    // The thread must be joined after stop and before the members go, since destroying a joinable
    // std::thread terminates the program.
    serving_.join();
  }

  std::string name() const override { return "tavo"; }
  std::int64_t cpu_ns() const override { return server_cpu_ns(::getpid()); }
  std::uint16_t port() const override { return server_->port(); }
  bool wait_clients(std::size_t count) override {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for equality, not for "at least": clients of an earlier measurement that are still
    // registered on top of the new ones hold the next one up.
    while (state_.clients.count() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool burst(std::uint64_t count, std::size_t size, std::size_t window,
             const ClientGroup& clients) override {
    // With the defaults 4194304 / 1024 = 4096 events: event 4096 waits until the slowest client
    // has event 0. The lower bound of 1 matters when the window is smaller than an event; with 0
    // the wait below would hold even for the first event and last until the deadline.
    const std::uint64_t window_events = std::max<std::uint64_t>(1, window / size);
    const auto deadline = std::chrono::steady_clock::now() + kPhaseLimit;
    for (std::uint64_t seq = 0; seq < count; ++seq) {
      // Compares the sequence number with the clients' counters, which must therefore have been
      // reset just before the burst. The inner min keeps the unsigned difference from wrapping
      // when a client has counted more messages than were sent here.
      while (seq - std::min(seq, clients.min_received()) >= window_events) {
        if (clients.any_failed() || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50us);
      }
      send(seq, size);
    }
    return true;
  }
  bool rate(std::uint64_t count, std::size_t size, std::uint64_t per_second) override {
    const std::int64_t start = monotonic_ns();
    const std::int64_t period = 1'000'000'000 / static_cast<std::int64_t>(per_second);
    for (std::uint64_t seq = 0; seq < count; ++seq) {
      // Each event has a fixed due time counted from the start, so sleeping too long does not
      // shift the later ones. At 1,000 per second event 5 is due at 5 ms; if it is already 7 ms,
      // the wait is negative and events go out at once until the schedule is met again.
      const std::int64_t wait = start + static_cast<std::int64_t>(seq) * period - monotonic_ns();
      if (wait > 0) util::precise_sleep(std::chrono::nanoseconds(wait));
      send(seq, size);
    }
    return true;
  }

 private:
  void send(std::uint64_t seq, std::size_t size) {
    (void)events_tx_.send(
        protocol::ClientEvent::ok(protocol::OkEvent::TavoVersion{event_version(seq, size)}));
  }

  // Members are destroyed in reverse order, so the state, clock and certificate sources given to
  // bind outlive server_.
  server::ServerState state_;
  util::SteadyClock clock_;
  std::unique_ptr<server::tls::CertificateSources> sources_;
  util::Sender<protocol::Command> commands_tx_;
  util::Receiver<protocol::Command> commands_rx_;
  server::EventSender events_tx_;
  server::EventReceiver events_rx_;
  std::unique_ptr<server::WebSocketServer> server_;
  std::thread serving_;
};

// The Node reference server as a child process, driven through its stdin.
class NodeServer final : public ServerUnderTest {
 public:
  NodeServer(const Options& options, const std::filesystem::path& cert,
             const std::filesystem::path& key) {
    int in[2];
    int out[2];
    // With O_CLOEXEC the child gets only the two copies made by dup2 as its stdin and stdout. If
    // it also inherited the parent's write end, closing to_node_ would never give it an end of
    // input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {options.node, options.node_script, cert.string(),
                                     key.string()};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the child has
    // been started.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc =
        ::posix_spawnp(&pid_, options.node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_node_ = in[1];
    from_node_ = out[0];
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
      pid_ = 0;
      throw std::runtime_error(fmt::format("cannot start {}: {}", options.node, strerror(rc)));
    }
    const auto line = read_line(10s);
    if (!line || !line->starts_with("PORT "))
      throw std::runtime_error("the Node server did not report its port");
    // The number starts after the five characters of "PORT ", so "PORT 41234" gives 41234.
    port_ = static_cast<std::uint16_t>(std::atoi(line->c_str() + 5));
  }
  ~NodeServer() override {
    // Closing the pipe ends the child's input. It then has 200 steps of 10 ms, about two seconds,
    // to exit before it is killed; both ways reap it, so no zombie is left.
    if (to_node_ >= 0) ::close(to_node_);
    if (from_node_ >= 0) ::close(from_node_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  std::string name() const override { return "node-ws"; }
  std::int64_t cpu_ns() const override { return server_cpu_ns(pid_); }
  std::uint16_t port() const override { return port_; }
  // The child is not asked for its count; by now every client has already received its 101 answer.
  bool wait_clients(std::size_t) override { return true; }
  bool burst(std::uint64_t count, std::size_t size, std::size_t window,
             const ClientGroup&) override {
    return command(fmt::format("burst {} {} {}\n", count, size, window));
  }
  bool rate(std::uint64_t count, std::size_t size, std::uint64_t per_second) override {
    return command(fmt::format("rate {} {} {}\n", count, size, per_second));
  }

 private:
  // One command at a time: writes a line and waits for the child's answer, so the call lasts as
  // long as the child takes to reply. As main ignores SIGPIPE, writing to a child that has exited
  // fails here instead of ending this program.
  bool command(const std::string& line) {
    if (::write(to_node_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return false;
    const auto answer = read_line(kPhaseLimit);
    return answer && answer->starts_with("DONE");
  }

  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Looks in the buffer before polling, because one read may have brought several lines; what
      // follows the newline is kept for the next call.
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_node_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the time left is worked out
      // again and ends the loop once less than a millisecond remains.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(from_node_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = 0;
  int to_node_ = -1;
  int from_node_ = -1;
  std::uint16_t port_ = 0;
  std::string pending_;
};

// ---------------------------------------------------------------- measurement

struct Result {
  std::string server;
  int clients = 0;
  bool ok = true;
  double burst_events_per_s = 0;
  double burst_p50_ms = 0;
  double burst_p99_ms = 0;
  double burst_cpu_us_per_msg = 0;  // the server's CPU time per delivered message
  double rate_p50_ms = 0;
  double rate_p99_ms = 0;
  double rate_max_ms = 0;
};

double percentile_ms(std::vector<std::int64_t>& values, double p) {
  if (values.empty()) return NAN;
  // Nearest rank: the smallest value that at least a share p of all values does not exceed. With
  // 10 values, p = 0.5 gives rank 5 and index 4, p = 0.99 gives rank 10 and index 9, and p = 1.0
  // gives the maximum. nth_element reorders the caller's vector but keeps its values, so further
  // percentiles can be taken from it.
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  const std::size_t index = std::min(values.size() - 1, rank == 0 ? 0 : rank - 1);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return static_cast<double>(values[index]) / 1e6;
}

Result measure(ServerUnderTest& server, int count, const Options& options,
               const std::string& ca_pem) {
  Result r{server.name(), count};
  ClientGroup clients(ca_pem, count);
  if (!clients.connect(server.port()) || !server.wait_clients(static_cast<std::size_t>(count))) {
    r.ok = false;
    return r;
  }
  const auto phase_wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPhaseLimit);

  // Warm-up: connections, TLS buffers, the servers' allocators, and Node's
  // compiler, which makes its burst path faster only after a few thousand
  // events (without this a first measurement gave Node half its later rate).
  const std::uint64_t warm = std::min<std::uint64_t>(500, options.rate_events);
  // New clients start at zero, so no reset is needed before this first phase. From here on r.ok
  // carries a failure along: the later `r.ok &&` conditions skip the remaining phases.
  r.ok = server.rate(warm, options.size, options.rate) && clients.wait_for(warm, phase_wait);
  const std::uint64_t warm_burst = std::min<std::uint64_t>(10000, options.burst_events);
  // Without the reset the 500 events of the steady warm-up would count towards the burst, and the
  // wait would end 500 events early.
  clients.reset(warm_burst);
  r.ok = r.ok && server.burst(warm_burst, options.size, options.window, clients) &&
         clients.wait_for(warm_burst, phase_wait);

  clients.reset(options.burst_events);
  // Read before the start time, so that walking through /proc is not part of the measured burst.
  const std::int64_t cpu_before = server.cpu_ns();
  const std::int64_t start = monotonic_ns();
  r.ok = r.ok && server.burst(options.burst_events, options.size, options.window, clients);
  const std::int64_t produced = monotonic_ns();
  r.ok = r.ok && clients.wait_for(options.burst_events, phase_wait);
  if (std::getenv("FANOUT_VERBOSE"))
    std::fprintf(stderr, "%s, %d client(s): burst produced in %.1f ms, delivered in %.1f ms\n",
                 r.server.c_str(), count, static_cast<double>(produced - start) / 1e6,
                 static_cast<double>(monotonic_ns() - start) / 1e6);
  const std::int64_t cpu_after = server.cpu_ns();
  if (r.ok) {
    // Counted per delivered message, not per event: 20,000 events to 10 clients are 200,000
    // messages, so 0.4 s of CPU time makes 2 us each.
    r.burst_cpu_us_per_msg =
        static_cast<double>(cpu_after - cpu_before) / 1e3 /
        static_cast<double>(options.burst_events * static_cast<std::uint64_t>(count));
    // Ends at the last arrival at any client, not when the polling wait_for noticed it: 20,000
    // events over 100 ms are 200,000 per second.
    r.burst_events_per_s = static_cast<double>(options.burst_events) * 1e9 /
                           static_cast<double>(clients.last_ns() - start);
    auto delays = clients.delays();
    r.burst_p50_ms = percentile_ms(delays, 0.50);
    r.burst_p99_ms = percentile_ms(delays, 0.99);
  }

  std::this_thread::sleep_for(200ms);
  clients.reset(options.rate_events);
  r.ok = r.ok && server.rate(options.rate_events, options.size, options.rate) &&
         clients.wait_for(options.rate_events, phase_wait);
  if (r.ok) {
    auto delays = clients.delays();
    r.rate_p50_ms = percentile_ms(delays, 0.50);
    r.rate_p99_ms = percentile_ms(delays, 0.99);
    r.rate_max_ms = percentile_ms(delays, 1.0);
  }
  return r;
}

std::vector<int> parse_list(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    // atoi stops at the comma, and strchr finds it to move on. An empty entry or one that is no
    // number becomes 0, which parse_options refuses; a trailing comma adds nothing.
    out.push_back(std::atoi(p));
    p = std::strchr(p, ',');
    if (!p) break;
    ++p;
  }
  return out;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  bool no_node = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-node") {
      no_node = true;
      continue;
    }
    // Every option other than --no-node takes the next argument as its value, so one at the very
    // end is an error.
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "--clients")
      o.clients = parse_list(value);
    else if (arg == "--node")
      o.node = value;
    else if (arg == "--node-script")
      o.node_script = value;
    else if (arg == "--size")
      o.size = std::strtoull(value, nullptr, 10);
    else if (arg == "--burst-events")
      o.burst_events = std::strtoull(value, nullptr, 10);
    else if (arg == "--rate-events")
      o.rate_events = std::strtoull(value, nullptr, 10);
    else if (arg == "--rate")
      o.rate = std::strtoull(value, nullptr, 10);
    else if (arg == "--window")
      o.window = std::strtoull(value, nullptr, 10);
    else if (arg == "--repeat")
      o.repeat = std::atoi(value);
    else
      return std::nullopt;
  }
  // Applied after the loop, so --no-node wins whichever side of --node-script it stands on.
  if (no_node) o.node_script.clear();
  // A size of at least 64 leaves room for the 42 bytes of JSON around the text. A rate between 1
  // and 1,000,000 avoids a division by zero and keeps the period between events at 1,000 ns or
  // more. Text that is no number reads as 0 and fails the lower bounds.
  const bool sane =
      o.size >= 64 && o.size <= (std::size_t{1} << 20) && o.burst_events > 0 &&
      o.burst_events <= 10'000'000 && o.rate_events > 0 && o.rate_events <= 1'000'000 &&
      o.rate > 0 && o.rate <= 1'000'000 && o.repeat >= 1 && o.repeat <= 100 && !o.clients.empty() &&
      std::all_of(o.clients.begin(), o.clients.end(), [](int c) { return c > 0 && c <= 1000; });
  if (!sane) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--clients 1,10,100] [--node-script FILE | --no-node] [--node node]\n"
                 "          [--size 1024] [--burst-events 20000] [--rate 1000]\n"
                 "          [--rate-events 3000] [--window 4194304] [--repeat 1]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  log::set_sink(std::make_shared<StderrSink>());

  const auto& pki = testing::shared_pki();
  // Declared outside the try block, so the directory with the certificate files outlives both
  // servers.
  testing::TempDir dir;
  const auto tls_dir = dir.path() / "tls";
  pki.provision(tls_dir, pki.valid_chain());
  const std::string ca_pem = pki.ca_pem();

  std::vector<Result> results;
  try {
    TavoServer tavo(tls_dir);
    std::unique_ptr<NodeServer> node;
    if (!options->node_script.empty())
      node = std::make_unique<NodeServer>(*options, tls_dir / "chain.pem", tls_dir / "key.pem");
    for (const int count : options->clients) {
      for (int round = 0; round < options->repeat; ++round) {
        std::fprintf(stderr, "measuring %d client(s)...\n", count);
        // The order matters: the ratios below pair each bridge result with the Node result
        // directly after it.
        results.push_back(measure(tavo, count, *options, ca_pem));
        if (node) results.push_back(measure(*node, count, *options, ca_pem));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }

  std::printf(
      "\nFan-out over TLS 1.3 on 127.0.0.1, %zu-byte events; burst: %llu events, at most %zu "
      "bytes ahead of the slowest client; rate: %llu events at %llu/s\n\n",
      options->size, static_cast<unsigned long long>(options->burst_events), options->window,
      static_cast<unsigned long long>(options->rate_events),
      static_cast<unsigned long long>(options->rate));
  std::printf("%-8s %7s | %-55s | %s\n", "", "", "burst", "steady rate");
  std::printf("%-8s %7s | %10s %11s %10s %9s %9s | %9s %9s %9s\n", "server", "clients", "ev/s",
              "msg/s", "cpu us/msg", "p50 ms", "p99 ms", "p50 ms", "p99 ms", "max ms");
  for (const auto& r : results) {
    if (!r.ok) {
      std::printf("%-8s %7d | failed (timeout, lost connection or short delivery)\n",
                  r.server.c_str(), r.clients);
      continue;
    }
    std::printf("%-8s %7d | %10.0f %11.0f %10.2f %9.2f %9.2f | %9.2f %9.2f %9.2f\n",
                r.server.c_str(), r.clients, r.burst_events_per_s, r.burst_events_per_s * r.clients,
                r.burst_cpu_us_per_msg, r.burst_p50_ms, r.burst_p99_ms, r.rate_p50_ms,
                r.rate_p99_ms, r.rate_max_ms);
  }
  std::printf(
      "\nev/s: events per second of one client's stream; msg/s: summed over the clients;\n"
      "cpu us/msg: CPU time of the server's threads per delivered message (the bridge's\n"
      "without the producer, Node's with it); delays run from queuing to arrival. Burst\n"
      "delays are not comparable between the servers: the bridge's producer counts the\n"
      "window up to the clients, Node's only its own send buffers.\n");
  // Each round's ratio, in order of client counts.
  std::vector<std::pair<int, std::vector<double>>> ratios;
  // Neighbours are compared, and the server names pick the right pairs: for bridge, Node, bridge,
  // Node only i = 0 and i = 2 match. Writing i + 1 < size() also covers an empty list, where
  // size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < results.size(); ++i) {
    const auto& a = results[i];
    const auto& b = results[i + 1];
    if (a.server != "tavo" || b.server != "node-ws" || a.clients != b.clients || !a.ok || !b.ok)
      continue;
    // A new group starts when the client count changes, so the rounds of one count collect in one
    // entry.
    if (ratios.empty() || ratios.back().first != a.clients) ratios.push_back({a.clients, {}});
    ratios.back().second.push_back(a.burst_events_per_s / b.burst_events_per_s);
  }
  for (auto& [clients, values] : ratios) {
    std::printf("tavo / node-ws at %d client(s): ", clients);
    for (std::size_t i = 0; i < values.size(); ++i)
      std::printf("%s%.2fx", i == 0 ? "" : ", ", values[i]);
    std::printf(" the throughput");
    if (values.size() > 1) {
      std::vector<double> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      // For an even number of rounds this is the upper of the two middle values: of four sorted
      // ratios, the third.
      std::printf(" (median %.2fx, lowest %.2fx)", sorted[sorted.size() / 2], sorted.front());
    }
    std::printf("\n");
  }
  std::printf(
      "goal: >= 3x node-ws at 10 clients; p99 at %llu/s under 2 ms (a queued event wakes its "
      "client)\n",
      static_cast<unsigned long long>(options->rate));
  return 0;
}
