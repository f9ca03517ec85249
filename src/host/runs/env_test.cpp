/*
 * Tables of inputs drive the env file parser and the variable checks, and a fixture with a
 * temporary folder runs Environ on real files. An empty expected error means that the input must
 * pass. Parser errors are compared as bare text, while those of checkEnv and Environ pass through
 * a helper that puts the code in front. Limits are tried at the edge and one past it: 100
 * variables, 4000 bytes in a value and 65536 bytes in a file.
 */
#include "host/runs/env.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/api/errors.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::runs {
namespace {

using testkit::TempDir;
using testkit::WriteFile;

// Joins code and message so that a row checks both at once; "uncoded" marks an error that came
// without a code.
std::string said(const Error& e) {
  auto* c = api::AsCoded(e);
  return c ? c->code + ": " + c->message : "uncoded: " + e.Text();
}

TEST(EnvFile, Lines) {
  // A row holds one line and either the variable it yields or its error. C++ reads the escapes
  // first: 'a\\nb' reaches the parser as a backslash and an n, which single quotes keep and double
  // quotes turn into a line feed.
  struct Row {
    std::string line, name, value, err;
  } rows[] = {
      {"export FOO=bar", "FOO", "bar", ""},
      {"exportFOO=bar", "exportFOO", "bar", ""},
      {"export=1", "export", "1", ""},
      {"  FOO = bar baz # note", "FOO", "bar baz", ""},
      {"FOO=a#b", "FOO", "a#b", ""},
      {"FOO=a\t#b", "FOO", "a\t#b", ""},
      {"FOO='a\\nb'", "FOO", "a\\nb", ""},
      {"FOO=\"a\\nb\"", "FOO", "a\nb", ""},
      {R"(FOO="\a\b\f\r\t\v\\\"")", "FOO", "\a\b\f\r\t\v\\\"", ""},
      {R"(FOO="\'\$\x\u\0")", "FOO", R"(\'\$\x\u\0)", ""},
      {R"(FOO="a \" # b" after)", "FOO", "a \" # b", ""},
      {"FOO='x' trailing words", "FOO", "x", ""},
      {"FOO='it''s'", "FOO", "it", ""},
      {"FOO=", "FOO", "", ""},
      {"FOO=$HOME/x", "FOO", "$HOME/x", ""},
      {"FOO=\"abc", "", "", "line 1: a quote is not closed"},
      {"FOO=\"abc\\", "", "", "line 1: a quote is not closed"},
      {"FOO=\"abc\\\"", "", "", "line 1: a quote is not closed"},
      {"FOO='abc", "", "", "line 1: a quote is not closed"},
      {"=x", "", "", "line 1 is not NAME=value"},
      {"FOO", "", "", "line 1 is not NAME=value"},
      {"9LIVES=1", "", "", "line 1 is not NAME=value"},
      {"FOO BAR=1", "", "", "line 1 is not NAME=value"},
      {"export  FOO=1", "FOO", "1", ""},
      // A NUL would silently shorten the value at exec.
      {std::string("FOO=a\0b", 7), "", "", "line 1 is not NAME=value"},
      {std::string("FOO='a\0b'", 9), "", "", "line 1 is not NAME=value"},
  };
  // The two NUL rows above give their length, because a string made from a bare literal would stop
  // at the NUL: FOO=a, the NUL and b make 7.
  for (const auto& r : rows) {
    auto got = ParseEnvFile(r.line);
    if (!r.err.empty()) {
      ASSERT_FALSE(got) << r.line;
      EXPECT_EQ(got.error().Text(), r.err) << r.line;
      EXPECT_EQ(api::AsCoded(got.error()), nullptr) << "the parser's errors are plain: " << r.line;
      continue;
    }
    ASSERT_TRUE(got) << r.line << ": " << got.error().Text();
    // The single variable also shows that the pass over the empty rest of a line adds nothing.
    ASSERT_EQ(got->size(), 1u) << r.line;
    EXPECT_EQ((*got)[0], (proto::EnvVar{r.name, r.value})) << r.line;
  }
}

