#include "host/testrun/goargs.hpp"

#include <algorithm>

#include "lib/base/quotemeta.hpp"
#include "lib/base/text.hpp"

namespace qm::testrun {

std::string runPattern(const std::vector<std::string>& names) {
  if (names.size() == 1) {
    // go test matches each level of a subtest's name against its own part.
    std::string out;
    std::string_view rest = names[0];
    for (;;) {
      size_t slash = rest.find('/');
      out += "^" + base::QuoteMeta(rest.substr(0, slash)) + "$";
      if (slash == std::string_view::npos) break;
      out += "/";
      rest.remove_prefix(slash + 1);
    }
    return out;
  }
  std::vector<std::string> tops;
  for (const auto& n : names) {
    std::string top = base::QuoteMeta(std::string_view(n).substr(0, n.find('/')));
    if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(std::move(top));
  }
  std::string out = "^(";
  for (size_t i = 0; i < tops.size(); ++i) out += (i ? "|" : "") + tops[i];
  return out + ")$";
}

std::string modulePath(std::string_view gomod) {
  size_t at = 0;
  while (at <= gomod.size()) {
    size_t end = gomod.find('\n', at);
    if (end == std::string_view::npos) end = gomod.size();
    std::string_view line = base::TrimSpace(gomod.substr(at, end - at));
    at = end + 1;
    if (line.size() < 7 || !line.starts_with("module") || (line[6] != ' ' && line[6] != '\t')) continue;
    std::string_view path = base::TrimSpace(line.substr(6));
    while (path.starts_with('"')) path.remove_prefix(1);
    while (path.ends_with('"')) path.remove_suffix(1);
    return std::string(path);
  }
  return {};
}

}  // namespace qm::testrun
