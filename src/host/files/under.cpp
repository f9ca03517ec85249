#include <sys/stat.h>

#include <algorithm>

#include "host/files/access.hpp"
#include "host/files/confine.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

namespace qm::files {

std::vector<std::string> Under(const std::string& folder, const std::string& path, size_t limit) {
  std::vector<std::string> out;
  auto clean = Clean(path);
  if (!clean || limit == 0) return out;
  (void)within(folder, [&](const confine::Root& root) -> Status {
    auto s = root.Lstat(*clean);
    if (!s) return {};
    if (S_ISREG(s->st_mode)) {
      out.push_back(*clean);
      return {};
    }
    if (!S_ISDIR(s->st_mode)) return {};
    // Depth first in lexical order: a stack of folders, each with its sorted
    // entries still to visit (reversed, so the next is at the back).
    struct Level {
      std::string rel;
      std::vector<confine::DirEntry> left;
    };
    auto open = [&](const std::string& rel) {
      Level l{rel, {}};
      if (auto ents = root.ReadDir(rel)) {
        l.left = std::move(*ents);
        std::sort(l.left.begin(), l.left.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
      }
      return l;
    };
    std::vector<Level> stack;
    stack.push_back(open(*clean));
    while (!stack.empty()) {
      Level& top = stack.back();
      if (top.left.empty()) {
        stack.pop_back();
        continue;
      }
      confine::DirEntry e = std::move(top.left.back());
      top.left.pop_back();
      const std::string rel = top.rel == "." ? e.name : top.rel + "/" + e.name;
      if (e.IsDir()) {
        if (!base::EqualFold(e.name, ".git")) stack.push_back(open(rel));
      } else if (e.IsRegular()) {
        out.push_back(rel);
        if (out.size() >= limit) break;
      }
    }
    return {};
  });
  return out;
}

}  // namespace qm::files
