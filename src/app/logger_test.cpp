/*
 * Drives the log sinks end to end and compares texts, folder contents and event lists with fixed
 * expectations. The LoggerInit cases install the process-wide sink through logger::init, log with
 * the TAVO_ macros and read three outputs: the file in a temporary folder, `console_` and
 * `events_`. The RotatingLogFile cases go around the sink and hand `append` their own times, so a
 * change of day needs no waiting. The time zone and the sink belong to the whole process, so both
 * are put back when a case ends, and cases must not run side by side in one process.
 */
#include "app/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "app/local_time.h"
#include "bridge/temp_dir.h"

namespace tavo::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pins the local time zone for the test's life.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // getenv points into the environment, which setenv may overwrite, so the old value is copied
    // first.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; without it local times could keep the former zone.
    tzset();
  }
  // Objects may be nested: in LineAndEventTexts `west` goes first and puts back "<+13>-13", then
  // `tz` puts back what the process started with.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty text, so the
  // destructor must unset it in that case.
  std::optional<std::string> old_;
};

// 2024-03-05 01:07:09.042 UTC, which is 14:07:09.042 at +13:00.
const auto kTime = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 1h + 7min + 9s + 42ms;

// The time defaults to `kTime`, so the expected stamps can be written out as constants.
log::Record record(log::Level level, std::string file, unsigned line, std::string message,
                   std::chrono::system_clock::time_point time = kTime) {
  return log::Record{level, std::move(file), line, std::move(message), time};
}

using tavo::testing::read_file;

TEST(LoggerFormat, LineAndEventTexts) {
  // POSIX zone texts count hours west of Greenwich, so "-13" means 13 hours ahead: 01:07 UTC
  // becomes 14:07 on the same day.
  ScopedTimeZone tz("<+13>-13");
  EXPECT_EQ(logger::format_line(record(log::Level::Warn, "src/app/x.cpp", 12, "careful")),
            "[2024-03-05 14:07:09.042 +13:00] WARN src/app/x.cpp:12: careful");
  // A record without a file prints "<unnamed>" in a log line, but "<NoFile>" in the event checked
  // below.
  EXPECT_EQ(logger::format_line(record(log::Level::Info, "", 0, "m")),
            "[2024-03-05 14:07:09.042 +13:00] INFO <unnamed>:0: m");

  const auto fields = logger::log_event_fields(record(log::Level::Error, "", 0, "bad"));
  EXPECT_EQ(fields.timestamp, "2024-03-05T14:07:09.042+13:00");
  EXPECT_EQ(fields.level, "ERROR");
  EXPECT_EQ(fields.file, "<NoFile>");
  EXPECT_EQ(fields.line, "0");
  EXPECT_EQ(fields.message, "bad");

  // 3:30 behind UTC takes 01:07:09 back to 21:37:09 of the day before, so the date has to change
  // too, and the offset has minutes that are not zero.
  ScopedTimeZone west("<-0330>3:30");
  EXPECT_EQ(rfc3339_local(kTime), "2024-03-04T21:37:09.042-03:30");
  EXPECT_EQ(file_stamp(kTime), "2024-03-04_21-37-09");
  EXPECT_EQ(compact_stamp(kTime), "20240304_213709");
}

TEST(ChannelLogWriter, SendsInfoAndAboveInOrderAndNeverFails) {
  std::vector<logger::LogEventFields> sent;
  bool open = true;
  // Stands in for the event channel: returning false is how a publisher reports that it is closed.
  logger::ChannelLogWriter writer([&](logger::LogEventFields f) {
    if (!open) return false;
    sent.push_back(std::move(f));
    return true;
  });
  // Each message is the name of its level, so the list below shows both the order and that Debug
  // and Trace were filtered out.
  for (auto level : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug,
                     log::Level::Trace})
    writer.write(record(level, "src/a.cpp", 3, std::string(log::level_name(level))));
  open = false;
  // The writer has to swallow the refusal: nothing is thrown, and the list stays at three entries.
  writer.write(record(log::Level::Error, "src/a.cpp", 3, "dropped"));
  std::vector<std::string> levels;
  for (const auto& f : sent) levels.push_back(f.level + ":" + f.message + ":" + f.line);
  EXPECT_THAT(levels, ElementsAre("ERROR:ERROR:3", "WARN:WARN:3", "INFO:INFO:3"));
}

