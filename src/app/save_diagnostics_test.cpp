#include "app/save_diagnostics.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "bridge/temp_dir.h"
#include "util/log.h"

namespace tavo::app::save_diagnostics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reads an archive back with Python's zipfile: one line per entry,
// "name|method|mode|Y-M-D h:m:s|size|crc-ok", or "ERROR ..." when unreadable.
std::vector<std::string> read_back(const std::filesystem::path& archive) {
  const std::string script =
      "import sys, zipfile\n"
      "try:\n"
      "  z = zipfile.ZipFile(sys.argv[1])\n"
      "  bad = z.testzip()\n"
      "  for i in z.infolist():\n"
      "    d = '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time\n"
      "    print('%s|%d|%o|%s|%d|%s' % (i.filename, i.compress_type, i.external_attr >> 16, d,"
      " len(z.read(i)), bad is None))\n"
      "except Exception as e:\n"
      "  print('ERROR', e)\n";
  const std::string command = "python3 -c \"" +
                              [&] {
                                std::string escaped;
                                for (char c : script) {
                                  if (c == '"' || c == '\\' || c == '$' || c == '`')
                                    escaped.push_back('\\');
                                  escaped.push_back(c);
                                }
                                return escaped;
                              }() +
                              "\" '" + archive.string() + "'";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {"ERROR popen"};
  std::array<char, 4096> buf;
  while (fgets(buf.data(), buf.size(), pipe)) {
    std::string line(buf.data());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  pclose(pipe);
  return lines;
}

std::string zip_time(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  // ZIP times have two-second steps.
  if (tm.tm_sec % 2) text[18] = static_cast<char>(text[18] - 1);
  return text;
}

void write(const std::filesystem::path& path, const std::string& content, time_t mtime = 0) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << content;
  if (mtime) {
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

std::string entry(const std::filesystem::path& p) { return p.relative_path().string(); }

class SaveDiagnosticsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::filesystem::path logs_ = dir_ / "data/logs";
  std::filesystem::path cache_ = dir_ / "cache";
};

TEST_F(SaveDiagnosticsTest, PacksEveryRegularFileWithDeflateModeAndTime) {
  const time_t when = 1709600829;  // 2024-03-05
  write(logs_ / "tavo_core_rCURRENT.log", std::string(5000, 'a'), when);
  write(logs_ / "old" / "tavo_core_r2024-03-04_10-00-00.log", "yesterday", when - 86400);
  write(cache_ / "localhost.chained.pem", "-----BEGIN CERTIFICATE-----\n", when);
  std::filesystem::create_symlink("/etc/hostname", logs_ / "link");

  const auto archive = dir_ / "out.zip";
  auto written = write_archive(archive, {logs_, cache_});
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, 3u);

  auto lines = read_back(archive);
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre(entry(cache_ / "localhost.chained.pem") + "|8|100644|" +
                                     zip_time(when) + "|28|True",
                                 entry(logs_ / "old" / "tavo_core_r2024-03-04_10-00-00.log") +
                                     "|8|100644|" + zip_time(when - 86400) + "|9|True",
                                 entry(logs_ / "tavo_core_rCURRENT.log") + "|8|100644|" +
                                     zip_time(when) + "|5000|True"));
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("/")) << line;
}

TEST_F(SaveDiagnosticsTest, BothFoldersMissingGiveAValidEmptyArchive) {
  const auto archive = dir_ / "empty.zip";
  std::ofstream(archive) << "an older file at the chosen path";
  auto written = write_archive(archive, {logs_, cache_});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0u);
  EXPECT_THAT(read_back(archive), IsEmpty());
  EXPECT_EQ(std::filesystem::file_size(archive), 22u);
}

