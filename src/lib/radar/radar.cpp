/*
 * Turns the output of git's in-memory merge into a yes-or-no forecast with paths, or into the
 * conflicting text itself. Both routes run the merge and pass its NUL-separated output through the
 * same path parser. The forecast looks in the cache first and stores only successful answers. The
 * explanation runs a fresh merge, reads the marked-up files from the resulting tree and walks
 * their lines with a small state machine.
 */
#include "lib/radar/radar.hpp"

#include <set>

#include "lib/gitx/diffone.hpp"

namespace qm::radar {

namespace {

// The NUL bytes keep the parts from running together: without them "/a" with "bc" and "/ab" with
// "c" would share a key. Swapping ours and theirs gives another key.
std::string cacheKey(const std::string& folder, const std::string& ours, const std::string& theirs) {
  std::string k = folder;
  k += '\0';
  k += ours;
  k += '\0';
  k += theirs;
  return k;
}

bool cutSuffix(std::string_view& field, std::string_view commit) {
  // An empty commit must be refused here: any name ends with it, so a file really called "notes~"
  // would lose its "~". The size test also keeps the index below from wrapping.
  if (commit.empty() || field.size() <= commit.size() || !field.ends_with(commit)) return false;
  if (field[field.size() - commit.size() - 1] != '~') return false;
  field.remove_suffix(commit.size() + 1);
  return true;
}

// Appends line and its "\n" to a side while it fits; the first that does not
// fit is cut on a character boundary and closes the side.
struct side {
  std::string text;
  bool full = false;
  void add(std::string_view line) {
    if (full) return;
    std::string piece(line);
    piece += '\n';
    size_t room = SideBytes - text.size();
    if (piece.size() <= room) {
      text += piece;
      if (text.size() == SideBytes) full = true;
      return;
    }
    // The cut can leave the side short of SideBytes, at 1999 when a two-byte character straddles
    // the limit. Closing it by hand stops a later empty line from fitting into that last byte.
    text.append(piece, 0, gitx::charBoundary(piece, room));
    full = true;
  }
};

}  // namespace

std::vector<std::string> conflictPaths(std::string_view output, std::string_view ours, std::string_view theirs) {
  std::vector<std::string> paths;
  // The views point into the caller's buffer, which outlives the loop; only the local view output
  // moves forward.
  std::set<std::string_view> seen;
  bool first = true;
  while (!output.empty() || first) {
    size_t nul = output.find('\0');
    std::string_view field = output.substr(0, nul);
    // Without the npos case, npos + 1 would wrap to 0 and the last field would be read forever.
    output = nul == std::string_view::npos ? std::string_view() : output.substr(nul + 1);
    if (first) {
      first = false;
      continue;
    }
    cutSuffix(field, ours);
    cutSuffix(field, theirs);
    if (!field.empty() && seen.insert(field).second) paths.emplace_back(field);
  }
  return paths;
}

std::vector<Region> regionsOf(const std::string& path, std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  enum { outside, ours, base, theirs } state = outside;
  std::vector<Region> out;
  Region cur;
  side o, t;
  // Counts the lines of the file as resolved to ours: those outside conflicts and those of our
  // side. Markers, base lines and their side leave it alone, so a later region's Line is not
  // shifted by them.
  int64_t counter = 0;
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // With the "\r" left on, the separator of a CRLF file would not equal "=======" and its region
    // would never close.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (state == outside && line.starts_with("<<<<<<<")) {
      cur = Region{path, counter + 1, {}, {}};
      o = {}, t = {};
      state = ours;
    } else if (state == ours && line.starts_with("|||||||")) {
      state = base;
    } else if ((state == ours || state == base) && line == "=======") {
      state = theirs;
    } else if (state == theirs && line.starts_with(">>>>>>>")) {
      cur.Ours = std::move(o.text), cur.Theirs = std::move(t.text);
      out.push_back(std::move(cur));
      state = outside;
    } else if (state == outside) {
      ++counter;
    } else if (state == ours) {
      ++counter;
      o.add(line);
    } else if (state == theirs) {
      t.add(line);
    }
    // Tested after the line is handled, so a closing marker with no newline behind it still
    // completes its region.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<prediction> Cache::Predict(const Ctx& ctx, const std::string& folder, const gitx::ScratchRef& store,
                                  const std::string& ours, const std::string& theirs) {
  std::string key = cacheKey(folder, ours, theirs);
  {
    base::Lock l(mu_);
    // A hit returns before store is used, so an answer found through one store also serves calls
    // that bring another, even a closed one.
    if (auto it = kept_.find(key); it != kept_.end()) return it->second;
  }
  // Two callers that miss on the same key at once both run the merge, and the later one overwrites
  // the entry.
  auto merged = mergeTree_(ctx, folder, store, ours, theirs);
  if (!merged) return Fail(merged.error());
  prediction p;
  p.clean = !merged->conflicts;
  if (merged->conflicts) p.paths = conflictPaths(merged->output, ours, theirs);
  base::Lock l(mu_);
  if (kept_.size() >= CacheSize) kept_.clear();
  kept_[key] = p;
  return p;
}

size_t Cache::size() const {
  base::Lock l(mu_);
  return kept_.size();
}

Result<prediction> Predict(const Ctx& ctx, const std::string& folder, const gitx::ScratchRef& store,
                           const std::string& ours, const std::string& theirs) {
  static Cache cache;
  return cache.Predict(ctx, folder, store, ours, theirs);
}

Result<explained> Explain(const Ctx& ctx, const std::string& folder, const gitx::ScratchRef& store,
                          const std::string& ours, const std::string& theirs) {
  auto merged = gitx::MergeTree(ctx, folder, store, ours, theirs);
  if (!merged) return Fail(merged.error());
  explained e;
  if (!merged->conflicts) {
    e.clean = true;
    return e;
  }
  e.paths = conflictPaths(merged->output, ours, theirs);
  std::string tree = merged->output.substr(0, merged->output.find('\0'));
  // The first files only, whether or not each can be read.
  std::vector<std::string> wanted;
  // The limit counts places in paths, so a name with a newline uses up one of the 20 although it
  // is not asked for.
  for (size_t i = 0; i < e.paths.size() && i < ExplainedFiles; ++i)
    if (e.paths[i].find('\n') == std::string::npos) wanted.push_back(e.paths[i]);
  auto blobs = gitx::ScratchBlobs(ctx, folder, store, tree, FileCap, wanted);
  // Unreadable blobs are not an error here: the caller still gets the conflicting paths, just
  // without regions.
  if (!blobs) return e;
  // Walks wanted rather than the blobs, so the regions follow git's path order.
  for (const auto& p : wanted) {
    auto it = blobs->find(p);
    if (it == blobs->end()) continue;
    for (auto& r : regionsOf(p, it->second)) {
      if (e.regions.size() == MostRegions) return e;
      e.regions.push_back(std::move(r));
    }
  }
  return e;
}

}  // namespace qm::radar
