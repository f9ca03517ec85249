// The report readers against the plain tools that only parse the same text:
// goReader on a synthetic go test -json stream against jq -c, and junitReader on
// node's JUnit XML against xmllint's streaming parser. Prints the ratios.
//
// QM_BENCH_GO_MB sets the size of the go stream (default 500).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/bench.hpp"
#include "host/testrun/readers.hpp"

namespace qmb = qm::bench;
using qm::testrun::GoReader;
using qm::testrun::JunitReader;
using qm::testrun::Tree;

namespace {

// Event lines as go test -json writes them: runs, a lot of output, results.
size_t writeGoStream(const std::string& path, size_t bytes) {
  std::ofstream f(path, std::ios::binary);
  size_t n = 0;
  // The size is checked before each group, so whole groups of four lines are written and the
  // stream can pass the requested size by part of one group.
  for (size_t i = 0; n < bytes; ++i) {
    // Package, case and subtest numbers wrap at 40, 100 and 7, so names repeat after 1400 groups:
    // i = 1400 gives pkg0 and TestCase0/sub_0 again, as i = 0 did.
    std::string pkg = "example.com/mod/pkg" + std::to_string(i % 40);
    std::string test = "TestCase" + std::to_string(i % 100) + "/sub_" + std::to_string(i % 7);
    std::string time = R"("Time":"2024-01-31T10:00:05.123456789Z",)";
    // Inside the raw strings \n, \t and \" stay as backslash escapes of the JSON text; only the
    // ordinary "\n" literals end a line, which keeps each event on a line of its own.
    std::string lines =
        "{" + time + R"("Action":"run","Package":")" + pkg + R"(","Test":")" + test + "\"}\n" +
        "{" + time + R"("Action":"output","Package":")" + pkg + R"(","Test":")" + test +
        R"(","Output":"=== RUN   )" + test + R"(\n"})" + "\n" +
        "{" + time + R"("Action":"output","Package":")" + pkg + R"(","Test":")" + test +
        R"(","Output":"    case_test.go:42: got \"value\" want \"value\", tab\there\n"})" + "\n" +
        "{" + time + R"("Action":"pass","Package":")" + pkg + R"(","Test":")" + test + R"(","Elapsed":0.01})" + "\n";
    f << lines;
    n += lines.size();
  }
  // The stream is flushed and closed as f goes out of scope, so the file is complete before main
  // times a reader on it.
  return n;
}

size_t writeJunit(const std::string& path, size_t bytes) {
  std::ofstream f(path, std::ios::binary);
  std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<testsuites>\n";
  f << head;
  size_t n = head.size();
  for (size_t s = 0; n < bytes; ++s) {
    std::string suite = "\t<testsuite name=\"suite " + std::to_string(s) + "\" tests=\"20\" failures=\"1\">\n";
    for (int c = 0; c < 20; ++c) {
      suite += "\t\t<testcase name=\"case " + std::to_string(c) + " does &amp; checks\" time=\"0.000756\" classname=\"test\"";
      // One case in twenty fails, matching the suite's failures="1"; its text spans several lines,
      // so the reader gets a single element over many feed calls.
      if (c == 7)
        suite += ">\n\t\t\t<failure type=\"testCodeFailure\" message=\"Expected 10 !== 11\">\nError: Expected values to be "
                 "strictly equal:\n\n10 !== 11\n\n    at TestContext.&lt;anonymous&gt; (/co/test/a.test.js:7:32)\n"
                 "\t\t\t</failure>\n\t\t</testcase>\n";
      else
        suite += "/>\n";
    }
    suite += "\t</testsuite>\n";
    f << suite;
    n += suite.size();
  }
  f << "</testsuites>\n";
  return n;
}

// Calls fn with each line, without its newline. The view points into buf or carry, both reused
// afterwards, so fn must not keep it past the call.
template <class F>
void eachLine(const std::string& path, F&& fn) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  qmb::must(f != nullptr, "open");
  std::string buf(1 << 20, '\0'), carry;
  for (;;) {
    size_t got = std::fread(buf.data(), 1, buf.size(), f);
    if (got == 0) break;
    std::string_view v(buf.data(), got);
    while (!v.empty()) {
      size_t nl = v.find('\n');
      // A line cut by the end of a block waits in carry: blocks "ab\ncd" and "e\nf" give "ab",
      // then "cde", and "f" after the loop.
      if (nl == std::string_view::npos) {
        carry.append(v);
        break;
      }
      if (carry.empty()) {
        fn(v.substr(0, nl));
      } else {
        carry.append(v.substr(0, nl));
        fn(std::string_view(carry));
        carry.clear();
      }
      v.remove_prefix(nl + 1);
    }
  }
  // Only a last line with no newline is left here; a file ending in one causes no extra empty
  // call.
  if (!carry.empty()) fn(std::string_view(carry));
  std::fclose(f);
}

}  // namespace

int main() {
  using namespace std::chrono_literals;
  qmb::TempFolder dir("bench-testrun");
  size_t goMB = 500;
  if (const char* e = std::getenv("QM_BENCH_GO_MB")) goMB = size_t(std::atol(e));

  std::string goPath = dir.path + "/go.json";
  size_t goBytes = writeGoStream(goPath, goMB << 20);
  double jq = qmb::median(3, [&] { qmb::shell("jq -c . < go.json > /dev/null", dir.path, 600s, 1 << 16); });
  // Tree and reader are built anew each time, so no run starts with another's results; reading the
  // file counts in the time, as it does for jq.
  double reader = qmb::median(3, [&] {
    Tree t("/");
    GoReader r;
    eachLine(goPath, [&](std::string_view l) { r.feed(t, l); });
    r.end(t);
  });
  std::printf("goReader %zu MB: %.2f s, jq -c: %.2f s, ratio %.2f (goal <= 1)\n", goBytes >> 20, reader, jq,
              reader / jq);

  std::string xmlPath = dir.path + "/junit.xml";
  size_t xmlBytes = writeJunit(xmlPath, 8u << 20);
  double xmllint =
      qmb::median(5, [&] { qmb::shell("xmllint --noout --stream junit.xml", dir.path, 120s, 1 << 16); });
  double junit = qmb::median(5, [&] {
    Tree t(" > ");
    JunitReader r(dir.path);
    eachLine(xmlPath, [&](std::string_view l) { r.feed(t, l); });
    r.end(t);
  });
  std::printf("junitReader %.1f MiB: %.3f s, xmllint --stream: %.3f s, ratio %.2f (goal <= 1.5)\n",
              double(xmlBytes) / (1 << 20), junit, xmllint, junit / xmllint);
  // The goals are only printed: a missed one does not change the exit status.
  return 0;
}
