// The real dlv on a Go program and a Go test: started from the command line
// the adapter gives, reached through whichever address form the installed dlv
// takes, it must stop at a breakpoint.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "host/debug/adapter.hpp"
#include "host/debug/client.hpp"
#include "lib/base/gofmt.hpp"
#include "host/debug/fixtures_test.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::debug {
namespace {

using testing::AddProgram;

// Calls add from a test, so the breakpoint inside add in main.go is reached in the test binary as
// well as in the program.
constexpr const char* TestFile = R"(package main

import "testing"

func TestAdd(t *testing.T) {
	if add(2, 3) != 5 {
		t.Fatal("add")
	}
}
)";

struct Stopped {
  int line = 0;
  std::string reason;
};

// Runs the adapter's command line in a shell of its own process group, talks
// DAP to it and gives where it first stopped.
Result<Stopped> debugUntilStopped(Delve& dlv, const std::string& dir, const std::string& file, int line) {
  // Open comes before the shell starts, because it supplies both the command line to run and the
  // link that dlv is reached through.
  auto opened = dlv.Open();
  if (!opened) return Fail(opened.error());
  // One deadline covers the whole exchange, including the time dlv takes to compile the program.
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), std::chrono::minutes(4));
  proctree::Exec shell;
  shell.cmd = proctree::Cmd("/bin/sh", {"-c", opened->line});
  shell.cmd.dir = dir;
  std::string errors;
  // Runs while the shell does, on another thread than the reader of errors. The text is therefore
  // read after the join.
  shell.errors = [&](std::string_view b) { errors.append(b.substr(0, 4096)); };
  // Run blocks until the shell ends or the context is cancelled, so it needs a thread of its own.
  std::thread run([&, c = ctx] { (void)proctree::Run(c, shell); });
  Result<Stopped> out = Fail(base::New("not stopped"));
  {
    auto conn = opened->link->Connect();
    if (!conn) {
      // The cancel has to precede the join, which would otherwise wait for a dlv that may still be
      // running.
      cancel();
      run.join();
      return Fail(base::Errorf("%w (dlv said: %s)", conn.error(), errors));
    }
    Client c(std::move(*conn));
    // The steps sit in a lambda so that an early return still passes the cancel and the join
    // below. Destroying a thread that is still joinable would terminate the test program.
    out = [&]() -> Result<Stopped> {
      if (auto s = c.Call(ctx, "initialize", json::RawJSON{R"({"adapterID":"go","linesStartAt1":true,"pathFormat":"path"})"}, nullptr); !s)
        return Fail(s.error());
      if (auto s = c.Call(ctx, "launch", dlv.Launch(dir, dir), nullptr); !s) return Fail(s.error());
      std::string bp = R"({"source":{"path":")" + dir + "/" + file + R"("},"breakpoints":[{"line":)" +
                       std::to_string(line) + "}]}";
      // Breakpoints go in before configurationDone, which lets the program run; set later, they
      // could miss the one call of add.
      if (auto s = c.Call(ctx, "setBreakpoints", json::RawJSON{bp}, nullptr); !s) return Fail(s.error());
      if (auto s = c.Call(ctx, "configurationDone", json::RawJSON{"{}"}, nullptr); !s) return Fail(s.error());
      while (auto ev = c.NextEvent(ctx)) {
        // Output and other events arrive on the same stream and are passed over until the program
        // stops.
        if (ev->Event != "stopped") continue;
        auto body = json::Parse(ev->Body.text);
        if (!body) return Fail(body.error());
        int64_t thread = (*body)["threadId"].get<int64_t>();
        json::RawJSON st;
        if (auto s = c.Call(ctx, "stackTrace", json::RawJSON{R"({"threadId":)" + std::to_string(thread) + "}"}, &st); !s)
          return Fail(s.error());
        auto frames = json::Parse(st.text);
        if (!frames) return Fail(frames.error());
        // Frame 0 is the innermost one, so its line is where the program stands.
        Stopped at{int((*frames)["stackFrames"][0]["line"].get<int64_t>()), (*body)["reason"].get<std::string>()};
        (void)c.Call(ctx, "disconnect", json::RawJSON{R"({"terminateDebuggee":true})"}, nullptr);
        return at;
      }
      return Fail(c.Failure() ? c.Failure() : base::New("no stop"));
    }();
  }
  cancel();
  run.join();
  return out;
}

TEST(Delve, StopsAtABreakpointInAProgramAndATest) {
  // Missing tools fail the test instead of skipping it, so a broken set-up cannot pass unnoticed.
  if (!proctree::LookPath("dlv") || !proctree::LookPath("go")) GTEST_FAIL() << "dlv and go are installed by the set-up";
  testkit::TempDir dir;
  testkit::WriteFile(dir.path + "/go.mod", "module example.com/add\n\ngo 1.19\n");
  testkit::WriteFile(dir.path + "/main.go", AddProgram);
  testkit::WriteFile(dir.path + "/main_test.go", TestFile);
  // Asks the installed dlv which address form it takes, so one run covers the one form that this
  // machine uses.
  const bool unix = ProbeDelveUnix();
  struct Case {
    std::string name;
    GoLaunch launch;
  };
  const Case cases[] = {
      {"program", GoLaunch{"debug", ".", {}, {}}},
      {"test", GoLaunch{"test", ".", {"-test.run", "^TestAdd$"}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (unix ? " over a Unix socket" : " over the loopback"));
    Delve dlv(c.launch, unix);
    auto at = debugUntilStopped(dlv, dir.path, "main.go", 7);
    ASSERT_TRUE(at) << at.error().Text();
    EXPECT_EQ(at->line, 7);
    EXPECT_EQ(at->reason, "breakpoint");
  }
}

}  // namespace
}  // namespace qm::debug
