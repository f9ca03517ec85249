#include "host/testrun/goargs.hpp"

#include <gtest/gtest.h>

namespace qm::testrun {
namespace {

TEST(GoTestArgs, RunPattern) {
  struct Row {
    std::vector<std::string> names;
    std::string want;
  } rows[] = {
      {{"TestParse/empty_input"}, "^TestParse$/^empty_input$"},
      {{"TestA"}, "^TestA$"},
      {{"TestA(1)"}, "^TestA\\(1\\)$"},
      {{"TestA/x.y/[z]"}, "^TestA$/^x\\.y$/^\\[z\\]$"},
      {{"TestA/"}, "^TestA$/^$"},
      {{"TestA/x", "TestB", "TestA/y"}, "^(TestA|TestB)$"},
      {{"TestA", "Test$B+"}, "^(TestA|Test\\$B\\+)$"},
      {{}, "^()$"},
  };
  for (const auto& r : rows) EXPECT_EQ(runPattern(r.names), r.want) << testing::PrintToString(r.names);
}

TEST(GoTestArgs, ModulePath) {
  struct Row {
    std::string gomod, want;
  } rows[] = {
      {"module example/mod\n\ngo 1.22\n", "example/mod"},
      {"// comment\r\n  module\t\"example.com/q\"  \r\nmodule later\n", "example.com/q"},
      {"go 1.22\nmodules x\nmodule\n", ""},
      {"require (\n)\n", ""},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(modulePath(r.gomod), r.want) << r.gomod;
}

}  // namespace
}  // namespace qm::testrun
