// The host against what a hostile local process, a broken client or a broken
// disk can put in front of it: things in place of its state files, NUL bytes in
// paths, deeply nested values, text that is not quite valid, and a crowd of idle
// connections. Each time the host goes on serving and loses nothing it had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

void makeDataFolder(const Home& h) {
  fs::create_directories(h.data);
  chmod(h.data.c_str(), 0700);
}

std::vector<std::string> messages(const json& notices) {
  std::vector<std::string> out;
  if (notices.is_object() && notices["notices"].is_array())
    for (const auto& n : notices["notices"]) out.push_back(n.value("message", ""));
  return out;
}

// A FIFO (which would block a reader for ever) or a link to /dev/zero (which
// never ends) in place of each state file: every one is set aside with its
// notice, and the host starts with empty stores.
TEST(StateFiles, FifosAndDevicesInTheirPlaceAreSetAside) {
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFOs" : "links to /dev/zero");
    Home h;
    makeDataFolder(h);
    for (std::string name : {"config.json", "keys.json", "templates.json"}) {
      std::string p = h.data + "/" + name;
      ASSERT_EQ(fifo ? mkfifo(p.c_str(), 0600) : symlink("/dev/zero", p.c_str()), 0) << p;
    }
    Host host(h);
    ASSERT_FALSE(host.addr.empty());
    Client c(host);
    ASSERT_TRUE(c.Ok());
    EXPECT_EQ(c.Result("projects.list"), json({{"projects", json::array()}}));
    EXPECT_EQ(c.Result("keys.list"), json({{"keys", json::array()}}));
    json templates = c.Result("templates.list");
    EXPECT_EQ(templates.value("unreadable", "").rfind(h.data + "/templates.json.damaged-", 0), 0u) << templates.dump();
    EXPECT_EQ(messages(c.Result("state.notices")),
              (std::vector<std::string>{"Your project list was damaged and has been reset.",
                                        "Your API keys were damaged and have been reset.",
                                        "Your live templates were damaged and have been reset."}));
    // The stores work on regular files from here on.
    EXPECT_EQ(c.Result("settings.set", {{"accent", "#56c2a8"}}).value("accent", ""), "#56c2a8");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(h.data + "/config.json")));
    EXPECT_EQ(host.Stop(), 0) << host.Stderr();
  }
}