class LoggerInit : public ::testing::Test {
 protected:
  // The console and event callbacks hold `this`, so the sink is removed here, before `console_`
  // and `events_` are destroyed.
  ~LoggerInit() override { log::set_sink(nullptr); }

  std::expected<logger::LoggerHandle, std::string> init(std::optional<std::filesystem::path> folder,
                                                        bool with_writer = true) {
    logger::Options options;
    options.folder = std::move(folder);
    options.stem = "tavo_core";
    // No background flushing, so a test decides with flush() when the file is complete.
    options.flush_thread = false;
    // The view is copied into a string of its own, because the line need not outlive the call.
    options.console = [this](std::string_view line) { console_.emplace_back(line); };
    if (with_writer)
      options.writer = logger::channel_writer([this](logger::LogEventFields f) {
        events_.push_back(f.level + " " + f.message);
        return true;
      });
    return logger::init(std::move(options));
  }

  testing::TempDir dir_;
  std::vector<std::string> console_;
  std::vector<std::string> events_;
};

TEST_F(LoggerInit, WarnGoesToFileConsoleAndClients) {
  // Neither "logs" nor "deep" exists yet; init has to create the whole path.
  auto handle = init(dir_ / "logs" / "deep");
  ASSERT_TRUE(handle);
  TAVO_WARN("disk {} low", 1);
  TAVO_INFO("hello");
  // Options::level is Info by default, so this line must reach none of the three outputs.
  TAVO_DEBUG("hidden");
  // Lines may still be buffered; reading the file before this could find it short.
  handle->flush();

  const auto file = dir_ / "logs" / "deep" / "tavo_core_rCURRENT.log";
  const auto text = read_file(file);
  EXPECT_THAT(
      text,
      ::testing::MatchesRegex(
          R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} [+-][0-9]{2}:[0-9]{2}\] WARN src/app/logger_test\.cpp:[0-9]+: disk 1 low
\[.*\] INFO src/app/logger_test\.cpp:[0-9]+: hello
)"));
  // Only the Warn line is copied to the console, since duplicate_all is false; the clients get the
  // Info line as well.
  ASSERT_EQ(console_.size(), 1u);
  EXPECT_THAT(console_[0], ::testing::EndsWith("disk 1 low"));
  EXPECT_THAT(events_, ElementsAre("WARN disk 1 low", "INFO hello"));
}

TEST_F(LoggerInit, UncreatableFolderStillFeedsTheClients) {
  // A plain file in the middle of the path makes creating the folder fail whatever rights the test
  // runs with. The temporary stream closes, and so writes, at the end of the statement.
  std::ofstream(dir_ / "file") << "x";  // a file where a folder should be
  auto handle = init(dir_ / "file" / "logs");
  ASSERT_TRUE(handle);
  // A null file() is how the handle shows that it runs without log files, although init itself
  // succeeded.
  EXPECT_EQ(handle->file(), nullptr);
  TAVO_INFO("still here");
  EXPECT_THAT(events_, ElementsAre("INFO still here"));
  EXPECT_THAT(console_, IsEmpty());  // the creation failure went to the real stdout
}

TEST_F(LoggerInit, WithoutFolderOrWriterEverythingGoesToTheConsole) {
  auto handle = init(std::nullopt, false);
  ASSERT_TRUE(handle);
  // The expected text finds this call's line number as `__LINE__ - 3`, so adding or removing a
  // line between here and there breaks the test.
  TAVO_INFO("only here");
  ASSERT_EQ(console_.size(), 1u);
  EXPECT_THAT(console_[0], ::testing::EndsWith("INFO src/app/logger_test.cpp:" +
                                               std::to_string(__LINE__ - 3) + ": only here"));
}

