// Runs a sheet_compute program on a folder of fixture cases and compares the output bytes, the
// log lines (time stamps matched by shape), the exit status and the time.
//
// Each case is a folder: input.json (copied to in.json), optional args (the arguments, default
// "in.json out.json"), optional existing_output (copied to out.json before the run),
// expected_exit, expected_output (absent: out.json must still hold existing_output, or not exist
// without one), optional expected_stderr and expected_stdout (the log lines without their
// "VRELDEBUG, <time>: " prefixes).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace sheet::e2e {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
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

inline RunResult RunProgram(const fs::path& program, const fs::path& dir,
                            const std::vector<std::string>& args) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  result.out = ReadFile(dir / "stdout.txt");
  result.err = ReadFile(dir / "stderr.txt");
  fs::remove(dir / "stdout.txt");
  fs::remove(dir / "stderr.txt");
  return result;
}

// Length of the "VRELDEBUG, <time>: " prefix of a log line, or 0 when the line has none.
inline std::size_t LogPrefixLength(const std::string& line) {
  static const std::string kLead = "VRELDEBUG, ";
  // A letter case, digit or literal per position: "Mon, 14 Dec 2026 13:41:30 GMT: ".
  static const std::string kShape = "Aaa, 00 Aaa 0000 00:00:00 GMT: ";
  static const std::string kDays = "Mon Tue Wed Thu Fri Sat Sun";
  static const std::string kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  if (line.rfind(kLead, 0) != 0 || line.size() < kLead.size() + kShape.size()) return 0;
  const std::string stamp = line.substr(kLead.size(), kShape.size());
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char want = kShape[i];
    const auto c = static_cast<unsigned char>(stamp[i]);
    const bool ok = want == 'A'   ? std::isupper(c) != 0
                    : want == 'a' ? std::islower(c) != 0
                    : want == '0' ? std::isdigit(c) != 0
                                  : stamp[i] == want;
    if (!ok) return 0;
  }
  if (kDays.find(stamp.substr(0, 3)) == std::string::npos) return 0;
  if (kMonths.find(stamp.substr(8, 3)) == std::string::npos) return 0;
  return kLead.size() + kShape.size();
}

inline std::string StripLogPrefixes(const std::string& out, bool* allMatched) {
  std::istringstream lines(out);
  std::string line;
  std::string stripped;
  *allMatched = true;
  while (std::getline(lines, line)) {
    const std::size_t prefix = LogPrefixLength(line);
    if (prefix == 0) *allMatched = false;
    stripped += line.substr(prefix);
    stripped += '\n';
  }
  return stripped;
}

// Runs `program` on every case of `casesDir`; a case must finish within secondsLimit(its folder
// name), and the folder must hold at least minCases cases. A missing program or folder fails.
inline void RunProgramFixtures(const fs::path& program, const fs::path& casesDir,
                               const std::string& tempPrefix,
                               const std::function<double(const std::string&)>& secondsLimit,
                               int minCases) {
  ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " is not an executable program";
  ASSERT_TRUE(fs::is_directory(casesDir)) << casesDir;
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(casesDir)) {
    if (!entry.is_directory()) continue;
    const fs::path c = entry.path();
    SCOPED_TRACE(c.filename().string());
    ++cases;
    const fs::path dir = fs::temp_directory_path() /
                         (tempPrefix + std::to_string(getpid()) + "_" + c.filename().string());
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (fs::exists(c / "input.json")) fs::copy_file(c / "input.json", dir / "in.json");
    const bool existing = fs::exists(c / "existing_output");
    if (existing) fs::copy_file(c / "existing_output", dir / "out.json");
    std::vector<std::string> args{"in.json", "out.json"};
    if (fs::exists(c / "args")) {
      args.clear();
      std::istringstream words(ReadFile(c / "args"));
      for (std::string w; words >> w;) args.push_back(w);
    }

    const RunResult r = RunProgram(program, dir, args);
    EXPECT_EQ(std::to_string(r.exitStatus) + "\n", ReadFile(c / "expected_exit"));
    if (fs::exists(c / "expected_output")) {
      ASSERT_TRUE(fs::exists(dir / "out.json"));
      EXPECT_EQ(ReadFile(dir / "out.json"), ReadFile(c / "expected_output"));
      EXPECT_EQ(r.err, "");
    } else if (existing) {
      EXPECT_EQ(ReadFile(dir / "out.json"), ReadFile(c / "existing_output"));
    } else {
      EXPECT_FALSE(fs::exists(dir / "out.json"));
    }
    if (fs::exists(c / "expected_stderr")) {
      EXPECT_EQ(r.err, ReadFile(c / "expected_stderr"));
    }
    for (const auto& left : fs::directory_iterator(dir)) {
      const std::string name = left.path().filename().string();
      EXPECT_TRUE(name == "in.json" || name == "out.json") << "left behind: " << name;
    }
    bool prefixed = false;
    EXPECT_EQ(StripLogPrefixes(r.out, &prefixed), ReadFile(c / "expected_stdout"));
    EXPECT_TRUE(prefixed) << r.out;
    EXPECT_LT(r.seconds, secondsLimit(c.filename().string()));
    if (r.exitStatus != 200 && r.exitStatus != 144) {
      EXPECT_NE(r.err, "");
    }
    fs::remove_all(dir);
  }
  EXPECT_GE(cases, minCases);
}

}  // namespace sheet::e2e
