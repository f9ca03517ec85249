/*
 * Turns the reports of go test, node, vitest and pytest into nodes of a result tree. Go events
 * change the tree line by line as they come. The other readers hand their lines to a Report and
 * build the tree in end, from a candidate text in the output or, for pytest, from a report on
 * disk. A package and a list of name parts lead to a node through Tree::find, and when that gives
 * null the result is dropped. Once the cases are placed, rollUp is called on the tree.
 */
#include "host/testrun/readers.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <pugixml.hpp>

#include "lib/base/text.hpp"
#include "lib/json/first.hpp"
#include "lib/json/record.hpp"
#include "lib/jsonbound/jsonbound.hpp"

namespace qm::testrun {

namespace {

// One line of go test -json. Without a Test the event is about the package itself.
struct Event {
  std::string Action;
  std::string Package;
  std::string ImportPath;  // build events of newer go name only this
  std::string Test;
  double Elapsed = 0;
  std::string Output;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("Action", &Event::Action),   json::Field("Package", &Event::Package),
                      json::Field("ImportPath", &Event::ImportPath), json::Field("Test", &Event::Test),
                      json::Field("Elapsed", &Event::Elapsed), json::Field("Output", &Event::Output)};
  }
};

// Drops the fraction, so 3.9 becomes 3; negative and non-finite values become 0. The cap lies just
// under the int64_t maximum of about 9.22e18, because converting a double beyond the range is
// undefined.
int64_t wholeMillis(double ms) {
  if (!std::isfinite(ms) || ms <= 0) return 0;
  if (ms >= 9e18) return int64_t(9e18);
  return int64_t(ms);
}

int64_t millis(double seconds) { return wholeMillis(seconds * 1000); }