TEST(EnvFile, WholeFiles) {
  // A is set twice and both must come back in file order, so the parser may not merge names. The
  // indented # line must be skipped like the first.
  const std::string plain = "# settings\n\nA=1\nexport B='two'\nA=3\n  # more\nC=\"x y\"\n";
  auto want = ParseEnvFile(plain);
  ASSERT_TRUE(want);
  EXPECT_EQ(*want, (std::vector<proto::EnvVar>{{"A", "1"}, {"B", "two"}, {"A", "3"}, {"C", "x y"}}));

  // A byte-order mark and CR LF line ends change nothing.
  std::string crlf = "\xEF\xBB\xBF";
  // Derived from plain, so the two texts differ in the mark and line ends alone.
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto got = ParseEnvFile(crlf);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, *want);

  // Every line counts, blank and comment lines included.
  auto bad = ParseEnvFile("\xEF\xBB\xBF# c\r\n\r\nA=1\r\nB\r\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "line 4 is not NAME=value");
  // A mark that is not at the very start is part of the name.
  EXPECT_FALSE(ParseEnvFile("A=1\n\xEF\xBB\xBF" "B=2"));
  EXPECT_TRUE(ParseEnvFile("")->empty());
}

TEST(EnvVars, Refusals) {
  // The values are std::string and not const char*, so a row can carry a NUL inside one.
  auto vars = [](std::initializer_list<std::pair<const char*, std::string>> l) {
    std::vector<proto::EnvVar> out;
    for (auto& [n, v] : l) out.push_back({n, v});
    return out;
  };
  // These 101 entries also have a bad name and repeat it; getting the count message proves that
  // the count is tested first.
  std::vector<proto::EnvVar> many(MaxVars + 1, proto::EnvVar{"9bad", ""});
  std::vector<proto::EnvVar> full;
  // V0 to V99 with 4000 bytes each make 400000 bytes of values, which must pass: there is no limit
  // on the sum.
  for (size_t i = 0; i < MaxVars; ++i) full.push_back({"V" + std::to_string(i), std::string(MaxValueBytes, 'x')});
  // In the row "twice, at the second", A and a differ, so the third entry is the first refusal;
  // the bad name 9 behind it is never reached. The C1 row spells U+0085 as the bytes C2 85, valid
  // UTF-8 that is refused for its category.
  struct Row {
    std::string what;
    std::vector<proto::EnvVar> vars;
    std::string envFile, want;
  } rows[] = {
      {"a hundred of the longest", full, "", ""},
      {"more than a hundred, before any name", many, "",
       "too_large: a run configuration sets at most 100 variables"},
      {"a leading digit", vars({{"9LIVES", "1"}}), "",
       "invalid: \"9LIVES\" is not a variable name: use letters, digits and _, not starting with a digit"},
      {"a name quoted with escapes", vars({{"A\"B\n", "1"}}), "",
       "invalid: \"A\\\"B\\n\" is not a variable name: use letters, digits and _, not starting with a digit"},
      {"no name", vars({{"", "1"}}), "",
       "invalid: \"\" is not a variable name: use letters, digits and _, not starting with a digit"},
      {"twice, at the second", vars({{"A", "1"}, {"a", "2"}, {"A", "3"}, {"9", ""}}), "", "invalid: A is set twice"},
      {"a long value", vars({{"LONG", std::string(MaxValueBytes + 1, 'x')}}), "",
       "too_large: the value of LONG is at most 4000 bytes"},
      {"a line feed", vars({{"V", "a\nb"}}), "", "invalid: the value of V is one line without control characters"},
      {"a NUL", vars({{"V", std::string("a\0b", 3)}}), "",
       "invalid: the value of V is one line without control characters"},
      {"a C1 control", vars({{"V", "a\xC2\x85"}}), "",
       "invalid: the value of V is one line without control characters"},
      {"not UTF-8", vars({{"V", "\xff"}}), "", "invalid: the value of V is one line without control characters"},
      {"a tab and other scripts", vars({{"V", "a\tb é 字"}, {"_x9", ""}}), "", ""},
      {"an env file that climbs out", {}, "../.env", "invalid: that path is not inside the project"},
      {"an env file with a backslash", {}, "a\\.env", "invalid: that path is not inside the project"},
      {"an env file inside", {}, "config/.env", ""},
  };
  for (const auto& r : rows) {
    auto st = checkEnv(r.vars, r.envFile);
    // A passing status counts as an empty string, so one comparison serves accepted and refused
    // rows alike.
    EXPECT_EQ(st ? "" : said(st.error()), r.want) << r.what;
  }
}

