/*
 * Reduces a version string to its x.y.z name and finds the note for it. Answer and Files::Of each
 * call Named, so "v1.0.3" and "ide-v1.0.3" both read v1.0.3.md. Whatever cannot be named or found
 * ends as empty text, not as an error.
 */
#include "host/webui/whatsnew.hpp"

namespace qm::webui {

namespace {
bool DigitRun(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

std::string Named(std::string_view v) {
  if (v.starts_with("ide-")) v.remove_prefix(4);
  if (v.starts_with("v")) v.remove_prefix(1);
  size_t a = v.find('.');
  if (a == std::string_view::npos) return {};
  size_t b = v.find('.', a + 1);
  if (b == std::string_view::npos) return {};
  if (!DigitRun(v.substr(0, a)) || !DigitRun(v.substr(a + 1, b - a - 1)) || !DigitRun(v.substr(b + 1))) return {};
  return std::string(v);
}

std::optional<std::string> Files::Of(std::string_view version) const {
  std::string name = Named(version);
  if (name.empty() || FS == nullptr) return std::nullopt;
  const File* f = FS->Find("v" + name + ".md");
  if (f == nullptr || f->data.empty() || f->data.size() > MaxNote) return std::nullopt;
  return std::string(f->data);
}

WhatsNew Answer(std::string_view version, const Notes& notes) {
  WhatsNew w;
  w.Version = Named(version);
  if (auto n = notes.Of(version)) w.Notes = std::move(*n);
  return w;
}

}  // namespace qm::webui
