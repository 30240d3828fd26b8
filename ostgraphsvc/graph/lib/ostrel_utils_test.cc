/*
 * Tests run the OstrelUtils helpers against a temporary root and a captured log. Appends return
 * byte counts and leave owner-only files. A file locked by another holder or planted at the name
 * is refused with -3, and a write the file system refuses gives -4. Each failure adds exactly one
 * log line. Logging keeps text verbatim, and the temporary folder obeys a 260-character limit.
 */
#include "graph/ostrel_utils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "graph/router_log.h"
#include "graph/string.h"
#include "tests/support/started_log.h"
#include "tests/support/temp_root.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempRoot;
using testing_support::WriteFile;

// The prefix each log line from the write helper carries in this format: process tag, then
// function tag.
constexpr char kWriteLine[] = " vedororore OstrelUtils::ostwinutls_write_txt2file ";
constexpr std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

class OstrelUtilsTest : public ::testing::Test {
 protected:
  std::string Log() const { return log_.text(); }

  testing_support::StartedLog log_{0};
  // Bound to the log's temporary root, so log_ must stay declared first, since members are built
  // in declaration order.
  const testing_support::TempRoot& root_ = log_.root();
};

TEST_F(OstrelUtilsTest, AppendsToTheFileCreatingItOwnerOnly) {
  String path(root_.file("dump.txt").c_str());
  // With the umask cleared, the owner-only mode checked below can come only from the helper's
  // create mode or narrowing.
  mode_t old_mask = ::umask(0);
  EXPECT_EQ(OstrelUtils::ostwinutls_write_txt2file(path, nullptr), 0);
  ::umask(old_mask);
  ASSERT_TRUE(std::filesystem::exists(path.c_str()));
  // 7 bytes for "flow 1\n" and 12 for the next line, whose '%' is written as is.
  EXPECT_EQ(OstrelUtils::ostwinutls_write_txt2file(path, "flow 1\n"), 7);
  EXPECT_EQ(OstrelUtils::ostwinutls_write_txt2file(path, "flow 2 100%\n"), 12);
  EXPECT_EQ(ReadFile(path.c_str()), "flow 1\nflow 2 100%\n");
  EXPECT_EQ(std::filesystem::status(path.c_str()).permissions(), kOwnerOnly);
  EXPECT_EQ(Log(), "");
}

