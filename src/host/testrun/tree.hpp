// The result tree of one test run: packages, tests and subtests as the report
// readers make and settle them, each with the end of its own output, and the
// buffer in which a whole-report reader holds the output until the run ends.
//
// Threads: no lock of its own; every call is made under the run's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/testrun/records.hpp"

namespace qm::testrun {

inline constexpr size_t MaxNodes = 5000;
inline constexpr size_t MaxRunOutput = 8 << 20;  // all tails of one run together
inline constexpr size_t MaxTail = 64 << 10;      // kept of one tail
inline constexpr size_t MaxReport = 8 << 20;
inline constexpr int ReportTries = 3;

// The last MaxTail bytes of some output.
class Tail {
 public:
  void add(std::string_view text);
  std::string_view text() const;
  bool cut = false;  // older text was dropped, or text was refused

 private:
  std::string buf_;  // may run up to twice the cap before it is trimmed
};

struct Node {
  TestNode rec;
  std::vector<std::string> parts;  // below the package; none for a package node
  Tail out;
};

class Tree {
 public:
  explicit Tree(std::string sep) : sep_(std::move(sep)) {}

  // The node, made with its missing ancestors; null once the cap is reached.
  Node* find(std::string_view pkg, const std::vector<std::string>& parts);
  // The first node of that package and joined name, in id order.
  Node* lookup(std::string_view pkg, std::string_view test);
  // Output within the run's budget.
  void output(Tail& t, std::string_view text);
  // Running parents take the state of their settled children.
  void rollUp();
  // Nodes still running become "stopped".
  void end();
  TestCounts counts() const;
  std::vector<TestNode> listed() const;
  // 0: the loose output; 1..n: node n; null otherwise.
  const Tail* outputOf(int64_t n) const;

  Tail loose;  // output that belongs to no node
  size_t size() const { return nodes_.size(); }
  Node& at(int64_t id) { return nodes_[size_t(id - 1)]; }
  bool full() const { return full_; }
  const std::string& sep() const { return sep_; }

 private:
  std::deque<Node> nodes_;  // id n is nodes_[n-1]; a deque keeps pointers stable
  std::unordered_map<std::string, Node*> byKey_;
  size_t read_ = 0;
  bool full_ = false;
  std::string sep_;
};

// Report text held until the run ends.
class Report {
 public:
  void feed(std::string_view line);
  // Tries the last ReportTries lines that pass start, last first, parsing the
  // text from there to the end; the lines before the report (all of them when
  // none parses) go to the tree's loose output. A null start tries nothing.
  bool read(Tree& t, const std::function<bool(std::string_view line)>& start,
            const std::function<bool(std::string_view text)>& parse);
  bool cut() const { return cut_; }

 private:
  std::vector<std::string> lines_;
  size_t size_ = 0;  // one more per line
  bool cut_ = false;
};

// A report's file path as the tree shows it: relative to the checkout when it
// lies inside, else its last element.
struct FileNames {
  std::string checkout;  // absolute
  std::string relative(std::string_view path) const;
};

}  // namespace qm::testrun
