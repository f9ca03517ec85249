/*
 * Checks how a pytest command line is split into fields, which options count as the host's report
 * settings, and what argument list is rebuilt from the parts. Parsed commands are compared as
 * whole values, so a word in the wrong field fails its row. The argument cases start from a parsed
 * command and so rest on the parser too.
 */
#include "lib/pycmd/pycmd.hpp"

#include <gtest/gtest.h>

namespace qm::pycmd {
namespace {

using V = std::vector<std::string>;

TEST(PyCommand, Parse) {
  struct Row {
    std::string line;
    Command want;
  } rows[] = {
      {"python3 -m pytest -k slow tests/", {"python3", {"-m", "pytest"}, {{"-k", "slow", true}}, {"tests/"}}},
      {"pytest", {"pytest", {}, {}, {}}},
      {"py -m pytest -x tests/a.py::test_one", {"py", {"-m", "pytest"}, {{"-x", "", false}}, {"tests/a.py::test_one"}}},
      {"pytest -kslow --tb=short -o junit_family=xunit2 -",
       {"pytest", {}, {{"-kslow", "", false}, {"--tb=short", "", false}, {"-o", "junit_family=xunit2", true}}, {"-"}}},
      {"pytest --maxfail", {"pytest", {}, {{"--maxfail", "", false}}, {}}},
  };
  // An option that takes a value but ends the line, as --maxfail does, still parses, with Apart
  // false. A lone "-" counts as a file.
  for (const auto& r : rows) {
    auto got = Parse(r.line);
    ASSERT_TRUE(got) << r.line << ": " << got.error().Text();
    EXPECT_EQ(*got, r.want) << r.line;
  }
  // Runs over the exported list itself, so an option added there is covered without a new row. A
  // value not taken would show up in Files beside t.py.
  for (auto name : ValueOptions) {
    auto got = Parse("pytest " + std::string(name) + " v t.py");
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->Options, std::vector<Option>{(Option{std::string(name), "v", true})}) << name;
    EXPECT_EQ(got->Files, V{"t.py"}) << name;
  }
  // The program word must match exactly, so even a path to pytest is refused, and an interpreter
  // needs both -m and pytest after it.
  for (std::string line : {"python -m unittest", "py.test", "python -m", "python3 pytest", "", "/usr/bin/pytest"}) {
    auto got = Parse(line);
    ASSERT_FALSE(got) << line;
    EXPECT_EQ(got.error().Text(), "only a pytest command runs in the test runner") << line;
  }
  EXPECT_EQ(Parse("pytest 'a").error().Text(), "a quote is not closed");
}

TEST(PyCommand, OptionTests) {
  struct Row {
    Option o;
    bool junit;
    std::string value;
  } rows[] = {
      {{"--junitxml=out.xml", "", false}, true, "out.xml"},
      {{"--junit-xml", "out.xml", true}, true, "out.xml"},
      {{"--junitxml", "", false}, true, ""},
      {{"--junitxmlx", "", false}, false, ""},
      {{"-o", "junit_family=xunit2", true}, true, "junit_family=xunit2"},
      {{"-ojunit_suite_name=s", "", false}, true, "junit_suite_name=s"},
      {{"-o=junit_family=x", "", false}, true, "junit_family=x"},
      {{"--override-ini=junit_logging=all", "", false}, true, "junit_logging=all"},
      {{"--override-ini", "cache_dir=.c", true}, false, "cache_dir=.c"},
      {{"-o", "cache_dir=.c", true}, false, "cache_dir=.c"},
      {{"-kslow", "", false}, false, "slow"},
  };
  // Only the first "=" ends the option's name: -o=junit_family=x gives junit_family=x. An ini
  // override is judged by its value, so cache_dir is not the host's.
  for (const auto& r : rows) {
    EXPECT_EQ(ownJUnit(r.o), r.junit) << r.o.Name;
    EXPECT_EQ(value(r.o), r.value) << r.o.Name;
  }
  EXPECT_TRUE(named({"-kslow", "", false}, {"-k"}));
  EXPECT_TRUE(named({"-k=slow", "", false}, {"-k"}));
  EXPECT_FALSE(named({"--k", "", false}, {"-k"}));
  EXPECT_FALSE(named({"--deselectx", "", false}, {"--deselect"})) << "a long option needs \"=\"";
}

TEST(PyCommand, Args) {
  auto c = *Parse("python3 -m pytest -k slow tests/");
  const std::string report = "--junitxml=/tmp/quillmere-coverage-x/junit.xml";
  EXPECT_EQ(Args("/tmp/quillmere-coverage-x/junit.xml", {}, c),
            (V{"-m", "pytest", "-k", "slow", report, "-o", "junit_family=xunit1", "tests/"}));
  // Picks replace tests/ and also drop -k slow, which could filter out tests that were picked.
  EXPECT_EQ(Args("/tmp/quillmere-coverage-x/junit.xml", {"tests/a.py::t1", "tests/b.py::t2"}, c),
            (V{"-m", "pytest", report, "-o", "junit_family=xunit1", "tests/a.py::t1", "tests/b.py::t2"}));

  auto own = *Parse("pytest --junitxml=out.xml -o junit_family=xunit2 -o cache_dir=.c -kfast -x t.py");
  EXPECT_EQ(Args("r.xml", {}, own),
            (V{"-o", "cache_dir=.c", "-kfast", "-x", "--junitxml=r.xml", "-o", "junit_family=xunit1", "t.py"}));
  // The glued -kfast is dropped just as "-k slow" was, while -x selects no tests and stays.
  EXPECT_EQ(Args("r.xml", {"t.py::a"}, own),
            (V{"-o", "cache_dir=.c", "-x", "--junitxml=r.xml", "-o", "junit_family=xunit1", "t.py::a"}));
}

}  // namespace
}  // namespace qm::pycmd
