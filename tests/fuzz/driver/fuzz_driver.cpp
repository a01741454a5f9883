// main() of every fuzz target: options, corpus, the mutation loop and the
// fault reports (see fuzz_driver.h).
#include "fuzz_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_mutator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Weak, so a target without an initialiser still links; its address is then null and run() skips
// the call.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

// Present in sanitizer runtimes only.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());
extern "C" __attribute__((weak)) void __sanitizer_print_stack_trace();
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t),
    void (*free_hook)(const volatile void*));

namespace fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// These values hold until an argument or a FUZZ_ variable replaces them. Zero switches off the
// time cap, the per-input time-out and both memory limits.
struct Options {
  std::uint64_t runs = 100000;
  double max_seconds = 0;
  std::uint64_t seed = 1;
  std::size_t max_len = 4096;
  unsigned timeout = 10;
  std::size_t malloc_limit_mb = 2048;
  std::size_t rss_limit_mb = 4096;
  std::string artifact_prefix = "./";
  bool replay = false;
  std::vector<std::string> dicts;
  std::vector<std::string> inputs;
};

// ------------------------------------------------------------ fault reports
// The input being run, kept where a signal handler can write it out.
const std::uint8_t* g_current = nullptr;
// Means something only while g_current is set. A fault between inputs finds g_current null and
// writes an empty file whose hash part is all zeros.
std::size_t g_current_size = 0;
// A fixed array, so that a signal handler can build the path without allocating.
char g_prefix[1024] = "./";
// The first report wins: one fault can reach both on_death and on_signal, and the memory watcher
// runs on its own thread.
std::atomic<bool> g_reported{false};

// Equal inputs give equal names, so repeating a fault overwrites its file instead of adding
// another.
std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  return hash;
}

// Uses write() because stdio may not be called from a signal handler.
void put(const char* text) { (void)!write(STDERR_FILENO, text, std::strlen(text)); }

