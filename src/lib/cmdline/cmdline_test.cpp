/*
 * Checks splitting and quoting of command lines in three ways: against tables, against each other,
 * and against the shells on the machine. For the last, Line writes a command, RunShell runs it,
 * and SplitNul cuts the output back into words to compare with the originals. PowerShell lines are
 * compared as text and not run. Where none of the listed shells can be executed, the shell loops
 * have nothing to do and the tests pass.
 */
#include "lib/cmdline/cmdline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::cmdline {
namespace {

using Strings = std::vector<std::string>;

struct WordsCase {
  std::string name;
  std::string text;
  Strings want;
};

// Quotes do not start or end a word: in a'b c'"d e"f the four parts join into "ab cd ef". Only
// space and tab separate words, so a newline or a non-breaking space stays inside one.
TEST(Words, Splits) {
  const std::vector<WordsCase> cases = {
      {"empty", "", {}},
      {"blanks only", "  \t  ", {}},
      {"quoted word with a space", "go test -run 'Test A' ./pkg", {"go", "test", "-run", "Test A", "./pkg"}},
      {"leading and trailing blanks", " \t lead   trail\t ", {"lead", "trail"}},
      {"empty double-quoted part", "a \"\" b", {"a", "", "b"}},
      {"empty single-quoted word", "''", {""}},
      {"parts join into one word", "a'b c'\"d e\"f", {"ab cd ef"}},
      {"quote right after a word", "-run='Test A'", {"-run=Test A"}},
      {"ordinary punctuation", "x=1 #c ! % @ , ^", {"x=1", "#c", "!", "%", "@", ",", "^"}},
      {"newline is part of a word", "a\nb c", {"a\nb", "c"}},
      {"single quotes keep everything", "'|&;<>$`(){}*?[]~\\\"'", {"|&;<>$`(){}*?[]~\\\""}},
      {"double quotes keep most", "\"it's |&;<>(){}*?[]~ ok\"", {"it's |&;<>(){}*?[]~ ok"}},
      {"unicode", "héllo wörld 日本", {"héllo", "wörld", "日本"}},
      {"non-breaking space is not a separator", "a\xc2\xa0" "b", {"a\xc2\xa0" "b"}},
  };
  for (const auto& c : cases) {
    auto got = Words(c.text);
    // Stops the test here on an error, because the next line reads the value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The whole message is compared, since it tells the user which character was refused and whether
// it stood inside quotes.
TEST(Words, Refuses) {
  struct Case {
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"npm test | tee out", "a command with '|' cannot be run this way: give the command alone"},
      {"a\\b", "a command with '\\\\' cannot be run this way: give the command alone"},
      {"echo \"$HOME\"", "a command with '$' inside quotes cannot be run this way"},
      {"echo \"`id`\"", "a command with '`' inside quotes cannot be run this way"},
      {"echo \"a\\\"", "a command with '\\\\' inside quotes cannot be run this way"},
      {"echo 'abc", "a quote is not closed"},
      {"echo \"abc", "a quote is not closed"},
      {"echo 'a\"b", "a quote is not closed"},
      {"'ok' \"", "a quote is not closed"},
      // The first offending character decides, even when a quote is left open later.
      {"a; 'b", "a command with ';' cannot be run this way: give the command alone"},
  };
  // Puts each refused character between two letters, as in "go|x". The list is spelled out again
  // here, so dropping a character from the one in Words makes a case fail.
  for (char c : std::string_view("|&;<>$`(){}*?[]~\\")) {
    // The message shows a backslash doubled between its single quotes, and the other characters as
    // they are.
    std::string q = c == '\\' ? "'\\\\'" : std::string("'") + c + "'";
    cases.push_back({std::string("go") + c + "x", "a command with " + q + " cannot be run this way: give the command alone"});
  }
  for (const auto& c : cases) {
    auto got = Words(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

// A word is left bare only if each character is a letter, a digit or one of a few signs, so "a~b"
// is quoted although its "~" is not in front. PowerShell needs "& " before a quoted program,
// because a quoted string alone is an expression there. It also takes typographic single quotes as
// quotes, so these are doubled too.
TEST(Line, Writes) {
  struct Case {
    Shell shell;
    std::string program;
    Strings args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Shell::Posix, "go", {"test", "./...", "-run=TestX", "a+b:c_d"}, "go test ./... -run=TestX a+b:c_d"},
      {Shell::Posix, "/opt/my tools/run", {"it's"}, "'/opt/my tools/run' 'it'\\''s'"},
      {Shell::Posix, "x", {"", "~", "~/a", "a~b", "$HOME", "a b"}, "x '' '~' '~/a' 'a~b' '$HOME' 'a b'"},
      {Shell::Posix, "x", {"héllo", "日本", "\xd9\xa1\xd9\xa2", "\xc2\xb2"}, "x héllo 日本 \xd9\xa1\xd9\xa2 '\xc2\xb2'"},
      {Shell::Posix, "x", {"\xff"}, "x '\xff'"},
      // As the program, words a shell reads as syntax are quoted; as arguments they are not.
      {Shell::Posix, "FOO=1", {"FOO=1", "if"}, "'FOO=1' FOO=1 if"},
      {Shell::Posix, "if", {}, "'if'"},
      {Shell::Posix, "/bin/a=b", {}, "/bin/a=b"},
      {Shell::PowerShell, "node", {"--inspect", "a b"}, "node --inspect 'a b'"},
      {Shell::PowerShell, "C:/Program Files/node.exe", {"it's"}, "& 'C:/Program Files/node.exe' 'it''s'"},
      {Shell::PowerShell, "", {""}, "& '' ''"},
      {Shell::PowerShell, "x", {"\u2018a\u2019 \u201a\u201b"}, "x '\u2018\u2018a\u2019\u2019 \u201a\u201a\u201b\u201b'"},
      {Shell::PowerShell, "x", {"$env:HOME", "~"}, "x '$env:HOME' '~'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(c.shell, c.program, c.args), c.want) << c.program;
}

// Words that stress quoting; the ones with single quotes are checked against a shell only.
const Strings Nasty = {
    "",      " ",     "a b",  "tab\there", "new\nline", "$HOME", "`id`", "$(id)", "\\",  "*",  "?",
    "[a]",   "~",     "~user", "a;b",      "a|b",       "a&b",   "<x>",  "#c",    "!",   "{a,b}", "-n",
    "--",    "é",     "日本語", "\"",       "a\"b",      "x=1",   "\x7f", "%s",    "\\n", "\x01", "a\r",
    "\u2018q\u2019"};
// Kept apart because Line writes "it's" as 'it'\''s', and Words refuses the backslash that stands
// outside the quotes.
const Strings SingleQuotes = {"'", "''", "it's", "'\\''", "a'\"'b"};

// What Line writes for a POSIX shell must split back into the same words, which ties the two
// functions' quoting rules together.
TEST(Line, RoundTripsThroughWords) {
  for (const auto& w : Nasty) {
    // The plain word between the two nasty ones shows whether a quoting slip swallows or splits a
    // neighbour.
    Strings args = {w, "plain", w + w};
    auto line = Line(Shell::Posix, "prog", args);
    auto got = Words(line);
    ASSERT_TRUE(got.has_value()) << line << ": " << got.error().Text();
    Strings want = {"prog"};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(*got, want) << line;
  }
}

// Runs sh -c script and returns its standard output (at most 1 MiB, 10 s).
std::string RunShell(const std::string& shell, const std::string& script, const std::string& path_prefix = {}) {
  int p[2];
  // Close-on-exec drops the original pipe ends when the shell starts; the copy made by dup2 stays
  // open as its standard output.
  if (pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    // Gives the child its own process group, so the kill below also reaches programs the shell has
    // started.
    setpgid(0, 0);
    dup2(p[1], 1);
    if (!path_prefix.empty()) {
      // The prefix goes first so the test's own programs win over others of the same name. This
      // happens in the child, leaving the test's PATH alone.
      std::string path = path_prefix + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
      setenv("PATH", path.c_str(), 1);
    }
    execl(shell.c_str(), shell.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
    // Reached only if the exec fails. _exit skips the exit handlers and buffered output the child
    // inherited from the test.
    _exit(127);
  }
  // The parent's write end must go, or read would never report the end of the output and each run
  // would last until the deadline.
  close(p[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  for (;;) {
    // Worked out anew on each turn, so the ten seconds cover the whole run and not each wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pf{p[0], POLLIN, 0};
    // A timeout and a poll error end the same way: the group is killed and what was read so far is
    // returned.
    if (left.count() <= 0 || poll(&pf, 1, int(left.count())) <= 0) {
      kill(-pid, SIGKILL);
      break;
    }
    ssize_t n = read(p[0], buf, sizeof buf);
    // The size is tested before appending, so the result can pass 1 MiB by up to one buffer.
    if (n <= 0 || out.size() > (1 << 20)) break;
    out.append(buf, size_t(n));
  }
  // Closed before the wait, so a child still writing gets SIGPIPE instead of blocking on a full
  // pipe.
  close(p[0]);
  int status = 0;
  // Reaps the child. Its exit status is not looked at, so callers judge by the output alone.
  waitpid(pid, &status, 0);
  return out;
}

// Each NUL ends a word, so empty words survive: "a", NUL, NUL gives "a" and "". Text after the
// last NUL is dropped. NUL cannot occur in an argument, while newlines do occur in the test words.
Strings SplitNul(const std::string& s) {
  Strings out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

std::vector<std::string> Shells() {
  std::vector<std::string> out;
  for (const char* s : {"/bin/sh", "/bin/dash", "/bin/bash"})
    if (access(s, X_OK) == 0) out.push_back(s);
  return out;
}

TEST(Line, ShellReadsTheSameWords) {
  Strings all = Nasty;
  all.insert(all.end(), SingleQuotes.begin(), SingleQuotes.end());
  for (const auto& sh : Shells()) {
    for (const auto& w : all) {
      // The third argument puts a single quote between two copies, so each word is also tried
      // around the one character that needs '\''.
      Strings args = {w, "x", w + "'" + w};
      // printf stands in for the program so the shell prints each word it read.
      Strings printf_args = {"%s\\0"};
      // printf repeats its format until the arguments run out, so the three arguments come back as
      // three NUL-ended words.
      printf_args.insert(printf_args.end(), args.begin(), args.end());
      auto line = Line(Shell::Posix, "printf", printf_args);
      EXPECT_EQ(SplitNul(RunShell(sh, line)), args) << sh << ": " << line;
    }
  }
}

// Guards the program position, where a bare "if" would open a compound command and a bare FOO=1
// would set a variable instead of running the program.
TEST(Line, ShellRunsTheSameProgram) {
  char tmpl[] = "/tmp/qm-cmdline-XXXXXX";
  // mkdtemp writes the chosen name over the X's, hence a writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  // Programs whose names a shell could misread; each prints its name and arguments.
  const Strings names = {"FOO=1", "if", "while", "my prog", "it's", "~tilde", "plain"};
  for (const auto& n : names) {
    auto file = dir / n;
    // The script prints the length of its name, 7 for "my prog", so "it's" needs no quoting inside
    // the script. The temporary stream closes the file at the end of the statement, before a shell
    // runs it.
    std::ofstream(file) << "#!/bin/sh\nprintf '%s\\0' \"" << n.size() << "\" \"$@\"\n";
    chmod(file.c_str(), 0700);
  }
  for (const auto& sh : Shells()) {
    for (const auto& n : names) {
      Strings args = {"a b", "it's", "FOO=2"};
      // The bare name is found through the PATH prefix; the full path tests the same name after
      // slashes, where "if" is no longer a reserved word.
      for (std::string program : {n, (dir / n).string()}) {
        auto line = Line(Shell::Posix, program, args);
        Strings want = {std::to_string(n.size())};
        want.insert(want.end(), args.begin(), args.end());
        EXPECT_EQ(SplitNul(RunShell(sh, line, dir.string())), want) << sh << ": " << line;
      }
    }
  }
  // Reached after failed comparisons too, because EXPECT_EQ does not leave the test.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::cmdline
