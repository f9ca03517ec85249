// The keeper's question as the user meets it: a real dialog on the tests'
// display, answered with keys through xdotool.
#include "cmd/quillmere-app/keeperconfirm.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cmd/quillmere-app/desktop_test.hpp"
#include "cmd/quillmere-app/keeper_test.hpp"

// Fontconfig's caches, filled as a dialog draws its text, live as long as the
// process: the test program's leak suppressions (window_test.cpp) name them.

namespace qm::app {
namespace {

using testing::Desktop;
using namespace std::chrono_literals;

TEST(Confirm, OnlyRestartSaysYes) {
  auto& desktop = Desktop::Get();
  struct Case {
    std::vector<std::string> keys;
    bool yes;
  } cases[] = {{{"Return"}, false}, {{"Escape"}, false}, {{"Tab", "Return"}, true}, {{"Tab", "space"}, true}};
  for (const auto& c : cases) {
    auto answer = std::async(std::launch::async, [&] { return confirm(desktop.Loop(), "Restart it?"); });
    for (const auto& k : c.keys) EXPECT_EQ(testing::XdoOnDialog(k), 0) << k;
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << c.keys.back();
    EXPECT_EQ(answer.get(), c.yes) << c.keys.front() << " " << c.keys.back();
    // The next case must not find this dialog on its way out.
    for (int i = 0; i < 100 && testing::Xdo({"search", "--onlyvisible", "--name", "^Restart Quillmere\\?$"}) == 0; ++i)
      std::this_thread::sleep_for(50ms);
  }
}

// No answer in time is no, and the dialog does not stay behind.
TEST(Confirm, NoAnswerInTimeIsNo) {
  auto& desktop = Desktop::Get();
  EXPECT_FALSE(confirm(desktop.Loop(), "Restart it?", 300ms));
  desktop.Loop().Run([] {});
  EXPECT_NE(testing::Xdo({"search", "--onlyvisible", "--name", "^Restart Quillmere\\?$"}), 0) << "the dialog is still shown";
  bool onLoop = true;
  desktop.Loop().Run([&] { onLoop = confirm(desktop.Loop(), "asked on the loop itself"); });
  EXPECT_FALSE(onLoop) << "the loop cannot wait for its own dialog";
}

}  // namespace
}  // namespace qm::app
