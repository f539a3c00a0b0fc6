#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/core/supervisor/service_files.hpp"
#include "app/core/supervisor/supervisor_test_support.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel_desktop::service {
namespace {

using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel_desktop::testing::fakeServiceProgram;
using ombrel_desktop::testing::PrivateRunFolder;

TEST(ServiceFiles, PidAndLogFilesAreNamedByInstanceAndProgramInAPrivateFolder) {
  EXPECT_EQ(fnv1a64Hex("abc"), "e71fa2190541574b");
  EXPECT_EQ(fnv1a64Hex(""), "cbf29ce484222325");
  PrivateRunFolder run;
  auto pid = pid_file_for("ombrel-streamer", "abc");
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, run.path() / "dev.brevant.ombrel.mac" / "ombrel-streamer-e71fa2190541574b.pid");
  EXPECT_EQ(*log_file_for("ombrel-streamer", "abc"), run.path() / "dev.brevant.ombrel.mac" / "ombrel-streamer-e71fa2190541574b.log");
  EXPECT_EQ(std::filesystem::status(pid->parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(ServiceFiles, PidFileContents) {
  struct Case {
    const char* text;
    std::optional<uint32_t> pid;
  };
  for (Case c : {Case{"123", 123u}, Case{" 42\n", 42u}, Case{"+7", 7u}, Case{"4294967295", 4294967295u},
                 Case{"4294967296", std::nullopt}, Case{"-1", std::nullopt}, Case{"++1", std::nullopt},
                 Case{"12 34", std::nullopt}, Case{"", std::nullopt}, Case{"0x10", std::nullopt}}) {
    EXPECT_EQ(parsePid(c.text), c.pid) << '"' << c.text << '"';
  }
}

// Starts the program detached from this process (its parent exits), so it is
// handed to init or the nearest subreaper like a copy left by an ended app.
pid_t startOrphan(const std::filesystem::path& program) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      ::execl(program.c_str(), program.c_str(), "--display-service", nullptr);
      ::_exit(127);
    }
    [[maybe_unused]] auto n = ::write(ends[1], &child, sizeof child);
    ::_exit(0);
  }
  ::close(ends[1]);
  pid_t orphan = -1;
  [[maybe_unused]] auto n = ::read(ends[0], &orphan, sizeof orphan);
  ::close(ends[0]);
  ::waitpid(middle, nullptr, 0);
  return orphan;
}

TEST(ServiceFiles, OnlyAnOrphanedCopyOfTheServiceProgramIsTrusted) {
  const auto program = fakeServiceProgram();
  const std::filesystem::path app = "/nonexistent/ombrel-desktop";
  pid_t orphan = startOrphan(program);
  ASSERT_GT(orphan, 0);
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(orphan) + "/exe", ec) == program;
  }));
  EXPECT_TRUE(isOrphanedCopy(orphan, program, app));
  // Another program's copy, or the same program under another path, is not ours.
  EXPECT_FALSE(isOrphanedCopy(orphan, "/bin/sleep", app));
  EXPECT_FALSE(isOrphanedCopy(orphan, program.parent_path() / "other" / program.filename(), app));

  // A copy whose parent is still a running app is supervised by it.
  ChildProcess child({.arguments = {program.string()}, .environment = {}, .pipeStdin = true, .inChild = {}});
  ASSERT_TRUE(child.waitForStdout("fake service up"));
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  EXPECT_FALSE(isOrphanedCopy(child.pid(), program, self));
  EXPECT_TRUE(isOrphanedCopy(child.pid(), program, app));

  // Unrelated, gone and impossible pids.
  ChildProcess sleeper({.arguments = {"/bin/sleep", "30"}, .environment = {}, .pipeStdin = false, .inChild = {}});
  EXPECT_FALSE(isOrphanedCopy(sleeper.pid(), program, app));
  EXPECT_FALSE(isOrphanedCopy(1, program, app));
  EXPECT_FALSE(isOrphanedCopy(0, program, app));
  EXPECT_FALSE(isOrphanedCopy(0xFFFFFFF0u, program, app));
  EXPECT_FALSE(isOrphanedCopy(static_cast<uint32_t>(::getpid()), program, app));

  ::kill(orphan, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !processExists(orphan); }));
  EXPECT_FALSE(isOrphanedCopy(orphan, program, app));
}

}  // namespace
}  // namespace ombrel_desktop::service
