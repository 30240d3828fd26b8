/*
 * Checks the process helpers against the kernel: the cached process and thread ids, their reset in
 * a forked child, the root and session rule, the exe link read under the system root, and the
 * immediate exit. The image path cases build a fake proc/123/exe symlink inside a temporary root,
 * which the test uses as that system root. Forked children report back through a pipe or a file
 * and end with `_exit`.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/error/win_error.h"
#include "platform/fs/paths.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace {

TEST(ProcessTest, IdsAreTheKernels) {
  EXPECT_EQ(current_process_id(), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(current_thread_id(), static_cast<uint32_t>(::syscall(SYS_gettid)));
  uint32_t other = 0;
  // A second thread has its own thread_local cache, so it must see a different, non-zero id.
  std::thread([&] { other = current_thread_id(); }).join();
  EXPECT_NE(other, current_thread_id());
  EXPECT_NE(other, 0u);
}

TEST(ProcessTest, AForkedChildSeesItsOwnIds) {
  uint32_t parent_pid = current_process_id();
  uint32_t parent_tid = current_thread_id();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The fork handler zeroed the cached ids, so both are read fresh; the child's only thread has
    // a tid equal to its pid.
    uint32_t ids[2] = {current_process_id(), current_thread_id()};
    (void)!::write(fds[1], ids, sizeof ids);
    ::_exit(0);
  }
  uint32_t ids[2] = {0, 0};
  ASSERT_EQ(::read(fds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(ids[0], static_cast<uint32_t>(child));
  EXPECT_EQ(ids[1], static_cast<uint32_t>(child));
  EXPECT_NE(ids[0], parent_pid);
  // The handler runs only in the child, so the parent's cached tid survives.
  EXPECT_EQ(current_thread_id(), parent_tid);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ProcessTest, RootIsAdministratorInSessionZero) {
  EXPECT_EQ(is_administrator(), ::geteuid() == 0);
  // Seeded non-zero so that a root run proves 0 was written.
  uint32_t session = 12345;
  ASSERT_TRUE(current_session_id(&session));
  if (::geteuid() == 0) {
    EXPECT_EQ(session, 0u);
  } else {
    EXPECT_NE(session, 0u);
  }
}

TEST(ProcessImagePathTest, OwnProcessIsThisTestBinary) {
  testing_support::TempRoot root;
  ::setenv("DOVADOD_SYSROOT", "/", 1);  // the real /proc; the root restores the old value
  std::string path;
  ASSERT_TRUE(process_image_path(current_process_id(), &path));
  EXPECT_EQ(path.front(), '/');
  EXPECT_TRUE(path.ends_with("/platform_process_test")) << path;
  EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path;
}

TEST(ProcessImagePathTest, ReadsTheLinkUnderTheSystemRoot) {
  testing_support::TempRoot root;
  // At 3010 bytes it fills the 256, 512, 1024 and 2048 byte buffers, so the read succeeds only at
  // 4096.
  const std::string long_target = "/opt/" + std::string(3000, 'x') + "/tool";
  struct Case {
    std::string target;
    std::string path;
  } cases[] = {
      {"/usr/bin/foo (deleted)", "/usr/bin/foo"},
      {"/usr/bin/foo", "/usr/bin/foo"},
      {"/tmp/a (deleted)/b", "/tmp/a (deleted)/b"},
      {long_target, long_target},
  };
  ASSERT_EQ(create_directories(root.file("proc/123")), 0u);
  const std::string link = root.file("proc/123/exe");
  for (const Case& c : cases) {
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
    std::string path;
    ASSERT_TRUE(process_image_path(123, &path)) << c.target;
    EXPECT_EQ(path, c.path);
  }

  std::string path = "untouched";
  set_last_error(0);
  // No proc/124 exists, so readlink fails with ENOENT, reported as kErrorFileNotFound, and the
  // output is left unchanged.
  EXPECT_FALSE(process_image_path(124, &path));
  EXPECT_EQ(last_error(), kErrorFileNotFound);
  EXPECT_EQ(path, "untouched");
}

// What a stream still buffers reaches its file; atexit handlers do not run.
TEST(ProcessTest, ExitNowFlushesStreamsAndSkipsExitHandlers) {
  testing_support::TempRoot root;
  const std::string path = root.file("out.txt");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) ::_exit(99);
    static char buffer[4096];
    // Full buffering holds "buffered" until `exit_process_now` flushes it; " atexit" would show up
    // only if exit handlers ran.
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
    std::atexit([] { std::fputs(" atexit", out); });
    std::fputs("buffered", out);
    exit_process_now(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(testing_support::ReadFile(path), "buffered");
}

}  // namespace
}  // namespace platform