// A terminate signal while the host is starting ends it, and the lock it took
// is free for the next host.
TEST(StateFiles, SignalDuringStartUpEndsTheHost) {
  Home h;
  makeDataFolder(h);
  const std::string lockFile = h.data + "/host.lock";
  ASSERT_EQ(mkfifo((h.data + "/config.json").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((h.data + "/keys.json").c_str(), 0600), 0);
  auto starting = std::make_unique<Host>(h, HostOptions{.waitForAddress = false});
  ASSERT_TRUE(starting->Running());
  // The lock is taken early in start-up; from then on the host is starting.
  bool held = false;
  for (int i = 0; i < 3000 && !held; ++i) {
    int fd = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      held = flock(fd, LOCK_EX | LOCK_NB) != 0;
      close(fd);
    }
    if (!held) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(held) << "the host never took its lock: " << starting->Stderr();
  EXPECT_NE(starting->Stop(), -1) << starting->Stderr();

  Host next(h);
  ASSERT_FALSE(next.addr.empty()) << "the lock was left held";
  Client c(next);
  EXPECT_EQ(c.Result("projects.list"), json({{"projects", json::array()}}));
  EXPECT_EQ(next.Stop(), 0) << next.Stderr();
}

// A path with a NUL byte would reach a system call cut at the NUL: every method
// that takes a path refuses it, and nothing of it is stored.
TEST(Paths, NulBytesAreRefusedByEveryMethodThatTakesAPath) {
  Home h;
  const std::string work = h.root + "/work";
  fs::create_directories(work);
  const std::string nul(1, '\0');
  auto host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  Client c(*host);
  ASSERT_TRUE(c.Ok());
  struct Case {
    std::string method;
    json params;
    std::string code, message;
  } cases[] = {
      {"projects.open", {{"path", work + nul + "/etc"}}, "invalid", "that folder cannot be opened"},
      {"projects.open", {{"path", work + nul}}, "invalid", "that folder cannot be opened"},
      {"state.dismiss", {{"path", h.data + "/config.json" + nul + ".damaged-1"}}, "not_found",
       "that file is not there any more"},
      {"state.reveal", {{"path", h.data + "/config.json" + nul + ".damaged-1"}}, "not_found",
       "that file is not there any more"},
      {"settings.set", {{"debug", {{"jsDebug", "/usr/bin/node" + nul + "/x"}}}}, "invalid",
       "give the whole path to js-debug's dapDebugServer.js, or to the program that starts it"},
  };
  for (const auto& k : cases) {
    json err = c.Error(k.method, k.params);
    ASSERT_TRUE(err.is_object()) << k.method << " " << k.params.dump();
    EXPECT_EQ(err.value("code", ""), k.code) << k.method << " " << k.params.dump() << ": " << err.dump();
    EXPECT_EQ(err.value("message", ""), k.message) << k.method << " " << k.params.dump() << ": " << err.dump();
  }
  EXPECT_EQ(c.Result("projects.list"), json({{"projects", json::array()}}));
  json opened = c.Result("projects.open", {{"path", work}});
  EXPECT_EQ(opened.value("root", ""), work);
  EXPECT_EQ(opened.value("name", ""), "work");

  // The file methods, on a file the cut path would name.
  std::ofstream(work + "/a.txt") << "kept";
  const std::string id = opened.value("id", "");
  auto at = [&](json p) {
    p["projectId"] = id;
    return p;
  };
  const std::string cut = "a.txt" + nul + "x";
  const std::string notInside = "invalid: that path is not inside the project";
  Case files[] = {
      {"files.tree", at({{"path", cut}}), "", notInside},
      {"files.read", at({{"path", cut}}), "", notInside},
      {"files.download", at({{"path", cut}}), "", notInside},
      {"files.write", at({{"path", cut}, {"expectedVersion", ""}, {"size", 1}}), "", notInside},
      {"files.upload", at({{"path", cut}, {"expectedVersion", ""}, {"size", 1}}), "", notInside},
      {"files.create", at({{"path", cut}, {"kind", "file"}}), "", notInside},
      {"files.rename", at({{"path", cut}, {"to", "b.txt"}}), "", notInside},
      {"files.rename", at({{"path", "a.txt"}, {"to", "b.txt" + nul + "x"}}), "", notInside},
      {"files.delete", at({{"path", cut}}), "", notInside},
      {"files.read", at({{"path", "a.txt"}, {"checkout", work + nul + "/x"}}), "",
       "not_found: that is not a working tree of the project"},
      {"files.read", at({{"path", "a.txt"}, {"repo", "sub" + nul}}), "",
       "not_found: that is not a repository of the project"},
  };
  for (const auto& k : files) {
    json err = c.Error(k.method, k.params);
    EXPECT_EQ(err.value("code", "") + ": " + err.value("message", ""), k.message)
        << k.method << " " << k.params.dump() << ": " << err.dump();
  }
  EXPECT_EQ(Slurp(work + "/a.txt"), "kept");
  EXPECT_EQ(fs::directory_iterator(work)->path().filename(), "a.txt");
  ASSERT_EQ(host->Stop(), 0) << host->Stderr();

  host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  Client later(*host);
  json list = later.Result("projects.list");
  ASSERT_EQ(list["projects"].size(), 1u) << list.dump();
  EXPECT_EQ(list["projects"][0].value("root", ""), work);
  EXPECT_EQ(host->Stop(), 0) << host->Stderr();
}

// A value nested 20,000 deep under a key of another version is past the
// reader's limit: the file is set aside with its notice instead of being
// rewritten (at hundreds of megabytes) on the next save.
TEST(StateFiles, DeepNestingUnderAnUnknownKeyIsDamage) {
  Home h;
  makeDataFolder(h);
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  std::ofstream(h.data + "/config.json") << "{\"projects\": [], \"future\": " << deep << "}";
  Host host(h);
  ASSERT_FALSE(host.addr.empty());
  Client c(host);
  EXPECT_EQ(messages(c.Result("state.notices")),
            std::vector<std::string>{"Your project list was damaged and has been reset."});
  EXPECT_EQ(c.Result("settings.set", {{"memoryAsk", false}}).value("memoryAsk", true), false);
  EXPECT_LT(fs::file_size(h.data + "/config.json"), 64u * 1024);
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

// Text a client may send that is not quite valid: an unpaired surrogate escape
// reads as U+FFFD, as the answer digest reads it, instead of refusing the call.
TEST(Params, LoneSurrogatesReadAsReplacementCharacters) {
  Home h;
  Host host(h);
  ASSERT_FALSE(host.addr.empty());
  Client c(host);
  ASSERT_TRUE(c.Ok());
  json a = c.CallText("templates.set",
                      R"({"templates": [{"abbr": "pt", "body": "a\ud800b", "description": "\udc00 end"}]})");
  ASSERT_TRUE(a.is_object() && a.contains("result")) << a.dump();
  ASSERT_EQ(a["result"]["templates"].size(), 1u) << a.dump();
  EXPECT_EQ(a["result"]["templates"][0].value("body", ""), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(a["result"]["templates"][0].value("description", ""), "\xEF\xBF\xBD end");
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

// A byte-order mark before the object is read past in every state file.
TEST(StateFiles, ByteOrderMarkIsReadPast) {
  Home h;
  makeDataFolder(h);
  const std::string work = h.root + "/work";
  fs::create_directories(work);
  std::ofstream(h.data + "/config.json")
      << "\xEF\xBB\xBF{\"projects\": [{\"id\": \"0123456789abcdef\", \"name\": \"work\", \"root\": \"" << work
      << "\", \"openedAt\": \"2024-01-31T12:00:00Z\"}]}";
  std::ofstream(h.data + "/keys.json")
      << "\xEF\xBB\xBF[{\"name\": \"ANTHROPIC_API_KEY\", \"projectId\": \"0123456789abcdef\", \"value\": \"k\"}]";
  Host host(h);
  ASSERT_FALSE(host.addr.empty());
  Client c(host);
  json list = c.Result("projects.list");
  ASSERT_EQ(list["projects"].size(), 1u) << list.dump();
  EXPECT_EQ(list["projects"][0].value("root", ""), work);
  EXPECT_EQ(c.Result("keys.list")["keys"].size(), 1u);
  EXPECT_EQ(c.Result("state.notices"), json({{"notices", json::array()}}));
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

// The soft limit on descriptors as the host runs, from /proc.
std::string openFilesLine(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Max open files", 0) == 0) return line;
  return "";
}

// Started with the usual 1,024 descriptors, the host is not kept from a new
// client by 1,100 idle connections that anyone on the machine can open without
// a token.
TEST(Descriptors, IdleConnectionsDoNotKeepAClientWaiting) {
  struct rlimit own {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1400) GTEST_SKIP() << "the hard limit is too low for the idle crowd";
  struct rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  Home h;
  Host host(h, HostOptions{.fileLimit = 1024});
  ASSERT_FALSE(host.addr.empty());
  std::istringstream limits(openFilesLine(host.Pid()).substr(std::string("Max open files").size()));
  unsigned long soft = 0, hard = 0;
  limits >> soft >> hard;
  EXPECT_GT(soft, 1024u) << "the host kept the limit it inherited";

  const int port = std::stoi(host.addr.substr(host.addr.rfind(':') + 1));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
    idle.push_back(fd);
  }
  // Well above the answer's usual time, well below the idle connections' own
  // header time-out, which was what let a client through before.
  auto began = std::chrono::steady_clock::now();
  Client c(host);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(c.Ok());
  EXPECT_LT(took, 5s) << "hello took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (int fd : idle) close(fd);
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
  setrlimit(RLIMIT_NOFILE, &own);
}

}  // namespace
}  // namespace qm::e2e
