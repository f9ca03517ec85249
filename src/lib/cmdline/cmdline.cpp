#include "lib/cmdline/cmdline.hpp"

#include <array>

#include <utf8proc.h>

#include "lib/base/text.hpp"

namespace qm::cmdline {

namespace {

constexpr std::string_view ShellOnly = "|&;<>$`(){}*?[]~\\";
constexpr std::string_view QuotedShellOnly = "$`\\";

// The character as Go's %q writes a rune: between single quotes, a backslash doubled.
std::string QuoteChar(char c) {
  std::string s = "'";
  if (c == '\\') s += '\\';
  s += c;
  s += '\'';
  return s;
}

// A plain word a POSIX shell would still not read as a program name: an
// assignment ("NAME=value") or a reserved word.
bool ShellReadsAsSyntax(std::string_view w) {
  // POSIX reserved words, and the ones bash adds.
  static constexpr std::array<std::string_view, 17> Reserved = {
      "case", "do", "done", "elif", "else", "esac", "fi", "for", "if", "in", "then", "until", "while",
      "time", "function", "select", "coproc"};
  for (auto r : Reserved)
    if (w == r) return true;
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto name = w.substr(0, eq);
  auto head = name[0];
  if (!(head == '_' || (head >= 'A' && head <= 'Z') || (head >= 'a' && head <= 'z'))) return false;
  for (char c : name)
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string QuotePosix(std::string_view w) {
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string QuotePowerShell(std::string_view w) {
  std::string out = "'";
  size_t i = 0;
  while (i < w.size()) {
    // The four typographic single quotes are E2 80 98..9B in UTF-8.
    if (w[i] == '\'') {
      out += "''";
      ++i;
    } else if (i + 2 < w.size() && static_cast<unsigned char>(w[i]) == 0xE2 &&
               static_cast<unsigned char>(w[i + 1]) == 0x80 && static_cast<unsigned char>(w[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(w[i + 2]) <= 0x9B) {
      out.append(w.substr(i, 3));
      out.append(w.substr(i, 3));
      i += 3;
    } else {
      out += w[i++];
    }
  }
  out += '\'';
  return out;
}

}  // namespace

Result<std::vector<std::string>> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool begun = false;
  char quote = 0;
  // The refused characters are all ASCII and UTF-8 never uses ASCII bytes inside a longer
  // sequence, so walking bytes is the same as walking code points.
  for (char c : text) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && QuotedShellOnly.find(c) != std::string_view::npos) {
        return Fail(base::New("a command with " + QuoteChar(c) + " inside quotes cannot be run this way"));
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (begun) {
        words.push_back(std::move(cur));
        cur.clear();
        begun = false;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      begun = true;
    } else if (ShellOnly.find(c) != std::string_view::npos) {
      return Fail(base::New("a command with " + QuoteChar(c) + " cannot be run this way: give the command alone"));
    } else {
      cur += c;
      begun = true;
    }
  }
  if (quote) return Fail(base::New("a quote is not closed"));
  if (begun) words.push_back(std::move(cur));
  return words;
}

bool Plain(std::string_view word) {
  if (word.empty() || word[0] == '~') return false;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(word.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(word.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;  // invalid UTF-8 is never plain
    bool ok = base::IsLetterOrDigit(char32_t(cp));
    if (!ok && cp < 0x80) ok = std::string_view(":/._-+=").find(char(cp)) != std::string_view::npos;
    if (!ok) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string QuoteWord(Shell shell, std::string_view word) {
  if (Plain(word)) return std::string(word);
  return shell == Shell::PowerShell ? QuotePowerShell(word) : QuotePosix(word);
}

std::string Line(Shell shell, std::string_view program, const std::vector<std::string>& args) {
  std::string out;
  if (shell == Shell::PowerShell) {
    if (!Plain(program)) out = "& ";
    out += QuoteWord(shell, program);
  } else if (Plain(program) && ShellReadsAsSyntax(program)) {
    out = QuotePosix(program);
  } else {
    out = QuoteWord(shell, program);
  }
  for (const auto& a : args) {
    out += ' ';
    out += QuoteWord(shell, a);
  }
  return out;
}

}  // namespace qm::cmdline
