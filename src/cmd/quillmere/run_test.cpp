// Runs the built program as a user would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "cmd/quillmere/run.hpp"
#include "lib/base/version.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::quillmere {
namespace {

struct Ran {
  int code;
  std::string out, err;
};

Ran runProgram(const std::string& args) {
  // A folder of its own: the system's temporary folder is shared with every
  // other run of this test on the machine.
  testkit::TempDir dir("qm-run");
  std::string outf = dir / "out", errf = dir / "err";
  std::string cmd = std::string(QM_BINARY_DIR) + "/src/cmd/quillmere/quillmere " + args + " >" + outf + " 2>" + errf +
                    " </dev/null";
  int st = std::system(cmd.c_str());
  auto slurp = [](const std::string& p) {
    std::string s;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
      std::array<char, 4096> b;
      size_t n;
      while ((n = std::fread(b.data(), 1, b.size(), f)) > 0) s.append(b.data(), n);
      std::fclose(f);
    }
    return s;
  };
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(outf), slurp(errf)};
}

TEST(Program, DispatchTable) {
  const std::string version = std::string(qm::base::Version()) + "\n";
  struct {
    const char* args;
    int code;
    std::string out, err;
  } cases[] = {
      {"version", 0, version, ""},
      {"--version extra", 0, version, ""},
      {"-version", 0, version, ""},
      {"help", 0, Usage, ""},
      {"-h", 0, Usage, ""},
      {"-help", 0, Usage, ""},
      {"--help", 0, Usage, ""},
      {"-H", 2, "", "quillmere: there is no command \"-H\". Run quillmere -h for the list.\n"},
      {"'odd \"one\"'", 2, "", "quillmere: there is no command \"odd \\\"one\\\"\". Run quillmere -h for the list.\n"},
      {"hook anything", 0, "", ""},
  };
  for (auto& c : cases) {
    Ran r = runProgram(c.args);
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

// The commands Claude Code runs on every event read nothing at start that
// they do not use: OpenSSL's configuration, here a FIFO that nobody writes to,
// is never opened.
TEST(Program, SessionCommandsReadNoCryptoConfiguration) {
  testkit::TempDir dir("qm-run");
  const std::string fifo = dir / "openssl.cnf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (std::string args : {"hook --endpoint http://127.0.0.1:1/hook --session s1",
                           "statusline --endpoint http://127.0.0.1:1/statusline --session s1", "version"}) {
    std::string cmd = "OPENSSL_CONF=" + fifo + " QUILLMERE_HOOK_TOKEN= " + std::string(QM_BINARY_DIR) +
                      "/src/cmd/quillmere/quillmere " + args + " </dev/null >/dev/null 2>&1";
    int st = -1;
    EXPECT_TRUE(testkit::FinishesWithin(std::chrono::seconds(20), [&] { st = std::system(cmd.c_str()); }, {fifo}))
        << args << ": waited for the configuration";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << args;
  }
}

}  // namespace
}  // namespace qm::quillmere