TEST_F(LoggerInit, AppendsToTheFileOfAnEarlierRun) {
  std::filesystem::create_directories(dir_ / "logs");
  std::ofstream(dir_ / "logs" / "tavo_core_rCURRENT.log") << "earlier\n";
  auto handle = init(dir_ / "logs");
  ASSERT_TRUE(handle);
  TAVO_INFO("later");
  handle->flush();
  const auto text = read_file(dir_ / "logs" / "tavo_core_rCURRENT.log");
  // The "[" straight after the old text shows that the file was continued, neither emptied nor
  // given a blank line.
  EXPECT_TRUE(text.starts_with("earlier\n[")) << text;
  EXPECT_THAT(text, ::testing::EndsWith("later\n"));
}

// A line here takes roughly 138 bytes, so a 4096-byte file holds about 29 of them and 1000 lines
// fill some 35 files, of which three may stay.
TEST_F(LoggerInit, AFloodOfLinesKeepsTheLogFolderBounded) {
  logger::Options options;
  options.folder = dir_ / "logs";
  options.flush_thread = false;
  options.kept_files = 2;
  options.max_file_bytes = 4096;
  options.console = [](std::string_view) {};
  auto handle = logger::init(std::move(options));
  ASSERT_TRUE(handle);
  handle->enable_rotation();
  for (int i = 0; i < 1000; ++i) TAVO_INFO("line {:04} {}", i, std::string(60, 'x'));
  handle->flush();
  // Cleans up by hand, so the count below does not depend on when old files were last removed.
  handle->file()->remove_old_files();

  std::uintmax_t total = 0;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs")) {
    EXPECT_LE(entry.file_size(), 4096u) << entry.path();
    total += entry.file_size();
    ++files;
  }
  EXPECT_EQ(files, 3u);  // the current file and the two newest rotated ones
  EXPECT_LE(total, 3u * 4096u);
  // What is kept is the newest lines, none lost between the files.
  auto kept = handle->file()->rotated_files();
  // The current file holds the newest lines, so it goes last; the check below also needs
  // rotated_files() to list the oldest first.
  kept.push_back(handle->file()->current_path());
  std::vector<int> numbers;
  for (const auto& path : kept) {
    std::istringstream lines(read_file(path));
    // ": line " is 7 characters long, so the number starts 7 after the match, and {:04} makes it
    // exactly four digits.
    for (std::string line; std::getline(lines, line);)
      numbers.push_back(std::stoi(line.substr(line.find(": line ") + 7, 4)));
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), 999);
  // Steps of exactly one prove that no line was lost or doubled at a file boundary and that the
  // files came in order.
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
}

class RotatingLogFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<RotatingLogFile> open() {
    auto file = RotatingLogFile::open(dir_.path(), "tavo_core", 30, false);
    EXPECT_TRUE(file);
    return std::move(*file);
  }
  // Directory order is unspecified, so the names are sorted. Digits sort before "C", which puts
  // stamped names ahead of "rCURRENT".
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // UTC has no clock changes, so `now + 24h` falls on the next date at the same time of day.
  ScopedTimeZone tz_{"UTC0"};
  testing::TempDir dir_;
};

TEST_F(RotatingLogFileTest, NewDayMovesTheFileToItsStampedName) {
  const auto before = std::chrono::system_clock::now();
  auto file = open();
  const auto now = std::chrono::system_clock::now();
  file->enable_rotation();
  file->append("today", now);
  // The date differs from that of the open file, so the file is moved away first and this line
  // begins the new one.
  file->append("tomorrow", now + 24h);
  file->flush();
  // The stamp is the file's start, taken while it was opened.
  auto stamped = "tavo_core_r" + file_stamp(now) + ".log";
  // Stamps count whole seconds. If a second ended between opening the file and `now`, the name
  // carries the earlier one.
  if (!std::filesystem::exists(dir_ / stamped))
    stamped = "tavo_core_r" + file_stamp(before) + ".log";
  EXPECT_THAT(names(), ElementsAre(stamped, "tavo_core_rCURRENT.log"));
  EXPECT_EQ(read_file(dir_ / stamped), "today\n");
  EXPECT_EQ(read_file(dir_ / "tavo_core_rCURRENT.log"), "tomorrow\n");
}

