/*
 * Checks the output writer against real files in a scratch folder. Each test writes through
 * WriteWholeFile or COutputFile, then reads back the target's bytes and, where it matters, its
 * mode or the folder's listing. The listing is what exposes a temporary file left behind, since
 * the target alone would look right.
 */
#include "app/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sheet::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened also reads as "", so an expected empty result needs a separate
// check that the write succeeded.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class OutputFileTest : public ::testing::Test {
 protected:
  OutputFileTest() { fs::create_directories(dir_); }
  ~OutputFileTest() override { fs::remove_all(dir_); }

  // Everything in the folder, so that a left-over temporary file shows.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory iteration has no specified order; sorting makes the comparisons repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path dir_ = fs::temp_directory_path() / ("sheet_output_" + std::to_string(getpid()));
};

TEST_F(OutputFileTest, WritesANewFileWithTheModeOfACreatedFile) {
  const fs::path out = dir_ / "out.json";
  std::string error;
  // A fixed mask makes the expected mode 0666 & ~022 = 0644, whatever the caller's umask is.
  const mode_t old = umask(022);
  ASSERT_TRUE(WriteWholeFile(out.string(), "{}\n", error)) << error;
  umask(old);
  EXPECT_EQ(Read(out), "{}\n");
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.json"});
}

TEST_F(OutputFileTest, ReplacesAnEarlierFileAndKeepsItsMode) {
  const fs::path out = dir_ / "out.json";
  // The unnamed stream is destroyed at the end of this statement, so the old bytes are in the file
  // before it is replaced.
  std::ofstream(out) << "an earlier, longer output";
  // 0640 differs from the 0644 a new file gets under the common umask 022, so a mode that was not
  // carried over shows there.
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  std::string error;
  ASSERT_TRUE(WriteWholeFile(out.string(), "new", error)) << error;
  EXPECT_EQ(Read(out), "new");
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(OutputFileTest, ThroughASymbolicLinkTheFileItNamesIsReplaced) {
  const fs::path target = dir_ / "target.json";
  std::ofstream(target) << "old";
  fs::create_symlink(target, dir_ / "link.json");
  std::string error;
  ASSERT_TRUE(WriteWholeFile((dir_ / "link.json").string(), "new", error)) << error;
  // Renaming over the link's own path would have turned it into a regular file.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(Read(target), "new");
}

TEST_F(OutputFileTest, FailuresLeaveNothingBehindAndTouchNothing) {
  std::string error;
  // The temporary file belongs in the missing folder, so mkstemp already fails and the rename is
  // never reached.
  EXPECT_FALSE(WriteWholeFile((dir_ / "no" / "such" / "out.json").string(), "x", error));
  EXPECT_EQ(error, "No such file or directory");

  // A folder in the way: the rename fails after the bytes were written.
  fs::create_directories(dir_ / "taken" / "inner");
  error.clear();
  EXPECT_FALSE(WriteWholeFile((dir_ / "taken").string(), "x", error));
  EXPECT_NE(error, "");
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inner"));
  EXPECT_EQ(Entries(), std::vector<std::string>{"taken"});

  // Open refuses an empty path before making a temporary file, which FolderOf would otherwise
  // place in the working directory.
  EXPECT_FALSE(WriteWholeFile("", "x", error));
}

// Written in parts, the target shows nothing until the commit and then the parts in order; an
// output that is never committed (the computation failed on the way) leaves the earlier file
// and no temporary one.
TEST_F(OutputFileTest, PartsReplaceTheTargetOnlyOnCommit) {
  const fs::path out = dir_ / "out.json";
  std::ofstream(out) << "earlier";
  {
    COutputFile file(out.string());
    file.Append("{\"a\":");
    file.Append("");
    file.Append("1}\n");
    EXPECT_EQ(Read(out), "earlier");
    EXPECT_EQ(Entries().size(), 2u);  // the temporary file beside it
  }
  // Leaving the scope ran the destructor without a Commit, which removed the temporary file.
  EXPECT_EQ(Read(out), "earlier");
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.json"});

  COutputFile file(out.string());
  file.Append("{\"a\":");
  file.Append("1}\n");
  std::string error;
  ASSERT_TRUE(file.Commit(error)) << error;
  EXPECT_EQ(Read(out), "{\"a\":1}\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.json"});

  COutputFile nothing((dir_ / "empty.json").string());
  // With no Append before it, Commit itself creates the temporary file that becomes the empty
  // output.
  ASSERT_TRUE(nothing.Commit(error)) << error;
  EXPECT_EQ(Read(dir_ / "empty.json"), "");

  COutputFile nowhere((dir_ / "no" / "out.json").string());
  // Append returns nothing; the errno it kept is reported by the Commit below.
  nowhere.Append("x");
  EXPECT_FALSE(nowhere.Commit(error));
  EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
}  // namespace sheet::app
