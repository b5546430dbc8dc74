/*
 * Tests InstanceLock::Acquire on a lock file. A second claim is refused with a message naming the
 * path and the holding process. The lock is free again once its holder is released or dies. A lock
 * file that cannot be opened is reported with its path.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

TEST(InstanceLock, SecondClaimIsRefusedAndNamesTheHolderUntilReleased) {
  TempDir dir;
  const std::string path = dir.File("station.lock");
  std::string error;
  auto first = InstanceLock::Acquire(path, error);
  ASSERT_NE(first, nullptr) << error;

  // flock belongs to the open file description, so a second open in this process conflicts
  // exactly as another process would.
  auto second = InstanceLock::Acquire(path, error);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(error.find("in use by process " + std::to_string(getpid())), std::string::npos)
      << error;
  EXPECT_NE(error.find(path), std::string::npos) << error;

  // Destroying the holder releases the lock, so the next claim succeeds.
  first.reset();
  error.clear();
  auto third = InstanceLock::Acquire(path, error);
  EXPECT_NE(third, nullptr) << error;
}

TEST(InstanceLock, ReleasedWhenTheHolderDiesWithoutCleaningUp) {
  TempDir dir;
  const std::string path = dir.File("station.lock");
  // The child reports through the pipe once it has tried to claim the lock, so the parent's claim
  // never races the child's.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = fork();
  if (child == 0) {
    std::string e;
    auto lock = InstanceLock::Acquire(path, e);
    const char c = lock ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    pause();  // killed below, never unlocks by itself
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has tried.
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ('1', c);
  std::string error;
  EXPECT_EQ(InstanceLock::Acquire(path, error), nullptr);
  EXPECT_NE(error.find("process " + std::to_string(child)), std::string::npos) << error;
  // SIGKILL gives the child no chance to clean up, so only the release on process exit can free
  // the lock. waitpid makes sure the child has exited before the next claim.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_NE(InstanceLock::Acquire(path, error), nullptr) << error;
  close(ready[0]);
  close(ready[1]);
}

TEST(InstanceLock, UnopenableLockFileSaysWhy) {
  std::string error;
  EXPECT_EQ(InstanceLock::Acquire("/nonexistent-dir/x.lock", error), nullptr);
  EXPECT_NE(error.find("cannot open the station lock /nonexistent-dir/x.lock"), std::string::npos)
      << error;
}

}  // namespace
}  // namespace nvl::test