TEST_F(RotatingLogFileTest, LateRecordOfThePreviousDayDoesNotRotateAgain) {
  // Threads stamp their records before they reach the file, so around midnight
  // a record of the old day can follow one of the new day.
  const auto now = std::chrono::system_clock::now();
  auto file = open();
  file->enable_rotation();
  file->append("new day", now + 24h);
  file->append("late", now + 24h - 1s);
  file->append("new day again", now + 24h);
  file->flush();
  // The single rotation comes from the first append: it is dated tomorrow, so today's file is
  // moved aside although it is still empty.
  EXPECT_EQ(file->rotated_files().size(), 1u);
  EXPECT_EQ(read_file(dir_ / "tavo_core_rCURRENT.log"), "new day\nlate\nnew day again\n");
}

TEST_F(RotatingLogFileTest, UnwritableFolderDropsLinesAndRecovers) {
  std::filesystem::create_directories(dir_ / "logs");
  auto file = RotatingLogFile::open(dir_ / "logs", "tavo_core", 30, false);
  ASSERT_TRUE(file);
  (*file)->enable_rotation();
  // On POSIX systems an open file can lose its name and folder, so this works while the log file
  // is still in use.
  std::filesystem::remove_all(dir_ / "logs");
  const auto now = std::chrono::system_clock::now();
  (*file)->append("lost", now + 24h);  // rotation cannot reopen the file
  (*file)->flush();
  std::filesystem::create_directories(dir_ / "logs");
  (*file)->append("kept", now + 24h);
  (*file)->flush();
  // "lost" is not kept for a second try; the first append after the folder is back opens a new
  // file and writes only its own line.
  EXPECT_EQ(read_file(dir_ / "logs" / "tavo_core_rCURRENT.log"), "kept\n");
}

TEST_F(RotatingLogFileTest, WithoutRotationNothingIsRenamed) {
  // A process that may be a second instance only appends.
  const auto now = std::chrono::system_clock::now();
  std::ofstream(dir_ / "tavo_core_rCURRENT.log") << "running instance\n";
  auto file = open();
  // Two days ahead would force a rotation, but enable_rotation() was not called, so the line joins
  // the existing file.
  file->append("refused", now + 48h);
  file->flush();
  EXPECT_THAT(names(), ElementsAre("tavo_core_rCURRENT.log"));
  EXPECT_EQ(read_file(dir_ / "tavo_core_rCURRENT.log"), "running instance\nrefused\n");
}

TEST_F(RotatingLogFileTest, KeepsTheThirtyNewestRotatedFiles) {
  for (int day = 1; day <= 31; ++day)
    std::ofstream(dir_ / fmt::format("tavo_core_r2024-01-{:02}_10-00-00.log", day)) << day;
  // Makes 32 stamped files in all. The repeat counts as one of them, so days 1 and 2 must go, and
  // days 3 to 31 plus the repeat make the 30 that stay.
  std::ofstream(dir_ / "tavo_core_r2024-01-31_10-00-00_1.log") << "repeat";
  // A different stem: neither counted nor removed, though its date is the oldest.
  std::ofstream(dir_ / "other_r2023-01-01_10-00-00.log") << "not ours";
  auto file = open();
  file->remove_old_files();
  const auto left = names();
  EXPECT_EQ(left.size(), 30u + 1 + 1);  // 30 stamped, the current file, the other program's
  EXPECT_EQ(std::count(left.begin(), left.end(), "tavo_core_r2024-01-01_10-00-00.log"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "tavo_core_r2024-01-02_10-00-00.log"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "tavo_core_r2024-01-03_10-00-00.log"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "tavo_core_r2024-01-31_10-00-00_1.log"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "other_r2023-01-01_10-00-00.log"), 1);
}

