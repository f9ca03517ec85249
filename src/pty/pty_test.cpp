#include "pty/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "lib/base/fd.hpp"
#include "lib/proctree/procfs.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::pty {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<UnixPty> open() {
  auto p = New();
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

// Everything the program writes until its terminal reports the end, within a
// generous limit.
std::string readAll(Pty& p) {
  std::string out;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + 30s;
  auto r = std::async(std::launch::async, [&] {
    for (;;) {
      auto n = p.Read(buf, sizeof buf);
      if (!n) return;
      out.append(buf, *n);
    }
  });
  if (r.wait_until(until) != std::future_status::ready) {
    ADD_FAILURE() << "the program's output did not end; so far: " << out;
    (void)p.Close();
    r.wait();
  }
  return out;
}

// Reads until the output holds the text; false when the terminal ends first.
bool readUntil(Pty& p, std::string_view text, std::string* got = nullptr) {
  std::string out;
  char buf[256];
  while (out.find(text) == std::string::npos) {
    auto n = p.Read(buf, sizeof buf);
    if (!n) {
      ADD_FAILURE() << "the terminal ended before \"" << text << "\"; output so far: " << out;
      return false;
    }
    out.append(buf, *n);
  }
  if (got) *got = std::move(out);
  return true;
}

TEST(Pty, ResizeSetsColumnsThenRows) {
  auto p = open();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Resize(100, 30));
  struct winsize w{};
  ASSERT_EQ(::ioctl(p->Master(), TIOCGWINSZ, &w), 0);
  EXPECT_EQ(w.ws_col, 100);
  EXPECT_EQ(w.ws_row, 30);
  // The program sees the same size.
  Cmd c = p->Command("/bin/sh", {"-c", "stty size"});
  ASSERT_TRUE(c.Start());
  std::string out = readAll(*p);
  EXPECT_TRUE(c.Wait());
  EXPECT_EQ(out, "30 100\r\n");
}

TEST(Pty, ProgramLeadsItsSessionOnItsControllingTerminal) {
  auto p = open();
  ASSERT_TRUE(p);
  // Opening /dev/tty works only for a process with a controlling terminal.
  Cmd c = p->Command("/bin/sh", {"-c", "exec 3</dev/tty && echo has-tty; read line"});
  ASSERT_TRUE(c.Start());
  pid_t pid = c.Pid();
  ASSERT_TRUE(readUntil(*p, "has-tty"));
  auto st = proctree::procfs::ReadStat(pid);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->session, pid);
  EXPECT_EQ(st->pgrp, pid);
  ASSERT_TRUE(p->Write("\n"));
  EXPECT_TRUE(c.Wait());
  EXPECT_EQ(c.ProcessState->Status, 0);
}

TEST(Pty, SignalToTheGroupReachesChildren) {
  auto p = open();
  ASSERT_TRUE(p);
  Cmd c = p->Command("/bin/sh", {"-c", "sleep 100 & echo $!; wait"});
  ASSERT_TRUE(c.Start());
  std::string out;
  ASSERT_TRUE(readUntil(*p, "\n", &out));
  pid_t child = std::stoi(out);
  ASSERT_TRUE(testkit::Alive(child));
  ASSERT_EQ(::kill(-c.Pid(), SIGTERM), 0);
  auto w = c.Wait();
  EXPECT_FALSE(w);
  EXPECT_EQ(c.ProcessState->Signal, SIGTERM);
  EXPECT_TRUE(testkit::Eventually([&] { return !testkit::Alive(child); }));
}

TEST(Pty, StartAndWaitOnlyOnce) {
  auto p = open();
  ASSERT_TRUE(p);
  Cmd c = p->Command("/bin/sh", {"-c", "exit 3"});
  auto notYet = c.Wait();
  ASSERT_FALSE(notYet);
  EXPECT_EQ(notYet.error().Text(), "exec: not started");
  ASSERT_TRUE(c.Start());
  auto again = c.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "exec: already started");
  auto first = c.Wait();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "exit status 3");
  EXPECT_EQ(c.ProcessState->Status, 3);
  auto second = c.Wait();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "exec: Wait was already called");
}

// A pty of someone else's making cannot start a command.
class OtherPty : public Pty {
 public:
  Status Close() override { return {}; }
  Cmd Command(std::string name, std::vector<std::string> args) override {
    args.insert(args.begin(), name);
    return Cmd(this, name, std::move(args));
  }
  Cmd CommandContext(const Ctx&, std::string name, std::vector<std::string> args) override {
    return Command(std::move(name), std::move(args));
  }
  int Fd() const override { return -1; }
  std::string Name() const override { return "other"; }
  Result<size_t> Read(char*, size_t) override { return size_t(0); }
  Status Resize(int, int) override { return {}; }
  Result<size_t> Write(std::string_view b) override { return b.size(); }
};

TEST(Pty, ForeignPtyIsRefused) {
  OtherPty o;
  Cmd c = o.Command("/bin/true", {});
  auto st = c.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "pty: invalid command");
  EXPECT_FALSE(c.Process);
}