class Environment : public ::testing::Test {
 protected:
  Result<std::vector<std::string>> environ(const std::string& envFile, std::vector<proto::EnvVar> vars = {}) {
    proto::RunConfig c;
    c.EnvFile = envFile;
    c.Env = std::move(vars);
    return Environ(dir.path, c);
  }
  // Empty when the call succeeds, so an unexpected success fails the comparison with a message.
  std::string refusal(const std::string& envFile) {
    auto got = environ(envFile);
    return got ? "" : said(got.error());
  }
  TempDir dir{"qm-runs-env"};
};

TEST_F(Environment, FileEntriesThenOwnVariables) {
  auto none = environ("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "nothing of the host's own environment";

  std::filesystem::create_directories(dir / "config");
  // The literal is split after the mark, since \xBF followed by an A would be read as one longer
  // hex escape. The text mixes a mark, CR LF ends, a repeated name and a $A.
  WriteFile(dir / "config/.env", "\xEF\xBB\xBF" "A=file\r\nB=$A\r\nA=again\r\n");
  auto got = environ("config/.env", {{"A", "own"}, {"C", "3"}});
  ASSERT_TRUE(got) << got.error().Text();
  // B=$A is not expanded, and all three entries for A remain, the configuration's own last.
  EXPECT_EQ(*got, (std::vector<std::string>{"A=file", "B=$A", "A=again", "A=own", "C=3"}));

  WriteFile(dir / "bad.env", "A=1\n\nB\n");
  EXPECT_EQ(refusal("bad.env"), "invalid: the env file bad.env: line 3 is not NAME=value");
  WriteFile(dir / "open.env", "A='x\n");
  EXPECT_EQ(refusal("open.env"), "invalid: the env file open.env: line 1: a quote is not closed");
}

TEST_F(Environment, SizeAndReadRefusals) {
  std::string line = "A=1\n";
  // Four bytes of A=1 and its line end plus 65532 of "#" fill the limit exactly; the long second
  // line is a comment, so one variable is left.
  std::string fits = line + std::string(MaxEnvFileBytes - line.size(), '#');
  ASSERT_EQ(fits.size(), 65536u);
  WriteFile(dir / "fits.env", fits);
  auto got = environ("fits.env");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, std::vector<std::string>{"A=1"});
  // One byte more, 65537, is over the env file limit but far below the files' own cap, so
  // Environ's own message appears.
  WriteFile(dir / "over.env", fits + "\n");
  EXPECT_EQ(refusal("over.env"), "too_large: the env file over.env is over 64 KB");
  // 5 << 20 is 5242880 bytes, and one more passes the files' own cap. The reason then comes from
  // the file layer and the code is "invalid", not "too_large".
  WriteFile(dir / "huge.env", std::string((5u << 20) + 1, '#'));
  EXPECT_EQ(refusal("huge.env"), "invalid: could not read the env file huge.env: the file is over 5 MB");

  EXPECT_EQ(refusal("missing.env"), "invalid: could not read the env file missing.env: there is nothing at that path");
  std::filesystem::create_directories(dir / "folder.env");
  EXPECT_EQ(refusal("folder.env"), "invalid: could not read the env file folder.env: that is not a file");
  // The link lies inside the folder and its target outside, so the refusal must come from where it
  // leads.
  std::filesystem::create_symlink("/etc/hostname", dir / "out.env");
  EXPECT_EQ(refusal("out.env"), "invalid: could not read the env file out.env: that link leads outside the project");
  // Environ does not call checkEnv, so this path is refused by the read itself.
  EXPECT_EQ(refusal("../x.env"), "invalid: could not read the env file ../x.env: that path is not inside the project");
}

}  // namespace
}  // namespace qm::runs
