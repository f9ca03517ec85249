/*
 * Checks the shared command-line helpers: complaint text, the help check and layout, flag parsing,
 * durations and terminal detection. Cases mostly sit in tables of input and expected result, and
 * printed text is caught in string streams, so wording and spacing are compared exactly. The flag
 * cases also pin where parsing stops and which words are left over. The terminal case opens a real
 * pseudo-terminal and a pipe.
 */
#include "lib/cli/cli.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <sstream>

namespace qm::cli {
namespace {

using Args = std::vector<std::string>;

// Trimming comes before the look at the last character: " done! " gives "done!" with no added full
// stop.
TEST(SentenceEnd, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"  it broke  ", "it broke."}, {"why?", "why?"}, {" done! ", "done!"}, {"", ""},
               {"   ", ""},                   {"end.", "end."}, {"tab\t\n", "tab."}};
  for (auto& c : cases) EXPECT_EQ(sentenceEnd(c.in), c.want) << c.in;
  std::ostringstream w;
  // An empty error still prints the prefix and a line end, and still returns 1.
  EXPECT_EQ(sayError(w, qm::base::New("")), 1);
  EXPECT_EQ(w.str(), "quillmere: \n");
}

// "--" hides a later "-h", a bare "help" counts in first place but not after "x", and case
// matters, so "-H" asks for nothing.
TEST(Help, AsksForHelp) {
  struct {
    Args args;
    bool want;
  } cases[] = {{{"--", "-h"}, false}, {{"x", "--help"}, true}, {{"help"}, true},      {{"-help"}, true},
               {{"x", "help"}, false}, {{"-H"}, false},       {{}, false},           {{"a", "--", "--help"}, false}};
  for (auto& c : cases) {
    std::ostringstream w;
    EXPECT_EQ(help(c.args, w, nullptr, "usage: x\n"), c.want) << ::testing::PrintToString(c.args);
    // Output must appear exactly when the answer is true; a false answer leaves the stream
    // untouched.
    EXPECT_EQ(w.str().empty(), !c.want);
  }
}

TEST(PrintHelp, Layout) {
  std::ostringstream err;
  auto fs = flags("serve", "usage: quillmere serve [--addr <address>]\n", err);
  // The back-quoted word names the value in the help line and loses its quotes there; "--n" and
  // "--wait" have none and show their type instead.
  fs->String("addr", "127.0.0.1:0", "listen on `address`");
  fs->Bool("json", false, "print JSON");
  fs->Int("n", 3, "how many");
  fs->Duration("wait", std::chrono::seconds(90), "how long");
  std::ostringstream out;
  printHelp(out, fs.get(), "usage: quillmere serve [--addr <address>]\n");
  EXPECT_EQ(out.str(),
            "usage: quillmere serve [--addr <address>]\n"
            "\n"
            "Flags:\n"
            "  --addr address             listen on address (default 127.0.0.1:0)\n"
            "  --json                     print JSON\n"
            "  --n int                    how many (default 3)\n"
            "  --wait duration            how long (default 1m30s)\n"
            "\n"
            "Exit codes: 0 done, 1 failed, 2 the command was not understood.\n");
  std::ostringstream bare;
  printHelp(bare, nullptr, "u\n");
  EXPECT_EQ(bare.str(), "u\n\nExit codes: 0 done, 1 failed, 2 the command was not understood.\n");
}

TEST(FlagSet, GoConventions) {
  std::ostringstream err;
  FlagSet fs("t", err);
  auto& addr = fs.String("addr", "d", "");
  auto& json = fs.Bool("json", false, "");
  auto& n = fs.Int("n", 0, "");
  // Parsing stops at "rest", so the second "--addr" stays a plain word and addr keeps "a:1".
  ASSERT_TRUE(fs.Parse({"--addr", "a:1", "-json", "-n=-5", "rest", "--addr", "zz"}));
  EXPECT_EQ(addr, "a:1");
  EXPECT_TRUE(json);
  EXPECT_EQ(n, -5);
  EXPECT_EQ(fs.Args(), (Args{"rest", "--addr", "zz"}));  // no permutation
  EXPECT_TRUE(fs.Given("addr"));

  // A bool never takes the next argument; "--" is consumed; "-" is a word.
  FlagSet b("b", err);
  // The default is true, so a false result proves that "--json=false" reached the variable.
  auto& j = b.Bool("json", true, "");
  ASSERT_TRUE(b.Parse({"--json=false", "--", "-x"}));
  EXPECT_FALSE(j);
  EXPECT_EQ(b.Args(), (Args{"-x"}));
  ASSERT_TRUE(b.Parse({"--json", "false"}));
  EXPECT_EQ(b.Args(), (Args{"false"}));
  ASSERT_TRUE(b.Parse({"-", "--json"}));
  EXPECT_EQ(b.Args(), (Args{"-", "--json"}));

  struct {
    Args args;
    const char* msg;
  } bad[] = {{{"--nope"}, "flag provided but not defined: -nope"},
             {{"--addr"}, "flag needs an argument: -addr"},
             {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
             {{"---n"}, "bad flag syntax: ---n"},
             {{"--json=maybe"}, "invalid boolean value \"maybe\" for -json: invalid syntax"}};
  for (auto& c : bad) {
    std::ostringstream e;
    // A new set for each case keeps values from leaking between them. Usage is unset, so the
    // complaint is all that gets printed.
    FlagSet f("t", e);
    f.String("addr", "", "");
    f.Bool("json", false, "");
    f.Int("n", 0, "");
    auto st = f.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.msg);
    EXPECT_EQ(e.str().substr(0, e.str().find('\n')), c.msg);
  }
}

TEST(ParseDuration, GoSyntax) {
  using std::chrono::nanoseconds;
  struct {
    const char* in;
    int64_t ns;
  } ok[] = {{"0", 0}, {"1h30m", 5400000000000}, {"1.5s", 1500000000}, {"-2ms", -2000000}, {"3us", 3000}, {"10ns", 10}};
  for (auto& c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
  // In order: nothing at all, no unit, no number, an unknown unit, two dots in one number, a sign
  // alone.
  for (auto in : {"", "1", "h", "1x", "1..2s", "-"}) EXPECT_FALSE(ParseDuration(in)) << in;
}

TEST(TerminalFile, PtyIsPipeIsNot) {
  int m, s;
  ASSERT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(terminalFile(s));
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  EXPECT_FALSE(terminalFile(p[0]));
  // A descriptor that is not open must give false, just as the pipe does.
  EXPECT_FALSE(terminalFile(-1));
  for (int fd : {m, s, p[0], p[1]}) close(fd);
  EXPECT_FALSE(machineName().empty());
}

}  // namespace
}  // namespace qm::cli
