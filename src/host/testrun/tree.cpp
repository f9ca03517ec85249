/*
 * Builds a run's result tree from names as they are reported, keeps a bounded tail of output per
 * node and settles parents from their children. A node is appended only after its ancestors, so
 * its id is its position plus one and is higher than its parent's; rollUp and outputOf rest on
 * that. A whole-report reader feeds lines to Report instead, whose read hands joined text to a
 * parse callback and the lines left over to the loose output.
 */
#include "host/testrun/tree.hpp"

#include <filesystem>

namespace qm::testrun {

void Tail::add(std::string_view text) {
  buf_.append(text);
  if (buf_.size() > MaxTail) cut = true;
  // Trim in batches so a chatty test does not move 64 KiB per line.
  if (buf_.size() > 2 * MaxTail) buf_.erase(0, buf_.size() - MaxTail);
}

// The view points into the buffer, so a later add may invalidate it.
std::string_view Tail::text() const {
  std::string_view v = buf_;
  if (v.size() > MaxTail) v.remove_prefix(v.size() - MaxTail);
  return v;
}

namespace {

// The zero byte keeps {"a", "b"} and {"a/b"} apart, though both join to the same Test when the
// separator is a slash.
std::string keyOf(std::string_view pkg, const std::vector<std::string>& parts, size_t n) {
  std::string k(pkg);
  for (size_t i = 0; i < n; ++i) {
    k += '\0';
    k += parts[i];
  }
  return k;
}

}  // namespace

Node* Tree::find(std::string_view pkg, const std::vector<std::string>& parts) {
  // Walk up to the nearest node that exists, then make the rest downwards; no
  // recursion, since a name may have as many levels as a line has slashes.
  size_t have = parts.size() + 1;  // levels 0..have-1 are missing
  Node* up = nullptr;
  while (have > 0) {
    auto it = byKey_.find(keyOf(pkg, parts, have - 1));
    if (it != byKey_.end()) {
      up = it->second;
      break;
    }
    --have;
  }
  // Nothing was missing. For {"A", "B"} with only the package known, have ends at 1 and levels 1
  // and 2 are made below.
  if (have == parts.size() + 1) return up;
  for (size_t level = have; level <= parts.size(); ++level) {
    // Checked per level, so a deep name may leave some new ancestors behind and still return null.
    if (nodes_.size() >= MaxNodes) {
      full_ = true;
      return nullptr;
    }
    Node& n = nodes_.emplace_back();
    // Taken after the append, so ids start at 1 and 0 can mean no parent.
    n.rec.ID = int64_t(nodes_.size());
    n.rec.Parent = up ? up->rec.ID : 0;
    n.rec.Package = std::string(pkg);
    for (size_t i = 0; i < level; ++i) {
      if (i) n.rec.Test += sep_;
      n.rec.Test += parts[i];
    }
    n.rec.Name = level == 0 ? std::string(pkg) : parts[level - 1];
    n.rec.State = "running";
    n.parts.assign(parts.begin(), parts.begin() + ptrdiff_t(level));
    byKey_.emplace(keyOf(pkg, parts, level), &n);
    up = &n;
  }
  return up;
}

Node* Tree::lookup(std::string_view pkg, std::string_view test) {
  for (Node& n : nodes_)
    if (n.rec.Package == pkg && n.rec.Test == test) return &n;
  return nullptr;
}

void Tree::output(Tail& t, std::string_view text) {
  // A chunk is refused whole, never split. Trimming a tail gives nothing back, as read_ counts
  // what was accepted, not what is kept; a smaller chunk may still fit later.
  if (read_ + text.size() > MaxRunOutput) {
    t.cut = true;
    return;
  }
  read_ += text.size();
  t.add(text);
}

void Tree::rollUp() {
  // Children come after their parent, so one backward pass settles the deepest
  // first; the counts are kept per parent to keep the pass linear.
  struct Kids {
    int running = 0, failed = 0, passed = 0, total = 0;
  };
  std::vector<Kids> kids(nodes_.size() + 1);
  auto tally = [&](const Node& n, int d) {
    Kids& k = kids[size_t(n.rec.Parent)];
    k.total += d;
    if (n.rec.State == "running") k.running += d;
    else if (n.rec.State == "fail") k.failed += d;
    else if (n.rec.State == "pass") k.passed += d;
  };
  for (const Node& n : nodes_)
    if (n.rec.Parent) tally(n, 1);
  for (size_t i = nodes_.size(); i-- > 0;) {
    Node& n = nodes_[i];
    const Kids& k = kids[size_t(n.rec.ID)];
    if (n.rec.State != "running" || k.total == 0 || k.running) continue;
    // Moves the node to its new state in the parent's counts; the parent has a lower id, is
    // visited later and so sees it settled.
    if (n.rec.Parent) tally(n, -1);
    // One failure outweighs any passes; children that were only skipped or stopped give "skip".
    n.rec.State = k.failed ? "fail" : k.passed ? "pass" : "skip";
    if (n.rec.Parent) tally(n, 1);
  }
}

void Tree::end() {
  for (Node& n : nodes_)
    if (n.rec.State == "running") n.rec.State = "stopped";
}

TestCounts Tree::counts() const {
  TestCounts c;
  for (const Node& n : nodes_) {
    // Package nodes have an empty Test and are not counted; parent tests count beside their
    // subtests.
    if (n.rec.Test.empty()) continue;
    const std::string& s = n.rec.State;
    if (s == "pass") ++c.Passed;
    else if (s == "fail") ++c.Failed;
    else if (s == "skip") ++c.Skipped;
    else if (s == "running") ++c.Running;
  }
  return c;
}

std::vector<TestNode> Tree::listed() const {
  std::vector<TestNode> out;
  out.reserve(nodes_.size());
  for (const Node& n : nodes_) out.push_back(n.rec);
  return out;
}

const Tail* Tree::outputOf(int64_t n) const {
  if (n == 0) return &loose;
  if (n < 0 || size_t(n) > nodes_.size()) return nullptr;
  return &nodes_[size_t(n - 1)].out;
}

void Report::feed(std::string_view line) {
  // The line is refused on equality too, because its newline needs one byte more.
  if (size_ + line.size() >= MaxReport) {
    cut_ = true;
    return;
  }
  lines_.emplace_back(line);
  size_ += line.size() + 1;
}

bool Report::read(Tree& t, const std::function<bool(std::string_view)>& start,
                  const std::function<bool(std::string_view)>& parse) {
  std::string text;
  text.reserve(size_);
  std::vector<size_t> at;
  at.reserve(lines_.size());
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) text += '\n';
    at.push_back(text.size());
    text += lines_[i];
  }
  size_t loose = lines_.size();
  bool found = false;
  if (start) {
    int failed = 0;
    for (size_t i = lines_.size(); i-- > 0 && failed < ReportTries;) {
      // Lines that do not pass start cost no try; only failed parses do.
      if (!start(lines_[i])) continue;
      if (parse(std::string_view(text).substr(at[i]))) {
        loose = i;
        found = true;
        break;
      }
      ++failed;
    }
  }
  for (size_t i = 0; i < loose; ++i) {
    t.output(t.loose, lines_[i] + "\n");
  }
  if (cut_) t.loose.cut = true;
  return found;
}

std::string FileNames::relative(std::string_view path) const {
  namespace fs = std::filesystem;
  fs::path p(path);
  if (p.is_absolute() && !checkout.empty()) {
    // Purely textual: the disk is not read and links are not resolved. A path outside comes back
    // starting with "..".
    fs::path rel = p.lexically_normal().lexically_relative(fs::path(checkout).lexically_normal());
    std::string r = rel.generic_string();
    bool out = r.empty() || r == "." || rel.is_absolute() || r == ".." || r.starts_with("../");
    if (!out) return r;
  }
  return p.filename().string();
}

}  // namespace qm::testrun