// The whole trimmed text must be a number: "0.25" gives 0.25, while "1,234.5" gives nothing, as
// strtod stops at the comma. The copy into a string supplies the terminating null strtod needs.
std::optional<double> seconds(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Empty parts are kept: "a//b" split at "/" gives "a", "" and "b", and an empty s gives one empty
// part. sep must not be empty, since it would match at 0 without end.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

// Writes one case's outcome into its node. A failure text goes before an error text, and either
// one outweighs skipped. A time that cannot be read leaves Elapsed as it was.
void settle(Tree& t, Node& n, std::string_view time, const std::string* failure, const std::string* error,
            bool skipped) {
  n.rec.State = "pass";
  if (auto s = seconds(time)) n.rec.Elapsed = millis(*s);
  const std::string* why = failure ? failure : error;
  if (why) {
    n.rec.State = "fail";
    t.output(n.out, std::string(base::TrimSpace(*why)) + "\n");
  } else if (skipped) {
    n.rec.State = "skip";
  }
}

// The text of an element, CDATA included, as an XML decoder gives it.
std::string charData(const pugi::xml_node& e) {
  // Text of direct children only; what stands inside nested elements is left out.
  std::string s;
  for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  return s;
}

// The first attribute of that local name.
std::string_view attr(const pugi::xml_node& e, std::string_view local) {
  for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
    std::string_view n = a.name();
    if (size_t colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
    if (n == local) return a.value();
  }
  // A missing attribute looks the same to callers as an empty one.
  return {};
}

std::string_view localName(const pugi::xml_node& e) {
  std::string_view n = e.name();
  if (size_t colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

// Parses text as far as it is well formed. Elements left open by an error are
// the last element and its ancestors: none of them was read whole.
struct Doc {
  pugi::xml_document doc;
  pugi::xml_node open;  // the innermost unclosed element, when the text broke off

  explicit Doc(std::string_view text) {
    // pugixml keeps the tree it built up to an error, which is what makes a damaged report usable.
    // load_buffer copies the text, so the caller's buffer need not outlive the document.
    auto r = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                             pugi::encoding_utf8);
    if (r) return;
    pugi::xml_node n = doc.last_child();
    while (n && n.type() == pugi::node_element) {
      open = n;
      pugi::xml_node last = n.last_child();
      // A last child that is text, or none at all, means n itself is the innermost element.
      if (!last || last.type() != pugi::node_element) break;
      n = last;
    }
  }

  // e was cut off if it is the innermost open element or one of its ancestors. After a clean parse
  // open is null and the answer is true at once.
  bool whole(const pugi::xml_node& e) const {
    for (pugi::xml_node o = open; o; o = o.parent())
      if (o == e) return false;
    return true;
  }
};

// The next node in document order after n's subtree.
pugi::xml_node after(pugi::xml_node n) {
  while (n && !n.next_sibling()) n = n.parent();
  return n ? n.next_sibling() : pugi::xml_node();
}

}  // namespace

void GoReader::feed(Tree& t, std::string_view line) {
  Event ev;
  // A true result from DecodeInto is an error. Such a line, or one without an action, is kept as
  // it came, with its line end put back.
  if (!line.starts_with("{") || json::DecodeInto(line, ev) || ev.Action.empty()) {
    t.output(t.loose, std::string(line) + "\n");
    return;
  }
  const std::string& pkg = ev.Package.empty() ? ev.ImportPath : ev.Package;
  if (pkg.empty()) {
    // Output brings its own line ends, so none is added.
    t.output(t.loose, ev.Output);
    return;
  }
  std::vector<std::string> parts;
  // Guarded because splitting an empty name would give one empty part instead of the package's own
  // node.
  if (!ev.Test.empty()) parts = split(ev.Test, "/");
  Node* n = t.find(pkg, parts);
  if (!n) return;
  const std::string& a = ev.Action;
  // An action not listed here, such as pause, leaves the node's state alone.
  if (a == "run" || a == "cont" || a == "start") {
    n->rec.State = "running";
  } else if (a == "pass" || a == "fail" || a == "skip" || a == "build-fail") {
    n->rec.State = a == "build-fail" ? "fail" : a;
    n->rec.Elapsed = millis(ev.Elapsed);
  } else if (a == "output" || a == "build-output") {
    t.output(n->out, ev.Output);
  }
}

void JunitReader::end(Tree& t) {
  // The first function picks the lines where a report may begin; the second tries the text from
  // there and tells whether it was one.
  report_.read(
      t, [](std::string_view l) { return l.starts_with("<?xml"); },
      [&](std::string_view text) { return cases(t, text); });
  t.rollUp();
}

// Walks the elements in document order without recursion. stack holds the suites around the
// current element, outermost first, and suites is the report's root, where the walk ends once it
// is left. A report broken off after its root was opened still returns true.
bool JunitReader::cases(Tree& t, std::string_view text) {
  Doc d(text);
  bool seen = false;
  struct Suite {
    pugi::xml_node el;
    std::string name;
  };
  std::vector<Suite> stack;
  pugi::xml_node suites;
  for (pugi::xml_node n = d.doc.first_child(); n;) {
    if (n.type() != pugi::node_element) {
      n = after(n);
      continue;
    }
    // Suites whose element has ended are popped before the next token.
    while (!stack.empty()) {
      bool inside = false;
      for (pugi::xml_node p = n.parent(); p; p = p.parent())
        if (p == stack.back().el) inside = true;
      if (inside) break;
      stack.pop_back();
    }
    if (suites) {
      bool inside = false;
      for (pugi::xml_node p = n.parent(); p; p = p.parent())
        if (p == suites) inside = true;
      if (!inside) break;  // the report ended
    }
    std::string_view name = localName(n);
    if (name == "testsuites" && !seen) {
      seen = true;
      suites = n;
    } else if (name == "testsuite") {
      stack.push_back({n, std::string(attr(n, "name"))});
    } else if (name == "testcase") {
      // Stops rather than skips: an unclosed case is at the end of what was parsed, so no whole
      // case follows it.
      if (!d.whole(n)) break;
      std::vector<std::string> names;
      for (const auto& s : stack) names.push_back(s.name);
      std::optional<std::string> failure;
      bool skipped = false;
      for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (localName(c) == "failure" && !failure) failure = charData(c);
        if (localName(c) == "skipped") skipped = true;
      }
      add(t, names, attr(n, "name"), attr(n, "file"), attr(n, "time"), failure ? &*failure : nullptr, skipped);
      // The case's subtree is stepped over, so nothing inside it is taken for a suite or a case.
      n = after(n);
      continue;
    }
    n = n.first_child() ? n.first_child() : after(n);
  }
  return seen;
}

void JunitReader::add(Tree& t, const std::vector<std::string>& suites, std::string_view name, std::string_view file,
                      std::string_view time, const std::string* failure, bool skipped) {
  // Node 20 writes no file attribute: its cases share one placeholder package.
  std::string pkg = file.empty() ? std::string("tests") : files_.relative(file);
  // Suites math and add with the case carries give the path math, add, carries.
  std::vector<std::string> parts = suites;
  parts.emplace_back(name);
  Node* n = t.find(pkg, parts);
  if (!n) return;
  settle(t, *n, time, failure, nullptr, skipped);
}

namespace {

struct AssertionResult {
  std::vector<std::string> AncestorTitles;
  std::string Title;
  std::string Status;
  double Duration = 0;
  std::vector<std::string> FailureMessages;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("ancestorTitles", &AssertionResult::AncestorTitles),
                      json::Field("title", &AssertionResult::Title), json::Field("status", &AssertionResult::Status),
                      json::Field("duration", &AssertionResult::Duration),
                      json::Field("failureMessages", &AssertionResult::FailureMessages)};
  }
};

struct FileResult {
  std::string Name;
  std::string Status;
  std::string Message;
  std::vector<AssertionResult> AssertionResults;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &FileResult::Name), json::Field("status", &FileResult::Status),
                      json::Field("message", &FileResult::Message),
                      json::Field("assertionResults", &FileResult::AssertionResults)};
  }
};

struct VitestReport {
  std::optional<double> NumTotalTests;  // its presence marks a report
  std::vector<FileResult> TestResults;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("numTotalTests", &VitestReport::NumTotalTests),
                      json::Field("testResults", &VitestReport::TestResults)};
  }
};