TEST_F(SaveDiagnosticsTest, LeavesOutTheArchiveItselfAndPrivateKeys) {
  write(logs_ / "a.log", "log");
  write(cache_ / "server.key", "secret");
  write(cache_ / "key.pem", "-----BEGIN PRIVATE KEY-----\nabc\n");
  write(cache_ / "chain.pem", "-----BEGIN CERTIFICATE-----\n");
  const auto archive = logs_ / "inside.zip";
  ASSERT_TRUE(write_archive(archive, {logs_, cache_}));
  auto lines = read_back(archive);
  std::vector<std::string> names;
  for (const auto& l : lines) names.push_back(l.substr(0, l.find('|')));
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(entry(cache_ / "chain.pem"), entry(logs_ / "a.log")));
}

TEST_F(SaveDiagnosticsTest, UnwritableDestinationIsASystemIoError) {
  auto written = write_archive(dir_ / "no" / "such" / "folder.zip", {logs_});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), protocol::BridgeError::Kind::SystemIoError);
}

TEST(SaveDiagnosticsNames, EntryNamesAreRelative) {
  EXPECT_EQ(
      entry_name("/home/ann/.local/share/Quorvane/Ky Sampling/data/logs/tavo_core_rCURRENT.log"),
      "home/ann/.local/share/Quorvane/Ky Sampling/data/logs/tavo_core_rCURRENT.log");
  EXPECT_EQ(entry_name("/a/../b"), std::nullopt);
  EXPECT_EQ(entry_name("/"), std::nullopt);
  const auto name = proposed_name(std::chrono::system_clock::now());
  EXPECT_THAT(name, ::testing::MatchesRegex("ky_sampling_[0-9]{8}_[0-9]{6}\\.zip"));
}

class FakeDesktop final : public platform::Desktop {
 public:
  std::optional<std::filesystem::path> save_as(const std::string& proposed) override {
    proposed_ = proposed;
    return choice;
  }
  void message_box(std::string_view caption, std::string_view text) override {
    boxes.push_back(std::string(caption) + ": " + std::string(text));
  }
  std::expected<bool, std::string> reveal(const std::filesystem::path& file) override {
    revealed.push_back(file);
    return reveal_result;
  }
  std::optional<std::filesystem::path> choice;
  std::expected<bool, std::string> reveal_result = true;
  std::string proposed_;
  std::vector<std::string> boxes;
  std::vector<std::filesystem::path> revealed;
};

TEST_F(SaveDiagnosticsTest, LaunchOutcomes) {
  log::ScopedCapture cap;
  FakeDesktop desktop;
  launch(desktop, {logs_});
  EXPECT_THAT(
      cap->messages(log::Level::Info),
      ElementsAre("Launching diagnostics reporter", "Diagnostics reporter cancelled by user"));
  EXPECT_THAT(desktop.proposed_, ::testing::StartsWith("ky_sampling_"));

  cap->clear();
  desktop.choice = dir_ / "d.zip";
  launch(desktop, {logs_});
  EXPECT_THAT(cap->messages(log::Level::Info),
              ElementsAre("Launching diagnostics reporter",
                          "Generating diagnostics report at: " + (dir_ / "d.zip").string(),
                          "Explorer opened at: " + (dir_ / "d.zip").string()));
  EXPECT_THAT(desktop.revealed, ElementsAre(dir_ / "d.zip"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "d.zip"));

  cap->clear();
  desktop.reveal_result = std::unexpected(std::string("No such file or directory"));
  launch(desktop, {logs_});
  EXPECT_THAT(cap->messages(log::Level::Error),
              ElementsAre("Failed to execute explorer: No such file or directory"));

  cap->clear();
  desktop.choice = dir_ / "missing" / "d.zip";
  launch(desktop, {logs_});
  ASSERT_EQ(cap->messages(log::Level::Error).size(), 1u);
  EXPECT_THAT(
      cap->messages(log::Level::Error)[0],
      ::testing::StartsWith("Failed to launch diagnostics reporter with error: SystemIoError(\""));
  EXPECT_THAT(
      desktop.boxes,
      ElementsAre("Report Generation Failed: This report couldn't be saved, please try again"));
}

}  // namespace
}  // namespace tavo::app::save_diagnostics
