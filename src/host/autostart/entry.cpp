// The desktop entry that starts Quillmere at sign-in, written and read by the
// rules of the freedesktop Desktop Entry format: a value's string escapes
// (\s \n \t \r \\) are applied before the quoting of Exec's arguments, whose
// quoted form escapes " ` $ and \ with a backslash, and a literal % is %%.
#include <map>
#include <optional>

#include "host/autostart/autostart.hpp"

namespace qm::autostart {

namespace {

constexpr std::string_view Env = "/usr/bin/env";
// Joined straight to the home folder, hence the leading slash: home /home/u gives
// PATH=/home/u/.local/bin:/usr/local/bin:/usr/bin:/bin.
constexpr std::string_view PathTail = "/.local/bin:/usr/local/bin:/usr/bin:/bin";

// The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and
// pass for control characters.
bool reserved(unsigned char c) {
  return c < 0x20 || c == 0x7f || std::string_view(" \"'\\><~|&;$*?#()`").find(char(c)) != std::string_view::npos;
}

// One argument in Exec's quoted form, or bare when no byte needs quoting. An empty word is quoted
// too, since it would otherwise vanish between two spaces. For example, a$b% becomes "a\$b%%".
std::string execWord(std::string_view w) {
  bool quote = w.empty();
  for (unsigned char c : w)
    if (reserved(c)) quote = true;
  std::string out;
  if (quote) out += '"';
  for (char c : w) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    // The percent sign is doubled in bare words as well, because its meaning in Exec does not
    // depend on the quotes.
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The escapes of a string value, so that the value stays on its one line.
std::string escapeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Undoes escapeValue in a single pass from the left, so an escaped backslash followed by n stays a
// backslash and an n. An unknown escape, or a backslash at the very end, is kept as it stands.
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += v[i];
    }
  }
  return out;
}

// Exec's arguments; none when a quote is left open.
std::optional<std::vector<std::string>> splitExec(std::string_view v) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < v.size()) {
    if (v[i] == ' ') {
      ++i;
      continue;
    }
    std::string w;
    if (v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // Inside quotes a backslash goes away only before one of the four characters that execWord
        // escapes; before others it is part of the word.
        if (c == '\\' && i < v.size() && std::string_view("\"`$\\").find(v[i]) != std::string_view::npos) c = v[i++];
        w += c;
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < v.size() && v[i] != ' ') w += v[i++];
    }
    // Doubled percent signs are folded once the quotes are gone: 100%% gives 100%, while a single
    // % is kept.
    std::string plain;
    for (size_t k = 0; k < w.size(); ++k) {
      plain += w[k];
      if (w[k] == '%' && k + 1 < w.size() && w[k + 1] == '%') ++k;
    }
    words.push_back(std::move(plain));
  }
  return words;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The keys of the [Desktop Entry] group (the first value of each), unescaped
// only where the caller asks.
std::map<std::string, std::string> mainGroup(std::string_view bytes) {
  std::map<std::string, std::string> keys;
  bool inMain = false;
  size_t at = 0;
  while (at <= bytes.size()) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    std::string line = trim(bytes.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // emplace does not overwrite, which is what makes the first value of a repeated key count.
    keys.emplace(trim(std::string_view(line).substr(0, eq)), trim(std::string_view(line).substr(eq + 1)));
  }
  return keys;
}

std::string pathValue(const std::string& home) { return "PATH=" + home + std::string(PathTail); }

}  // namespace

std::string RenderEntry(const Command& cmd, const std::string& home) {
  std::string exec = execWord(Env) + " " + execWord(pathValue(home)) + " " + execWord(cmd.Program);
  for (const auto& a : cmd.Args) exec += " " + execWord(a);
  std::string s;
  s += "[Desktop Entry]\n";
  s += "Type=Application\n";
  s += "Name=Quillmere\n";
  s += "Comment=Starts Quillmere in the background when you sign in\n";
  s += "Exec=" + escapeValue(exec) + "\n";
  s += "Terminal=false\n";
  s += "X-GNOME-Autostart-enabled=true\n";
  return s;
}

// Takes the command out of the entry, renders it again and compares all the bytes, so one added
// key or changed space makes the entry not ours. The program and its arguments are taken from the
// entry itself, so one written for another program path is still recognised, while a different
// home is not.
bool OursEntry(std::string_view bytes, const std::string& home) {
  auto keys = mainGroup(bytes);
  auto exec = keys.find("Exec");
  if (exec == keys.end()) return false;
  // The order mirrors RenderEntry backwards: it quotes the words first and escapes the whole value
  // last.
  auto words = splitExec(unescapeValue(exec->second));
  if (!words || words->size() < 3 || (*words)[0] != Env || (*words)[1].rfind("PATH=", 0) != 0) return false;
  // The words are env, the PATH setting, the program and then its arguments; exactly three words
  // leave the arguments empty.
  Command cmd{(*words)[2], std::vector<std::string>(words->begin() + 3, words->end())};
  return RenderEntry(cmd, home) == bytes;
}

// Either key is enough to switch the entry off. The values are compared exactly, so "True" does
// not count as true.
bool HiddenEntry(std::string_view bytes) {
  auto keys = mainGroup(bytes);
  auto hidden = keys.find("Hidden");
  if (hidden != keys.end() && hidden->second == "true") return true;
  auto gnome = keys.find("X-GNOME-Autostart-enabled");
  return gnome != keys.end() && gnome->second == "false";
}

}  // namespace qm::autostart