TEST_F(RotatingLogFileTest, SizeLimitRotatesBeforeALineWouldPassIt) {
  // 99 letters and the line end fill the file to exactly the limit of 100 bytes set below.
  std::ofstream(dir_ / "tavo_core_rCURRENT.log") << std::string(99, 'e') << "\n";
  auto opened = RotatingLogFile::open(dir_.path(), "tavo_core", 30, false, 100);
  ASSERT_TRUE(opened);
  auto& file = **opened;
  const auto now = std::chrono::system_clock::now();
  file.append("not yet", now);  // rotation is still off: appended
  file.enable_rotation();
  // The file stands at 108 bytes, so "a" starts a new one; "b" brings that to 90 and still fits.
  for (const char* line : {"a", "b"}) file.append(std::string(44, *line), now);  // 45 bytes each
  // 90 + 151 passes 100, so the file rotates once. The new file is empty and takes the long line
  // whole; rotating again would not help.
  file.append(std::string(150, 'L'), now);  // longer than the limit: a file of its own
  file.append("c", now);
  file.flush();

  std::vector<std::string> contents;
  // These rotations can fall within one second, so the names may differ only by their number, and
  // the order must still be that of writing.
  for (const auto& path : file.rotated_files()) contents.push_back(read_file(path));
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[0], std::string(99, 'e') + "\nnot yet\n");
  EXPECT_EQ(contents[1], std::string(44, 'a') + "\n" + std::string(44, 'b') + "\n");
  EXPECT_EQ(contents[2], std::string(150, 'L') + "\n");
  EXPECT_EQ(read_file(file.current_path()), "c\n");
}

TEST_F(RotatingLogFileTest, RepeatedStampGetsANumber) {
  const auto start = std::chrono::system_clock::now();
  auto file = open();
  file->enable_rotation();
  const auto stamp = file_stamp(start);
  // Takes the name that the open file will want at its next rotation.
  std::ofstream(dir_ / ("tavo_core_r" + stamp + ".log")) << "taken";
  file->append("a", start);
  file->append("b", start + 24h);
  file->flush();
  // Rotation must go on to "_1" and leave the existing file as it was.
  EXPECT_EQ(read_file(dir_ / ("tavo_core_r" + stamp + ".log")), "taken");
  EXPECT_EQ(read_file(dir_ / ("tavo_core_r" + stamp + "_1.log")), "a\n");
}

}  // namespace
}  // namespace tavo::app

namespace tavo::app {
namespace {

// Covers the channel form of channel_writer, where the record has to arrive wrapped as a protocol
// event.
TEST(ChannelLogWriterEvents, RecordsBecomeLogEventsOnTheEventChannel) {
  auto [tx, rx] = util::make_channel<protocol::ClientEvent>();
  auto writer = logger::channel_writer(tx);
  writer->write(
      log::Record{log::Level::Warn, "src/app/a.cpp", 9, "w", std::chrono::system_clock::now()});
  // write() sends on the calling thread, so the event is already there and no waiting is needed.
  auto event = rx.try_recv();
  ASSERT_TRUE(event);
  // The log event sits two variants deep: ClientEvent holds an OkEvent, which holds the Log.
  const auto* ok = std::get_if<protocol::OkEvent>(&event->value);
  ASSERT_NE(ok, nullptr);
  const auto* log_event = std::get_if<protocol::OkEvent::Log>(&ok->value);
  ASSERT_NE(log_event, nullptr);
  EXPECT_EQ(log_event->level, "WARN");
  EXPECT_EQ(log_event->file, "src/app/a.cpp");
  EXPECT_EQ(log_event->line, "9");
  EXPECT_EQ(log_event->message, "w");

  { auto gone = std::move(rx); }  // the event pump has ended
  // Passes by returning normally: with the receiver destroyed, the record is dropped.
  writer->write(log::Record{log::Level::Error, "", 0, "dropped", std::chrono::system_clock::now()});
}

}  // namespace
}  // namespace tavo::app
