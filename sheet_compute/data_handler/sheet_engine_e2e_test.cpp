// Runs the built sheet_compute program on the cases in tests/e2e/sheet_engine and compares the
// output bytes, the log lines, the exit status and the running time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace sheet::data_handler {
namespace {

namespace fs = std::filesystem;

fs::path CasesDir() {
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "tests" / "e2e" /
         "sheet_engine";
}

fs::path ProgramPath() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "sheet_compute";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RunResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

RunResult RunProgram(const fs::path& program, const fs::path& dir) {
  std::vector<std::string> words{program.string(), "in.json", "out.json"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  result.out = ReadFile(dir / "stdout.txt");
  result.err = ReadFile(dir / "stderr.txt");
  return result;
}

// The log lines without their "VRELDEBUG, <day>, <date> <time> GMT: " prefixes (a line without
// that prefix is kept whole, and then fails the comparison).
std::string StripLogPrefixes(const std::string& out) {
  static const std::string kLead = "VRELDEBUG, ";
  static const std::string kEnd = " GMT: ";
  constexpr std::size_t kStampLength = 25;  // "Mon, 14 Dec 2026 13:41:30"
  std::istringstream lines(out);
  std::string stripped;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t end = kLead.size() + kStampLength;
    if (line.rfind(kLead, 0) == 0 && line.compare(end, kEnd.size(), kEnd) == 0) {
      line.erase(0, end + kEnd.size());
    }
    stripped += line + "\n";
  }
  return stripped;
}

TEST(SheetEngineProgramTest, FixtureCases) {
  const fs::path program = ProgramPath();
  if (!fs::exists(program)) GTEST_SKIP() << "build the sheet_compute target first";
  ASSERT_TRUE(fs::exists(CasesDir()));
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(CasesDir())) {
    if (!entry.is_directory()) continue;
    const fs::path c = entry.path();
    const std::string name = c.filename().string();
    SCOPED_TRACE(name);
    ++cases;
    const fs::path dir =
        fs::temp_directory_path() / ("sheet_engine_e2e_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(c / "input.json", dir / "in.json");
    const RunResult r = RunProgram(program, dir);
    EXPECT_EQ(std::to_string(r.exitStatus) + "\n", ReadFile(c / "expected_exit"));
    ASSERT_TRUE(fs::exists(dir / "out.json"));
    EXPECT_EQ(ReadFile(dir / "out.json"), ReadFile(c / "expected_output"));
    EXPECT_EQ(StripLogPrefixes(r.out), ReadFile(c / "expected_stdout"));
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.seconds, name.starts_with("teardown") ? 1.0 : 10.0);
    fs::remove_all(dir);
  }
  EXPECT_GE(cases, 10);
}

}  // namespace
}  // namespace sheet::data_handler
