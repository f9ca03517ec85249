/*
 * Checks that Close waits for running tasks and turns new ones away, and that threads of finished
 * tasks are joined along the way. Events hold tasks open or report their end, so the checks do not
 * hang on timing. The second test counts the process's threads in /proc, which shows a thread left
 * unjoined as well as one still running.
 */
#include "lib/guard/tasks.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/guard/guard.hpp"

using namespace qm;
using namespace std::chrono_literals;

namespace {

// Linux lists each thread of the process as a directory there; names starting with a dot are not
// threads. Zero means the directory could not be opened.
size_t threadsOfThisProcess() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

}  // namespace

TEST(Tasks, CloseWaitsForEveryTaskAndRefusesNewOnes) {
  guard::Tasks tasks;
  base::Event release;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; i++)
    ASSERT_TRUE(tasks.Go("waiting", [&] {
      release.Wait(Ctx::Background());
      ended++;
    }));
  EXPECT_EQ(tasks.Running(), 4u);

  // Both closers return only once the tasks have ended.
  std::atomic<int> closed{0};
  std::thread first([&] {
    tasks.Close();
    EXPECT_EQ(ended.load(), 4);
    closed++;
  });
  std::thread second([&] {
    tasks.Close();
    EXPECT_EQ(ended.load(), 4);
    closed++;
  });
  while (tasks.Go("late", [] {})) std::this_thread::yield();  // until Close has begun
  // The four tasks are still held by the event, so neither closer can have returned.
  EXPECT_EQ(closed.load(), 0);
  release.Set();
  first.join();
  second.join();
  EXPECT_EQ(closed.load(), 2);

  bool ran = false;
  EXPECT_FALSE(tasks.Go("after close", [&] { ran = true; }));
  EXPECT_FALSE(ran);
  // Close moved the entries out of the group's list, so there is nothing left to count.
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST(Tasks, AFaultEndsItsTaskOnlyAndFinishedThreadsAreJoined) {
  std::vector<std::string> logged;
  base::Mutex mu;
  guard::SetLogger(std::make_shared<base::FuncLogger>([&](std::string_view l) {
    base::Lock g(mu);
    logged.emplace_back(l);
  }));
  const size_t before = threadsOfThisProcess();
  {
    guard::Tasks tasks;
    ASSERT_TRUE(tasks.Go("failing on purpose", [] { throw std::runtime_error("boom"); }));
    for (int i = 0; i < 200; i++) {
      base::Event done;
      // The task gets a copy of the event, which shares its state with the one waited on below.
      ASSERT_TRUE(tasks.Go("short", [done]() mutable { done.Set(); }));
      done.Wait(Ctx::Background());
    }
    while (tasks.Running() > 0) std::this_thread::sleep_for(1ms);
    // One more Go joins what has finished: no thread of an ended task is left.
    base::Event last;
    ASSERT_TRUE(tasks.Go("short", [last] { last.Wait(Ctx::Background()); }));
    // One thread above the starting count is the task held by last; the 201 earlier ones are gone.
    EXPECT_LE(threadsOfThisProcess(), before + 1);
    // Without this the group's destructor would wait for ever on the held task.
    last.Set();
  }
  EXPECT_EQ(threadsOfThisProcess(), before);
  // The logger refers to locals of this test, so it is taken out before they go.
  guard::SetLogger(nullptr);
  base::Lock g(mu);
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged[0].find("panic in failing on purpose, recovered: boom"), std::string::npos) << logged[0];
}