// Async-signal-safe: writes the current input to <prefix><kind>-<hash> and names it.
void write_current_input(const char* kind) {
  if (g_reported.exchange(true)) return;
  char path[1200];
  std::uint64_t hash = g_current ? fnv1a(g_current, g_current_size) : 0;
  char hex[17];
  // Fills the digits from the last to the first, so small values keep their leading zeros: 0x2F
  // ends in "2f" after fourteen zeros.
  for (int i = 15; i >= 0; --i, hash >>= 4) hex[i] = "0123456789abcdef"[hash & 15];
  hex[16] = 0;
  path[0] = 0;
  // The 40 bytes held back cover the longest kind, "timeout" (7), the dash, 16 hex digits and the
  // closing zero, 25 in all. A longer kind has to fit there too.
  std::strncat(path, g_prefix, sizeof path - 40);
  std::strcat(path, kind);
  std::strcat(path, "-");
  std::strcat(path, hex);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    std::size_t done = 0;
    // write() may accept only part of the bytes, so the loop goes on from where it stopped and
    // gives up on an error.
    while (g_current && done < g_current_size) {
      const ssize_t n = write(fd, g_current + done, g_current_size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
    put("\nfuzz: input written to ");
    put(path);
    put("\n");
  } else {
    put("\nfuzz: could not write the input to ");
    put(path);
    put("\n");
  }
}

void on_death() { write_current_input("crash"); }

void on_signal(int signal_number) {
  write_current_input("crash");
  put(signal_number == SIGABRT ? "fuzz: abort\n" : "fuzz: deadly signal\n");
  if (__sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
  // _exit skips destructors and atexit handlers, which could hang or fault again in a damaged
  // process. The status tells the kinds apart: 77 for a signal, 78 for a time-out, 79 for memory.
  _exit(77);
}

// Without this handler SIGALRM would end the process with no record of the input that hung.
void on_alarm(int) {
  write_current_input("timeout");
  put("fuzz: one input ran longer than the time-out\n");
  if (__sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
  _exit(78);
}

std::size_t g_malloc_limit = 0;
// Set while reporting, so that an allocation made by the report itself does not enter the hook
// again. It is per thread because the hook runs on the allocating thread.
thread_local bool g_in_hook = false;

void on_malloc(const volatile void*, std::size_t size) {
  // Allocations made while no input runs, such as the driver loading its corpus, are not held to
  // the limit.
  if (size <= g_malloc_limit || g_in_hook || !g_current) return;
  g_in_hook = true;
  write_current_input("oom");
  char text[96];
  std::snprintf(text, sizeof text, "fuzz: one allocation of %zu bytes exceeds -malloc_limit_mb\n",
                size);
  put(text);
  if (__sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
  _exit(79);
}

void watch_rss(std::size_t limit_mb) {
  std::thread([limit_mb] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      // ru_maxrss is the peak, in KiB on Linux, and does not fall again, so a short spike between
      // two polls is still noticed at the next one.
      if (static_cast<std::size_t>(usage.ru_maxrss) / 1024 > limit_mb) {
        write_current_input("oom");
        put("fuzz: resident memory exceeds -rss_limit_mb\n");
        _exit(79);
      }
    }
  }).detach();
}

void install_fault_handlers(const Options& options) {
  // Copies at most 1023 bytes. The last byte of the zero-filled array is left alone and ends the
  // string.
  std::strncpy(g_prefix, options.artifact_prefix.c_str(), sizeof g_prefix - 1);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(on_death);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    // Keep a sanitizer's own handler: it reports, then calls on_death.
    struct sigaction old {};
    sigaction(s, nullptr, &old);
    // SIGABRT is taken over in any case, since a failed FUZZ_CHECK ends in abort().
    if (s == SIGABRT || old.sa_handler == SIG_DFL) sigaction(s, &action, nullptr);
  }
  struct sigaction alarm_action {};
  alarm_action.sa_handler = on_alarm;
  sigemptyset(&alarm_action.sa_mask);
  sigaction(SIGALRM, &alarm_action, nullptr);
  if (__sanitizer_install_malloc_and_free_hooks && options.malloc_limit_mb > 0) {
    // Megabytes to bytes: 2048 becomes 2147483648. Set before the hook is installed, as a limit of
    // 0 would make the hook report any non-empty allocation during an input.
    g_malloc_limit = options.malloc_limit_mb << 20;
    __sanitizer_install_malloc_and_free_hooks(on_malloc, nullptr);
  }
  if (options.rss_limit_mb > 0) watch_rss(options.rss_limit_mb);
}

void run_one(const Bytes& input, unsigned timeout) {
  // The target gets a buffer of exactly the input's size, so that a read past
  // its end is a sanitizer report.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() ? input.size() : 1]);
  std::copy(input.begin(), input.end(), copy.get());
  g_current = copy.get();
  g_current_size = input.size();
  // Each input gets the full time-out anew; alarm(0) below cancels it, so the driver's own work
  // between inputs is not timed.
  if (timeout) alarm(timeout);
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  if (timeout) alarm(0);
  // Cleared before the copy is freed at the end of this function, so a later fault does not read
  // released memory.
  g_current = nullptr;
  g_current_size = 0;
}

// ------------------------------------------------------------ options, files
bool option(std::string_view arg, std::string_view name, std::string& value) {
  // Accepts only the full form -name=value. For "-runs=50" the name takes places 1 to 4, the
  // equals sign is at 5 and the value starts at 6; "-runs" alone does not match, while "-runs="
  // matches with an empty value.
  if (arg.size() < name.size() + 2 || arg[0] != '-' || arg.substr(1, name.size()) != name ||
      arg[name.size() + 1] != '=')
    return false;
  value = std::string(arg.substr(name.size() + 2));
  return true;
}

std::uint64_t number(const std::string& text, const char* what) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // strtoull stops at the first character it cannot use, so "10x" leaves end at the x and is
  // refused instead of running as 10.
  if (text.empty() || *end != 0) {
    std::cerr << "fuzz: " << what << " needs a whole number, not \"" << text << "\"\n";
    std::exit(2);
  }
  return value;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string v;
    if (option(arg, "runs", v))
      o.runs = number(v, "-runs");
    else if (option(arg, "max_total_time", v))
      o.max_seconds = std::strtod(v.c_str(), nullptr);
    else if (option(arg, "seed", v))
      o.seed = number(v, "-seed");
    else if (option(arg, "max_len", v))
      o.max_len = number(v, "-max_len");
    else if (option(arg, "timeout", v))
      o.timeout = static_cast<unsigned>(number(v, "-timeout"));
    else if (option(arg, "malloc_limit_mb", v))
      o.malloc_limit_mb = number(v, "-malloc_limit_mb");
    else if (option(arg, "rss_limit_mb", v))
      o.rss_limit_mb = number(v, "-rss_limit_mb");
    else if (option(arg, "artifact_prefix", v))
      o.artifact_prefix = v;
    else if (option(arg, "replay", v))
      o.replay = v != "0";
    else if (option(arg, "dict", v))
      o.dicts.push_back(v);
    else if (option(arg, "print_final_stats", v)) {
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "fuzz: unknown option " << arg << "\n";
      std::exit(2);
    } else {
      o.inputs.emplace_back(arg);
    }
  }
  // Read after the arguments, so that the environment has the last word; an empty variable counts
  // as unset.
  if (const char* v = std::getenv("FUZZ_RUNS"); v && *v) o.runs = number(v, "FUZZ_RUNS");
  if (const char* v = std::getenv("FUZZ_SECONDS"); v && *v) o.max_seconds = std::strtod(v, nullptr);
  if (const char* v = std::getenv("FUZZ_SEED"); v && *v) o.seed = number(v, "FUZZ_SEED");
  return o;
}

