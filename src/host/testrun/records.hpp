// The wire records of the test runner: what a client asks of a run, and the
// summary, nodes and output it is shown.
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::testrun {

// A test to run again. An empty test picks the whole package (or file); name
// holds the name parts for the kinds other than go.
struct TestPick {
  std::string Package;
  std::string Test;
  std::vector<std::string> Name;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("package", &TestPick::Package), json::Field("test", &TestPick::Test, json::OmitEmpty),
                      json::Field("name", &TestPick::Name, json::OmitEmpty)};
  }
  bool operator==(const TestPick&) const = default;
};

struct TestStartParams : proto::CheckoutParams {
  std::string ID;       // the run configuration
  std::string Command;  // as the client showed it
  std::vector<TestPick> Only;
  bool Coverage = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("id", &TestStartParams::ID),
                      json::Field("command", &TestStartParams::Command),
                      json::Field("only", &TestStartParams::Only, json::OmitEmpty),
                      json::Field("coverage", &TestStartParams::Coverage, json::OmitEmpty)};
  }
  bool operator==(const TestStartParams&) const = default;
};

// One go test by name, levels separated by "/", in a folder of the checkout.
struct TestStartOneParams : proto::CheckoutParams {
  std::string Dir;
  std::string Test;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("dir", &TestStartOneParams::Dir),
                      json::Field("test", &TestStartOneParams::Test)};
  }
  bool operator==(const TestStartOneParams&) const = default;
};

struct TestRunParams {
  std::string ProjectID;
  std::string Run;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &TestRunParams::ProjectID), json::Field("run", &TestRunParams::Run)};
  }
  bool operator==(const TestRunParams&) const = default;
};

// Node 0 is the output that belongs to no test.
struct TestOutputParams {
  std::string ProjectID;
  std::string Run;
  int64_t Node = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &TestOutputParams::ProjectID), json::Field("run", &TestOutputParams::Run),
                      json::Field("node", &TestOutputParams::Node)};
  }
  bool operator==(const TestOutputParams&) const = default;
};

struct TestStarted {
  std::string Run;
  static constexpr auto JsonFields() { return std::tuple{json::Field("run", &TestStarted::Run)}; }
  bool operator==(const TestStarted&) const = default;
};

// Cut: older text was dropped, or text was refused once the run's budget was spent.
struct TestOutput {
  std::string Text;
  bool Cut = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("text", &TestOutput::Text), json::Field("cut", &TestOutput::Cut, json::OmitEmpty)};
  }
  bool operator==(const TestOutput&) const = default;
};

struct TestCounts {
  int64_t Passed = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  int64_t Running = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("passed", &TestCounts::Passed), json::Field("failed", &TestCounts::Failed),
                      json::Field("skipped", &TestCounts::Skipped), json::Field("running", &TestCounts::Running)};
  }
  bool operator==(const TestCounts&) const = default;
};

// State: "running", "done" or "stopped". The exit code is there once it is
// known, 0 included.
struct TestSummary {
  std::string ProjectID;
  std::string Run;
  std::string State;
  TestCounts Counts;
  std::string Title;
  std::string Checkout;
  std::string Kind;  // "go", "node", "vitest" or "pytest"
  std::optional<int64_t> ExitCode;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &TestSummary::ProjectID),
                      json::Field("run", &TestSummary::Run),
                      json::Field("state", &TestSummary::State),
                      json::Field("counts", &TestSummary::Counts),
                      json::Field("title", &TestSummary::Title, json::OmitEmpty),
                      json::Field("checkout", &TestSummary::Checkout, json::OmitEmpty),
                      json::Field("kind", &TestSummary::Kind, json::OmitEmpty),
                      json::Field("exitCode", &TestSummary::ExitCode, json::OmitEmpty)};
  }
  bool operator==(const TestSummary&) const = default;
};

// One package, test or subtest. State: "running", "pass", "fail", "skip", or
// "stopped" when it was still running as the run ended.
struct TestNode {
  int64_t ID = 0;      // from 1
  int64_t Parent = 0;  // 0: a top-level node
  std::string Package;
  std::string Test;  // the name parts joined by the tree's separator; empty for a package
  std::string Name;  // the last name part, or the package
  std::string State;
  int64_t Elapsed = 0;  // milliseconds
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &TestNode::ID),
                      json::Field("parent", &TestNode::Parent, json::OmitEmpty),
                      json::Field("package", &TestNode::Package),
                      json::Field("test", &TestNode::Test, json::OmitEmpty),
                      json::Field("name", &TestNode::Name),
                      json::Field("state", &TestNode::State),
                      json::Field("elapsed", &TestNode::Elapsed, json::OmitEmpty)};
  }
  bool operator==(const TestNode&) const = default;
};

struct TestTree {
  TestSummary Summary;
  std::string Config;
  std::string Dir;
  std::string Folder;
  std::vector<TestNode> Nodes;  // written as [] when there are none
  std::map<std::string, std::string> Dirs;  // package to its checkout-relative folder
  bool Cut = false;                         // the node cap was reached
  bool Coverage = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("summary", &TestTree::Summary),
                      json::Field("config", &TestTree::Config, json::OmitEmpty),
                      json::Field("dir", &TestTree::Dir, json::OmitEmpty),
                      json::Field("folder", &TestTree::Folder),
                      json::Field("nodes", &TestTree::Nodes),
                      json::Field("dirs", &TestTree::Dirs, json::OmitEmpty),
                      json::Field("cut", &TestTree::Cut, json::OmitEmpty),
                      json::Field("coverage", &TestTree::Coverage, json::OmitEmpty)};
  }
  bool operator==(const TestTree&) const = default;
};

// A test named in a history entry; elapsed only among the slowest.
struct TestRef {
  std::string Package;
  std::string Test;
  int64_t Elapsed = 0;  // milliseconds
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("package", &TestRef::Package), json::Field("test", &TestRef::Test),
                      json::Field("elapsed", &TestRef::Elapsed, json::OmitEmpty)};
  }
  bool operator==(const TestRef&) const = default;
};

// What is kept of one finished run.
struct TestHistoryEntry {
  TestSummary Summary;
  std::string Config;   // empty for a one-test run
  std::string Started;  // UTC, to the second
  int64_t Elapsed = 0;  // milliseconds
  std::vector<TestRef> Failed;  // the first 100, in tree order
  bool MoreFailed = false;
  std::vector<TestRef> Slowest;  // at most 5, longest first
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("summary", &TestHistoryEntry::Summary),
                      json::Field("config", &TestHistoryEntry::Config, json::OmitEmpty),
                      json::Field("started", &TestHistoryEntry::Started),
                      json::Field("elapsed", &TestHistoryEntry::Elapsed),
                      json::Field("failed", &TestHistoryEntry::Failed),
                      json::Field("moreFailed", &TestHistoryEntry::MoreFailed, json::OmitEmpty),
                      json::Field("slowest", &TestHistoryEntry::Slowest)};
  }
  bool operator==(const TestHistoryEntry&) const = default;
};

// Newest first.
struct TestHistory {
  std::vector<TestHistoryEntry> Runs;
  static constexpr auto JsonFields() { return std::tuple{json::Field("runs", &TestHistory::Runs)}; }
  bool operator==(const TestHistory&) const = default;
};

}  // namespace qm::testrun
