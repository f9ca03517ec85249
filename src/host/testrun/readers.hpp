// The report readers: each turns what one kind of test program reports into a
// run's result tree. go test -json is read event by event as it comes; node's
// JUnit XML, vitest's JSON and pytest's JUnit file are read once, at the end.
//
// Threads: a reader belongs to one run and is called under the run's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/testrun/tree.hpp"

namespace qm::testrun {

class Reader {
 public:
  virtual ~Reader() = default;
  // One line of the program's output, without its line end.
  virtual void feed(Tree& t, std::string_view line) = 0;
  // Once, after the output is exhausted.
  virtual void end(Tree& t) = 0;
};

// go test -json events; a line that is no event is loose output.
class GoReader final : public Reader {
 public:
  void feed(Tree& t, std::string_view line) override;
  void end(Tree&) override {}
};

// node --test's JUnit XML on standard output.
class JunitReader final : public Reader {
 public:
  explicit JunitReader(std::string checkout) : files_{std::move(checkout)} {}
  void feed(Tree&, std::string_view line) override { report_.feed(line); }
  void end(Tree& t) override;
  // One candidate text; whether it held a report. Cases read before an error stay.
  bool cases(Tree& t, std::string_view text);
  void add(Tree& t, const std::vector<std::string>& suites, std::string_view name, std::string_view file,
           std::string_view time, const std::string* failure, bool skipped);

 private:
  Report report_;
  FileNames files_;
};

// vitest's JSON report, the first JSON value from its candidate line on.
class VitestReader final : public Reader {
 public:
  explicit VitestReader(std::string checkout) : files_{std::move(checkout)} {}
  void feed(Tree&, std::string_view line) override { report_.feed(line); }
  void end(Tree& t) override;

 private:
  Report report_;
  FileNames files_;
};

// pytest's JUnit file (xunit1) in a folder of its own, removed at the end.
class PytestReader final : public Reader {
 public:
  // at: the run folder; folder: the report folder, holding path.
  PytestReader(std::string checkout, std::string at, std::string folder)
      : files_{std::move(checkout)}, at_(std::move(at)), folder_(std::move(folder)), path_(folder_ + "/pytest.xml") {}
  ~PytestReader() override;
  void feed(Tree&, std::string_view line) override { report_.feed(line); }
  void end(Tree& t) override;
  void add(Tree& t, std::string_view file, std::string_view className, std::string_view name, std::string_view time,
           const std::string* failure, const std::string* error, bool skipped);
  const std::string& path() const { return path_; }

 private:
  void removeFolder();
  Report report_;
  FileNames files_;
  std::string at_, folder_, path_;
};

inline constexpr size_t MaxPytestReport = 8 << 20;
inline constexpr int64_t MaxVitestValues = 100000;

}  // namespace qm::testrun