TEST(Pty, StartFailureIsThePlatforms) {
  auto p = open();
  ASSERT_TRUE(p);
  Cmd c = p->Command("/nonexistent/program");
  auto st = c.Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("/nonexistent/program"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(c.Process);
  // The pair is still whole: its terminal side is still the host's.
  EXPECT_GE(p->Slave(), 0);
}

TEST(Pty, CloseTwiceAndAfterAFailingEnd) {
  auto p = open();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Close());
  EXPECT_TRUE(p->Close());

  auto q = open();
  ASSERT_TRUE(q);
  int slave = q->Slave();
  // The controlling side is already gone, so closing it fails.
  ::close(q->Master());
  auto st = q->Close();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("bad file descriptor"), std::string::npos) << st.error().Text();
  // The terminal side was closed all the same, and the pty counts as closed.
  EXPECT_EQ(::fcntl(slave, F_GETFD), -1);
  EXPECT_EQ(q->Master(), -1);
  EXPECT_TRUE(q->Close());
  char b;
  EXPECT_FALSE(q->Read(&b, 1));
  EXPECT_FALSE(q->Write("x"));
  EXPECT_FALSE(q->Resize(80, 24));
}

// The reading task is ended by Close, never by a descriptor closed under it.
TEST(Pty, CloseWakesAWaitingReadAndWrite) {
  auto p = open();
  ASSERT_TRUE(p);
  // A program that never reads its input and, once ready, never writes.
  Cmd c = p->Command("/bin/sh", {"-c", "stty raw -echo; echo ready; exec sleep 100"});
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(readUntil(*p, "ready"));
  auto reader = std::async(std::launch::async, [&] {
    char buf[64];
    return p->Read(buf, sizeof buf);
  });
  // The terminal takes some input, then no more: this write waits.
  std::string lots(1 << 20, 'x');
  auto writer = std::async(std::launch::async, [&] { return p->Write(lots); });
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(p->Close());
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(writer.get());
  ::kill(c.Pid(), SIGKILL);
  EXPECT_FALSE(c.Wait());
}

// A read that also watches another descriptor gives way once that one is
// readable, leaving it unread, and otherwise reads as Read does.
TEST(Pty, ReadGivesWayToAnotherDescriptor) {
  auto p = open();
  ASSERT_TRUE(p);
  Cmd c = p->Command("/bin/sh", {"-c", "stty -echo -opost; echo ready; read x; printf 'got %s' \"$x\"; exec sleep 100"});
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(readUntil(*p, "ready"));
  base::Fd other(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(other);
  char buf[64];
  auto waiting = std::async(std::launch::async, [&] { return p->ReadOr(buf, sizeof buf, other.get()); });
  uint64_t one = 1;
  ASSERT_EQ(::write(other.get(), &one, sizeof one), ssize_t(sizeof one));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto n = waiting.get();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0u);
  // Left readable: the next read gives way at once too.
  auto again = p->ReadOr(buf, sizeof buf, other.get());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);

  uint64_t taken;
  ASSERT_EQ(::read(other.get(), &taken, sizeof taken), ssize_t(sizeof taken));
  ASSERT_TRUE(p->Write("hello\r"));
  std::string got;
  while (got.find("got hello") == std::string::npos) {
    auto r = p->ReadOr(buf, sizeof buf, other.get());
    ASSERT_TRUE(r) << got;
    ASSERT_GT(*r, 0u) << got;
    got.append(buf, *r);
  }
  // Closing still ends a read that watches another descriptor.
  auto closing = std::async(std::launch::async, [&] { return p->ReadOr(buf, sizeof buf, other.get()); });
  ASSERT_TRUE(p->Close());
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(closing.get());
  ::kill(c.Pid(), SIGKILL);
  EXPECT_FALSE(c.Wait());
}

TEST(Pty, EveryByteBeforeTheEnd) {
  auto p = open();
  ASSERT_TRUE(p);
  // Output that is still in the terminal when the program exits is read before
  // the end is reported.
  Cmd c = p->Command("/bin/sh", {"-c", "stty -opost; head -c 300000 /dev/zero | tr '\\0' a; printf end"});
  ASSERT_TRUE(c.Start());
  std::string out = readAll(*p);
  EXPECT_TRUE(c.Wait());
  EXPECT_EQ(out, std::string(300000, 'a') + "end");
}

TEST(Pty, ContextEndStopsTheProgram) {
  auto p = open();
  ASSERT_TRUE(p);
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  Cmd c = p->CommandContext(ctx, "/bin/sleep", {"100"});
  ASSERT_TRUE(c.Start());
  cancel();
  auto w = c.Wait();
  ASSERT_FALSE(w);
  EXPECT_EQ(c.ProcessState->Signal, SIGKILL);
}

TEST(Pty, EnvironmentAndFolder) {
  auto p = open();
  ASSERT_TRUE(p);
  Cmd c = p->Command("/bin/sh", {"-c", "stty -opost; printf '%s|%s' \"$QM_X\" \"$(pwd)\""});
  c.Env = std::vector<std::string>{"QM_X=given", "PATH=/usr/bin:/bin"};
  c.Dir = "/usr";
  ASSERT_TRUE(c.Start());
  EXPECT_EQ(readAll(*p), "given|/usr");
  EXPECT_TRUE(c.Wait());
}

}  // namespace
}  // namespace qm::pty
