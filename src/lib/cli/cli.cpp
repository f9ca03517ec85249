/*
 * Words what the command line says: errors, usage complaints and help, each written to a stream
 * the caller passes and flushed at once. The two complaint functions also return the exit code, so
 * a command can print and return in one statement. Help is reached either by asking for it in the
 * arguments or through the Usage hook of a flag set, and both ways end in printHelp.
 */
#include "lib/cli/cli.hpp"

#include <termios.h>
#include <unistd.h>

#include <climits>
#include <ostream>

#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"

namespace qm::cli {

// Empty text stays empty; "disk full" becomes "disk full."
std::string sentenceEnd(std::string_view t) {
  std::string s(base::TrimSpace(t));
  if (s.empty() || s.back() == '.' || s.back() == '?' || s.back() == '!') return s;
  return s + ".";
}

int sayError(std::ostream& w, const Error& e) {
  w << "quillmere: " << sentenceEnd(e.Text()) << "\n";
  w.flush();
  return Failed;
}

int sayUsage(std::ostream& w, std::string_view complaint, std::string_view command) {
  w << base::Sprintf("quillmere: %s. Run quillmere %s -h for its usage.", complaint, command) << "\n";
  w.flush();
  return NotUnderstood;
}

std::unique_ptr<FlagSet> flags(const std::string& name, const std::string& usage, std::ostream& err) {
  auto fs = std::make_unique<FlagSet>(name, err);
  FlagSet* raw = fs.get();
  // The raw pointer stays good when the unique_ptr is moved, as the set itself stays in place. The
  // usage text is copied, but err is held by reference and must outlive the set.
  fs->Usage = [raw, usage, &err] { printHelp(err, raw, usage); };
  return fs;
}

// The word "help" counts only as the first argument, the flags anywhere before "--". When this
// returns true the help is already printed.
bool help(const std::vector<std::string>& args, std::ostream& w, const FlagSet* fs, const std::string& usage) {
  bool asks = !args.empty() && args[0] == "help";
  for (const auto& a : args) {
    if (asks || a == "--") break;
    if (a == "-h" || a == "-help" || a == "--help") asks = true;
  }
  if (asks) printHelp(w, fs, usage);
  return asks;
}

namespace {
// The value's name from the first back-quoted word, the back quotes then removed;
// otherwise from the kind of the flag.
std::pair<std::string, std::string> unquoteUsage(const FlagSet::Flag& f) {
  const std::string& u = f.usage;
  // "write to `file` now" gives the name "file" and the text "write to file now"; a lone back
  // quote leaves the text as it is.
  if (auto a = u.find('`'); a != std::string::npos) {
    if (auto b = u.find('`', a + 1); b != std::string::npos) {
      std::string name = u.substr(a + 1, b - a - 1);
      return {name, u.substr(0, a) + name + u.substr(b + 1)};
    }
  }
  switch (f.kind) {
    case FlagSet::Kind::Bool: return {"", u};
    case FlagSet::Kind::String: return {"string", u};
    case FlagSet::Kind::Int: return {"int", u};
    case FlagSet::Kind::Uint: return {"uint", u};
    case FlagSet::Kind::Float: return {"float", u};
    case FlagSet::Kind::Duration: return {"duration", u};
    case FlagSet::Kind::Value: return {"value", u};
  }
  return {"value", u};
}
}  // namespace

void printHelp(std::ostream& w, const FlagSet* fs, const std::string& usage) {
  w << usage;
  // A command without flags may pass null and gets no flag section.
  if (fs) {
    auto list = fs->Flags();
    if (!list.empty()) {
      w << "\nFlags:\n";
      for (const auto* f : list) {
        auto [value, desc] = unquoteUsage(*f);
        std::string label = "--" + f->name;
        if (!value.empty()) label += " " + value;
        // Short labels are padded so that the descriptions line up; a longer one pushes its own to
        // the right.
        if (label.size() < 26) label.append(26 - label.size(), ' ');
        w << "  " << label << " " << desc;
        if (!f->def.empty() && f->def != "false") w << " (default " << f->def << ")";
        w << "\n";
      }
    }
  }
  w << "\nExit codes: 0 done, 1 failed, 2 the command was not understood.\n";
  w.flush();
}

std::string machineName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer is offered, so even a cut-off name ends in NUL.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "this machine";
  return buf;
}

bool terminalFile(int fd) {
  termios t{};
  // tcgetattr succeeds only on a terminal; the settings it reads are discarded.
  return tcgetattr(fd, &t) == 0;
}

}  // namespace qm::cli