// Any status other than failed and passed counts as skipped.
const char* vitestState(std::string_view status) {
  if (status == "failed") return "fail";
  if (status == "passed") return "pass";
  return "skip";  // skipped, todo, pending
}

}  // namespace

void VitestReader::end(Tree& t) {
  VitestReport rep;
  auto start = [](std::string_view l) {
    // Lets a report whose lines end in CRLF begin with "{\r". An indented report starts with a
    // brace alone, a compact one with the brace and its first key.
    if (l.ends_with('\r')) l.remove_suffix(1);
    return l == "{" || l.starts_with("{\"num");
  };
  auto parse = [&](std::string_view text) {
    // Counted before parsing, so an oversized text is refused before values are built from it.
    if (jsonbound::TooManyValues(text, MaxVitestValues)) return false;
    auto v = json::ParseFirst(text);
    if (!v) return false;
    // Read into a local first: a candidate that fails half way leaves nothing in rep.
    VitestReport r;
    json::ReadState st;
    json::Read(*v, r, st);
    if (st.err || !r.NumTotalTests) return false;
    rep = std::move(r);
    return true;
  };
  if (!report_.read(t, start, parse)) return;
  for (const FileResult& f : rep.TestResults) {
    std::string pkg = files_.relative(f.Name);
    Node* file = t.find(pkg, {});
    if (!file) return;  // tree full: the runner stops what is left
    // A message marks the whole file as failed, even when it lists no test, as with a syntax
    // error.
    if (!f.Message.empty()) {
      file->rec.State = "fail";
      t.output(file->out, f.Message + "\n");
    }
    for (const AssertionResult& a : f.AssertionResults) {
      std::vector<std::string> parts = a.AncestorTitles;
      parts.push_back(a.Title);
      Node* n = t.find(pkg, parts);
      if (!n) return;
      n->rec.State = vitestState(a.Status);
      // Durations are in milliseconds already, unlike the seconds of the other reports.
      n->rec.Elapsed = wholeMillis(a.Duration);
      for (const auto& m : a.FailureMessages) t.output(n->out, m + "\n");
    }
  }
  t.rollUp();
}

PytestReader::~PytestReader() { removeFolder(); }

// Runs from end and again from the destructor. Clearing folder_ makes the second call do nothing,
// and the error code keeps remove_all from throwing file system errors in the destructor.
void PytestReader::removeFolder() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  folder_.clear();
}

void PytestReader::end(Tree& t) {
  // With no start and no parser the printed output is not searched for a report; it ends up as
  // loose output.
  report_.read(t, nullptr, nullptr);
  // pytest may have stopped before it wrote a report. The folder is removed all the same.
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    removeFolder();
    return;
  }
  // Reads at most MaxPytestReport bytes, then shrinks to what was there. A longer report is cut,
  // and Doc treats it like one broken off, so earlier cases still count.
  std::string text(MaxPytestReport, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  in.close();
  removeFolder();
  Doc d(text);
  for (pugi::xml_node n = d.doc.first_child(); n;) {
    if (n.type() == pugi::node_element && localName(n) == "testcase") {
      if (!d.whole(n)) break;
      std::optional<std::string> failure, error;
      bool skipped = false;
      for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view cn = localName(c);
        if (cn == "failure" && !failure) failure = charData(c);
        if (cn == "error" && !error) error = charData(c);
        if (cn == "skipped") skipped = true;
      }
      add(t, attr(n, "file"), attr(n, "classname"), attr(n, "name"), attr(n, "time"), failure ? &*failure : nullptr,
          error ? &*error : nullptr, skipped);
      // A testcase inside a testcase is still a case of its own.
    }
    n = n.first_child() ? n.first_child() : after(n);
  }
  t.rollUp();
}

// Finds the classes between module and test. For tests/test_api.py the prefix is
// "tests.test_api.", so the class name tests.test_api.TestLogin leaves TestLogin, and the path is
// TestLogin, then the test's name.
void PytestReader::add(Tree& t, std::string_view file, std::string_view className, std::string_view name,
                       std::string_view time, const std::string* failure, const std::string* error, bool skipped) {
  if (file.empty()) return;
  // A relative path is taken from the run folder, which may lie below the checkout.
  std::string full = file.starts_with("/") ? std::string(file) : at_ + "/" + std::string(file);
  std::string prefix(file);
  if (prefix.ends_with(".py")) prefix.resize(prefix.size() - 3);
  for (char& c : prefix)
    if (c == '/') c = '.';
  // The closing dot keeps the module test_api from matching test_api2. A test outside a class has
  // the bare module as class name, shorter than the prefix, and gets no class parts.
  prefix += '.';
  std::vector<std::string> parts;
  if (className.size() > prefix.size() && className.starts_with(prefix))
    parts = split(className.substr(prefix.size()), ".");
  parts.emplace_back(name);
  Node* n = t.find(files_.relative(full), parts);
  if (!n) return;
  settle(t, *n, time, failure, error, skipped);
}

}  // namespace qm::testrun
