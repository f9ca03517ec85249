// A flag set with Go's conventions: "-name" or "--name", the value after "=" or as the
// next argument (never for an on/off flag), parsing stops at the first word that is not
// a flag, and "--" ends the flags. GNU getopt would permute arguments, which the
// command line must not do.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::cli {

using qm::Error;

// Go's time.ParseDuration: "300ms", "1.5h", "2h45m", "-1m", "0".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// Go's strconv.ParseBool.
Result<bool> ParseBool(std::string_view s);

// The sentinel for "-h" or "-help" reaching the parser.
extern const Error ErrHelp;

class FlagSet {
 public:
  enum class Kind { Bool, String, Int, Uint, Float, Duration, Value };

  // A flag of kind Value parses and prints itself.
  struct Value {
    std::function<Status(std::string_view)> set;
    std::function<std::string()> get;
  };

  FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(&out) {}

  bool& Bool(const std::string& name, bool def, std::string usage);
  std::string& String(const std::string& name, std::string def, std::string usage);
  int64_t& Int(const std::string& name, int64_t def, std::string usage);
  uint64_t& Uint(const std::string& name, uint64_t def, std::string usage);
  double& Float(const std::string& name, double def, std::string usage);
  std::chrono::nanoseconds& Duration(const std::string& name, std::chrono::nanoseconds def, std::string usage);
  void Var(const std::string& name, Value v, std::string usage);

  // Parses the arguments; on failure it prints the complaint and the usage to the
  // set's writer and returns the error.
  Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool Given(const std::string& name) const;

  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string def;  // the default as text
    std::function<Status(std::string_view)> set;
    bool given = false;
  };
  // The flags in alphabetical order of their names.
  std::vector<const Flag*> Flags() const;

  const std::string& Name() const { return name_; }
  std::ostream& Output() const { return *out_; }
  // Printed after a parsing complaint.
  std::function<void()> Usage;

 private:
  Flag& add(const std::string& name, Kind k, std::string usage, std::string def, std::function<Status(std::string_view)> set);
  Error fail(const std::string& msg);

  std::string name_;
  std::ostream* out_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  // Deques keep the references handed out stable.
  std::deque<bool> bools_;
  std::deque<std::string> strings_;
  std::deque<int64_t> ints_;
  std::deque<uint64_t> uints_;
  std::deque<double> floats_;
  std::deque<std::chrono::nanoseconds> durations_;
  std::vector<std::string> rest_;
};

}  // namespace qm::cli