std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // nullopt means the file could not be opened. An empty file gives an empty vector, which is a
  // valid input.
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files of a folder (not recursive), sorted by name so that runs repeat.
std::vector<std::filesystem::path> folder_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // directory_iterator promises no order, and the mutator picks entries by index, so unsorted
  // files could give other inputs for the same seed.
  std::sort(files.begin(), files.end());
  return files;
}

// ------------------------------------------------------------ main loop
int run(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  if (options.artifact_prefix.empty()) options.artifact_prefix = "./";
  // Comes before the target's initialiser, so that a fault in there is already reported.
  install_fault_handlers(options);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  Dictionary dictionary;
  for (const auto& file : options.dicts) {
    auto loaded = load_dictionary(file);
    if (!loaded) {
      std::cerr << "fuzz: cannot read the dictionary " << file << ": " << loaded.error() << "\n";
      return 2;
    }
    dictionary.insert(dictionary.end(), loaded->begin(), loaded->end());
  }

  // Corpus folders feed the mutations; a file argument is only run once.
  std::vector<Bytes> corpus;
  // Files to run as they are, without mutation. If this list holds anything, the run ends after it
  // and the mutation loop is not reached.
  std::vector<std::filesystem::path> once;
  for (const auto& input : options.inputs) {
    // With an error code these checks do not throw, so a missing path falls through to the message
    // below.
    std::error_code error;
    if (std::filesystem::is_directory(input, error)) {
      for (const auto& file : folder_files(input)) {
        auto bytes = read_file(file);
        // An unreadable file in a folder is passed over, while one named as an argument ends the
        // run with status 2.
        if (!bytes) continue;
        if (options.replay) once.push_back(file);
        corpus.push_back(std::move(*bytes));
      }
    } else if (std::filesystem::is_regular_file(input, error)) {
      once.push_back(input);
    } else {
      std::cerr << "fuzz: no such file or folder: " << input << "\n";
      return 2;
    }
  }

  // The corpus pass counts towards the time cap too, as the clock starts before it.
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };

  if (!once.empty()) {
    for (const auto& file : once) {
      auto bytes = read_file(file);
      if (!bytes) {
        std::cerr << "fuzz: cannot read " << file << "\n";
        return 2;
      }
      std::cerr << "fuzz: running " << file.string() << " (" << bytes->size() << " bytes)\n";
      run_one(*bytes, options.timeout);
    }
    std::cerr << "fuzz: " << once.size() << " inputs ran clean in " << elapsed() << " s\n";
    return 0;
  }

  // Every corpus entry as it is, then the mutations.
  for (const Bytes& entry : corpus) run_one(entry, options.timeout);
  // Added after the corpus pass, so the empty input serves only as a start for the mutations.
  if (corpus.empty()) corpus.push_back({});

  Mutator mutator(options.seed, std::move(corpus), std::move(dictionary), options.max_len);
  std::uint64_t done = 0;
  Bytes input;
  for (; done < options.runs; ++done) {
    // Looks at the clock once per 64 inputs, so up to 63 more may run after the cap is reached.
    // The check at 0 stops at once if the corpus alone used up the time.
    if (options.max_seconds > 0 && (done & 63) == 0 && elapsed() >= options.max_seconds) break;
    mutator.next(input);
    // Needs no result check: a fault ends the process from a handler or the sanitizer runtime.
    run_one(input, options.timeout);
  }
  const double seconds = elapsed();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cerr << "fuzz: " << mutator.corpus_size() << " corpus entries, " << done
            << " mutated inputs ran clean in " << seconds << " s ("
            << static_cast<std::uint64_t>(seconds > 0 ? done / seconds : 0) << " exec/s, seed "
            << options.seed << ", peak RSS " << usage.ru_maxrss / 1024 << " MB)\n";
  return 0;
}

}  // namespace
}  // namespace fuzz

int main(int argc, char** argv) { return fuzz::run(argc, argv); }
