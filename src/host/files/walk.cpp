/*
 * Walks a tree depth-first with a stack of open folders in place of recursion. The stack holds
 * just the folders between the start and the current entry; each entry is looked up through its
 * parent's descriptor, handed to the callback, and entered only when the callback says Go and it
 * is a folder.
 */
#include "host/files/walk.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "host/files/confine.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

namespace qm::files {

Status walkTree(const confine::Root& root, const std::string& start,
                const std::function<Step(const std::string& rel, const struct stat& st)>& each, WalkOptions o) {
  auto top = root.Lstat(start);
  if (!top) return Fail(top.error());
  if (each("", *top) != Step::Go || !S_ISDIR(top->st_mode)) return {};

  // A stack of open folders, each with its names still to visit (reversed, so
  // the next is at the back).
  struct Level {
    confine::Root dir;
    std::string rel;
    std::vector<std::string> left;
  };
  std::vector<Level> stack;
  auto enter = [&](const confine::Root& from, const std::string& name, std::string rel) -> Status {
    auto dir = from.OpenRoot(name);
    if (!dir) return Fail(dir.error());
    Level l{std::move(*dir), std::move(rel), {}};
    auto read = l.dir.ReadDir(".", [&](const confine::DirEntry& e) {
      l.left.push_back(e.name);
      return true;
    });
    // The level is pushed only after its names were read in full, so a folder whose reading failed
    // is not walked in part.
    if (!read) return Fail(base::PathErr("readdirent", l.rel.empty() ? start : base::Join({start, l.rel}), read.error()));
    // Descending order makes taking from the back ascend: c, b, a is visited as a, b, c.
    std::sort(l.left.begin(), l.left.end(), std::greater<>());
    stack.push_back(std::move(l));
    return {};
  };
  if (auto r = enter(root, start, ""); !r) return o.lenient ? Status{} : r;

  while (!stack.empty()) {
    Level& cur = stack.back();
    if (cur.left.empty()) {
      stack.pop_back();
      continue;
    }
    std::string name = std::move(cur.left.back());
    cur.left.pop_back();
    // Tested before the status and the callback, so callers do not see these entries at all. The
    // start itself does not pass through here.
    if (gitPart(name)) continue;
    std::string rel = cur.rel.empty() ? name : cur.rel + "/" + name;
    struct stat st;
    // A link is reported as a link, so the S_ISDIR test below keeps the walk from entering it.
    if (::fstatat(cur.dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (o.lenient) continue;
      return Fail(base::PathErr("lstat", base::Join({start, rel}), errno));
    }
    Step next = each(rel, st);
    if (next == Step::Stop) return {};
    if (next == Step::Skip || !S_ISDIR(st.st_mode)) continue;
    confine::Root parent = cur.dir;  // cur may move when the stack grows
    if (auto r = enter(parent, name, rel); !r && !o.lenient) return r;
  }
  return {};
}

}  // namespace qm::files
