// The output file appears whole or not at all; an old file survives every failure.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setupio.h"
#include "temp_dir.h"

namespace {

using setupio::OutputFile;

std::string message_of(OutputFile &out) {
  try {
    out.commit();
  } catch (const setupio::InputError &e) {
    return e.what();
  }
  return "(no error)";
}

class OutputFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string target = dir.write("out.dat", "old\n");
  std::vector<std::string> only_target{"out.dat"};
};

TEST_F(OutputFileTest, CommitReplacesTheTargetOnlyThen) {
  {
    OutputFile out(target);
    out.write("0.250000\n");
    out.write(std::string(3 << 20, 'x'));  // more than one buffer's worth
    out.write("\n");
    EXPECT_EQ(file_content(target), "old\n");
    EXPECT_EQ(dir.names().size(), 2u);  // the target and the temporary file beside it
    out.commit();
    EXPECT_NO_THROW(out.commit());
  }
  EXPECT_EQ(file_content(target), "0.250000\n" + std::string(3 << 20, 'x') + "\n");
  EXPECT_EQ(dir.names(), only_target);
}

TEST_F(OutputFileTest, WithoutCommitTheOldFileStaysAndNoTemporaryIsLeft) {
  {
    OutputFile out(target);
    out.write("new\n");
  }
  EXPECT_EQ(file_content(target), "old\n");
  EXPECT_EQ(dir.names(), only_target);
}

TEST_F(OutputFileTest, PermissionsAreThoseOfAPlainFopen) {
  const mode_t old_mask = ::umask(027);
  const std::string fresh = dir.file("fresh.dat");
  {
    OutputFile out(fresh);
    out.commit();
  }
  ::chmod(target.c_str(), 0604);
  {
    OutputFile out(target);
    out.commit();
  }
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(OutputFileTest, FailedWriteIsReportedAndTheOldFileKept) {
  // A file size limit makes write(2) fail with EFBIG, even for root, much like a full disk.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  std::string message;
  {
    OutputFile out(target);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 200000; ++i) out.write("0.123456\n");
    message = message_of(out);
    ::setrlimit(RLIMIT_FSIZE, &saved);
  }
  std::signal(SIGXFSZ, saved_handler);
  EXPECT_EQ(message, target + ": cannot write: " + std::strerror(EFBIG));
  EXPECT_EQ(file_content(target), "old\n");
  EXPECT_EQ(dir.names(), only_target);
}

TEST_F(OutputFileTest, FolderMissingOrTargetNotReplaceable) {
  const std::string nowhere = dir.file("no-such-folder/out.dat");
  try {
    OutputFile out(nowhere);
    ADD_FAILURE() << "created a file in a missing folder";
  } catch (const setupio::InputError &e) {
    EXPECT_EQ(std::string(e.what()), nowhere + ": cannot create: " + std::strerror(ENOENT));
  }

  // A folder in the target's place: refused at once, before anything is written; the folder
  // and its content stay.
  const std::string folder = dir.file("out.dir");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  dir.write("out.dir/keep", "kept");
  try {
    OutputFile out(folder);
    ADD_FAILURE() << "opened a folder as output";
  } catch (const setupio::InputError &e) {
    EXPECT_EQ(std::string(e.what()), folder + ": cannot write: " + std::strerror(EISDIR));
  }
  EXPECT_EQ(file_content(folder + "/keep"), "kept");
  std::vector<std::string> names = dir.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out.dat", "out.dir"}));
}

TEST_F(OutputFileTest, SymbolicLinksAreFollowedAndStay) {
  // Relative links are read from the link's folder; a chain is followed to its end; the file
  // at the end of it need not exist yet. The temporary file lives beside the final target.
  ASSERT_EQ(::mkdir(dir.file("results").c_str(), 0755), 0);
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> what it points to
    std::string final_target;                                // relative to the folder
    bool target_exists;
  };
  const Case cases[] = {
      {"relative link to an existing file", {{"a.dat", "results/a-real.dat"}}, "results/a-real.dat", true},
      {"link to a file not there yet", {{"b.dat", "results/b-real.dat"}}, "results/b-real.dat", false},
      {"chain of two links", {{"c.dat", "results/c-link.dat"}, {"results/c-link.dat", "c-real.dat"}},
       "results/c-real.dat", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &[link, to] : c.links) ASSERT_EQ(::symlink(to.c_str(), dir.file(link).c_str()), 0);
    if (c.target_exists) dir.write(c.final_target, "old\n");
    const std::string link = dir.file(c.links.front().first);
    {
      OutputFile out(link);
      out.write("new\n");
      out.commit();
    }
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(file_content(dir.file(c.final_target)), "new\n");
  }
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir.path() / "results"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a-real.dat", "b-real.dat", "c-link.dat", "c-real.dat"}));
}

TEST_F(OutputFileTest, DeviceIsWrittenInPlace) {
  {
    OutputFile out("/dev/null");
    out.write("anything\n");
    EXPECT_NO_THROW(out.commit());
  }
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  OutputFile full("/dev/full");
  full.write("x\n");
  EXPECT_EQ(message_of(full), std::string("/dev/full: cannot write: ") + std::strerror(ENOSPC));
}

}  // namespace