// A dump file of ours that an older run or a lax umask left readable by
// others is narrowed before more is appended.
TEST_F(OstrelUtilsTest, AnOwnFileLeftWiderIsNarrowed) {
  std::string path = root_.file("dump.txt");
  WriteFile(path, "old\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(OstrelUtils::ostwinutls_write_txt2file(String(path.c_str()), "new\n"), 4);
  EXPECT_EQ(ReadFile(path), "old\nnew\n");
  EXPECT_EQ(std::filesystem::status(path).permissions(), kOwnerOnly);
}

TEST_F(OstrelUtilsTest, ASecondOpenerIsRefused) {
  std::string path = root_.file("dump.txt");
  // The holder takes the exclusive lock first, so the helper's non-blocking flock fails with
  // EWOULDBLOCK and returns -3.
  int holder = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(OstrelUtils::ostwinutls_write_txt2file(String(path.c_str()), "lost"), -3);
  ::close(holder);
  // Once the lock is released, the same path works; the refused call wrote nothing, so the file
  // holds just "kept".
  EXPECT_EQ(OstrelUtils::ostwinutls_write_txt2file(String(path.c_str()), "kept"), 4);
  EXPECT_EQ(ReadFile(path), "kept");
  EXPECT_EQ(Log(), std::string(kWriteLine) + "Tempfile CreateFile failed\n");
}

TEST_F(OstrelUtilsTest, FailuresAreLoggedAndReturnedAsCodes) {
  struct Case {
    std::string path;
    int result;
    const char* message;
  } cases[] = {
      {root_.file("missing/dump.txt"), -3, "Tempfile CreateFile failed"},
      // A device is not a dump file.
      {"/dev/full", -3, "Tempfile CreateFile failed"},
  };
  // Each case must add exactly one log line: the missing folder fails the open, and the device is
  // refused as a dump file.
  for (const Case& c : cases) {
    std::string before = Log();
    EXPECT_EQ(OstrelUtils::ostwinutls_write_txt2file(String(c.path.c_str()), "text"), c.result)
        << c.path;
    EXPECT_EQ(Log(), before + kWriteLine + c.message + "\n");
  }
}

// A write the file system refuses: a child whose file-size limit the dump
// file has already reached (the log file stays well below it).
TEST_F(OstrelUtilsTest, AFailedWriteIsLoggedAndReturned) {
  constexpr off_t kLimit = 1 << 20;
  std::string path = root_.file("dump.txt");
  WriteFile(path, "");
  // Grown to exactly the limit, so the child's first four-byte append exceeds RLIMIT_FSIZE with
  // nothing written.
  ASSERT_EQ(::truncate(path.c_str(), kLimit), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {static_cast<rlim_t>(kLimit), static_cast<rlim_t>(kLimit)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    _exit(OstrelUtils::ostwinutls_write_txt2file(String(path.c_str()), "text") == -4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Log(), std::string(kWriteLine) + "WriteFile failed. Written 0\n");
  // The child's log line reaches this log, and the file is still exactly the limit long.
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(kLimit));
}

// The temporary folder is shared: whatever another account planted at the
// name is refused, and neither it nor what it points at is written.
TEST_F(OstrelUtilsTest, PlantedNamesAreRefusedAndTheirTargetsUnchanged) {
  const std::string target = root_.file("target.txt");
  enum Plant { kSymlink, kDanglingSymlink, kHardLink, kFifo, kOtherUsersFile };
  for (Plant plant : {kSymlink, kDanglingSymlink, kHardLink, kFifo, kOtherUsersFile}) {
    SCOPED_TRACE(plant);
    if (plant == kOtherUsersFile && ::geteuid() != 0) {
      std::printf("another account's file: needs root to make one, not checked\n");
      continue;
    }
    const std::string path = root_.file("dump.txt");
    std::filesystem::remove(path);
    std::filesystem::remove(target);
    int reader = -1;
    switch (plant) {
      case kSymlink:
        WriteFile(target, "keep");
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
      case kDanglingSymlink:
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
      case kHardLink:
        WriteFile(target, "keep");
        ASSERT_EQ(::link(target.c_str(), path.c_str()), 0);
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // A non-blocking reader keeps the FIFO open, so the refusal comes from the file-type
        // check. The read below returning 0 shows no bytes arrived.
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        break;
      case kOtherUsersFile:
        WriteFile(path, "keep");
        // Needs root to hand the file to another uid, which is why this plant is skipped
        // otherwise.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        break;
    }
    const std::string before = Log();
    EXPECT_EQ(OstrelUtils::ostwinutls_write_txt2file(String(path.c_str()), "lost"), -3);
    EXPECT_EQ(Log(), before + kWriteLine + "Tempfile CreateFile failed\n");
    switch (plant) {
      case kSymlink:
      case kHardLink:
        EXPECT_EQ(ReadFile(target), "keep");
        break;
      case kDanglingSymlink:
        // Creating through the dangling link would have made the target, so it must still not
        // exist.
        EXPECT_FALSE(std::filesystem::exists(target));
        break;
      case kFifo: {
        char buf[8];
        EXPECT_EQ(::read(reader, buf, sizeof buf), 0);
        ::close(reader);
        break;
      }
      case kOtherUsersFile:
        EXPECT_EQ(ReadFile(path), "keep");
        break;
    }
  }
}

TEST_F(OstrelUtilsTest, LogWritesToTheFileOrWithoutAPathToTheLog) {
  std::string path = root_.file("dump.txt");
  OstrelUtils::ostwinutls_log(String(path.c_str()), String("to the file %d\n"));
  EXPECT_EQ(ReadFile(path), "to the file %d\n");
  EXPECT_EQ(Log(), "");

  // With an empty path, the text is logged after a newline, and its "%s" prints literally; the
  // file is untouched.
  OstrelUtils::ostwinutls_log(String(), String("flow table 100%s"));
  EXPECT_EQ(Log(), " vedororore OstrelUtils::ostwinutls_log \nflow table 100%s\n");
  EXPECT_EQ(ReadFile(path), "to the file %d\n");
}

// The temporary folder without its trailing "/", and only while it fits the
// 260 characters (its separator and NUL included) dump paths were made for.
TEST_F(OstrelUtilsTest, TemporaryFolder) {
  const char* old = ::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  // 258 characters: with separator and NUL that makes 260, the most accepted, so one more
  // character fails.
  const std::string longest = "/" + std::string(257, 't');
  struct Case {
    std::string tmpdir;
    bool ok;
    std::string folder;
  } cases[] = {
      {"/var/tmp/", true, "/var/tmp"},
      {"", true, "/tmp"},
      {longest, true, longest},
      {longest + "t", false, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    String folder("unchanged");
    const std::string before = Log();
    EXPECT_EQ(OstrelUtils::ostwinutls_get_temppath(&folder), c.ok);
    EXPECT_EQ(std::string(folder.c_str()), c.folder);
    EXPECT_EQ(Log(), before + (c.ok ? ""
                                    : " vedororore OstrelUtils::ostwinutls_get_temppath "
                                      "GetTempPath failed\n"));
  }
  // TMPDIR is restored or removed as it was, so later tests see the original temporary folder.
  if (old != nullptr)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
