/*
 * Runs each shelf request inside the same preparation: withShelfRepo works out the repository's
 * path, lets adoptMoved pull in shelves left under paths that hold no repository any more, and
 * then calls the request's body with that path. underRepo carries a typed answer out of that step,
 * which itself returns a bare status. The registered handlers keep the checkouts by reference and
 * the store by pointer, so both must live as long as the handlers can be called. Adoption changes
 * the store, so even a listing can move folders before it reads them.
 */
#include "host/vcs/shelf_methods.hpp"

#include <algorithm>

#include "host/api/errors.hpp"
#include "host/files/checkout.hpp"
#include "host/vcs/shelve.hpp"
#include "lib/base/keyed.hpp"
#include "lib/base/path.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

using proto::Empty;

namespace {

// One table for the process, built on first use, which the language makes thread-safe. adoptMoved
// holds it by project id.
base::KeyedMutex& adoptions() {
  static base::KeyedMutex m;
  return m;
}

// A path that cannot be resolved is used as given. shelfRepo passes both of its paths through
// here, since a link in just one of them would spoil the relative path between them.
std::string resolved(const std::string& p) {
  auto r = gitx::EvalSymlinks(p);
  return r ? *r : p;
}

// The common git folder, read from the folder's own ".git" when it has one
// (where git finds it first), else asked of git.
Result<std::string> commonDir(const std::string& folder) {
  if (auto at = gitx::CommonDirAt(folder)) return gitx::CommonDirFrom(folder, *at);
  return gitx::CommonDir(folder);
}

// The other fields keep their defaults, so Folder is asked for the project's root and not for the
// checkout named in the request.
proto::CheckoutParams rootOf(const std::string& projectId) {
  proto::CheckoutParams p;
  p.ProjectID = projectId;
  return p;
}

// A body that runs under the checkout's repository path.
template <class R>
Result<R> underRepo(const Checkouts& checkouts, ShelfStore& store, const proto::CheckoutParams& at,
                    const std::string& folder, const std::function<Result<R>(const std::string& repo)>& f) {
  // Stays empty until the step runs. The step reports success even when f fails, so f's error
  // travels inside out and r fails only for the preparation.
  std::optional<Result<R>> out;
  auto r = withShelfRepo(checkouts, store, at, folder, [&](const std::string& repo) -> qm::Status {
    out = f(repo);
    return {};
  });
  // Past this check out is set, because withShelfRepo succeeds only by returning the step's own
  // status.
  if (!r) return Fail(r.error());
  return std::move(*out);
}

}  // namespace

// The main folder is the parent of a common git folder called ".git". With the root at /w/proj, a
// linked worktree at /w/side has the common folder /w/proj/.git, so its path is "", while
// /w/proj/services/api gives "services/api". When the common folder is unknown or has another
// name, the checkout's own folder is used instead.
Result<std::string> shelfRepo(const Checkouts& checkouts, const std::string& projectId, const std::string& folder) {
  auto root = checkouts.Folder(rootOf(projectId));
  if (!root) return Fail(root.error());
  std::string main = folder;
  if (auto common = commonDir(folder); common && base::Base(*common) == ".git") main = base::Dir(*common);
  auto rel = base::Rel(resolved(*root), resolved(main));
  if (!rel) return Fail(api::CodedErr(api::CodeInvalid, "the checkout's repository cannot be named"));
  // The root is "" everywhere in the store, so the "." of a relative path must not get through, or
  // the root's shelves would be kept under a second name.
  return *rel == "." ? std::string() : *rel;
}

// Picks the gone paths first, then compares root commits, and moves a path's whole folder on the
// first shelf that matches. The lock is held until return, so a second request for the project
// lists the paths only after the first has finished moving them. The current path is left out, as
// Move needs two different folders.
qm::Status adoptMoved(const Ctx& ctx, ShelfStore& store, const std::string& projectId, const std::string& repo,
                      const std::function<bool(const std::string&)>& gone, const std::string& folder) {
  auto held = adoptions().Hold(projectId);
  auto repos = store.Repos(projectId);
  if (!repos) return Fail(repos.error());
  std::vector<std::string> kept;
  for (const auto& r : *repos)
    if (r != repo && gone(r)) kept.push_back(r);
  // The usual end: with no path gone, the root commits are not looked up at all.
  if (kept.empty()) return {};
  auto roots = rootCommits(ctx, folder);
  // A repository without commits, or whose root commits cannot be read, adopts nothing. That is no
  // error, so the request still goes on.
  if (!roots || roots->empty()) return {};
  for (const auto& from : kept) {
    auto list = store.List(projectId, from);
    if (!list) return Fail(list.error());
    for (const auto& shelf : *list) {
      auto s = store.Get(projectId, from, shelf.ID);
      // An unreadable shelf neither decides nor stops the adoption; the next one of the same path
      // is tried.
      if (!s) continue;
      // The binary search relies on rootCommits returning its list sorted. The shelf's own Roots
      // may be in any order.
      bool shares = std::any_of(s->Roots.begin(), s->Roots.end(), [&](const std::string& c) {
        return std::binary_search(roots->begin(), roots->end(), c);
      });
      if (!shares) continue;
      // The move takes all shelves of the path, so the rest of the list is stale and the loop must
      // end here.
      if (auto m = store.Move(projectId, from, repo); !m) return Fail(m.error());
      break;
    }
  }
  return {};
}

// The order matters: adoption needs the repository's path as its target, and the step must see the
// shelves already moved. A failure in naming or adopting returns before the step is called.
qm::Status withShelfRepo(const Checkouts& checkouts, ShelfStore& store, const proto::CheckoutParams& at,
                         const std::string& folder, const std::function<qm::Status(const std::string& repo)>& step) {
  auto repo = shelfRepo(checkouts, at.ProjectID, folder);
  if (!repo) return Fail(repo.error());
  auto root = checkouts.Folder(rootOf(at.ProjectID));
  if (!root) return Fail(root.error());
  // The empty path is the project root and never counts as gone, so shelves kept for the root are
  // not adopted by a nested repository.
  auto gone = [&](const std::string& r) { return !r.empty() && !files::findRepo(*root, r); };
  // The background context keeps the adoption from being cut short when a request is cancelled.
  if (auto a = adoptMoved(Ctx::Background(), store, at.ProjectID, *repo, gone, folder); !a) return Fail(a.error());
  return step(*repo);
}

void RegisterShelf(api::Server& srv, const Checkouts& checkouts, GitRuns& runs, ShelfStore& store) {
  ShelfStore* st = &store;
  handle<"vcs.shelves">(srv, checkouts, runs, {}, target<proto::CheckoutParams>,
                        [&checkouts, st](const Ctx&, const std::string& folder,
                                      const proto::CheckoutParams& p) -> Result<ShelfList> {
                          return underRepo<ShelfList>(checkouts, *st, p, folder,
                                                      [&](const std::string& repo) -> Result<ShelfList> {
                                                        auto list = Shelves(*st, p.ProjectID, repo);
                                                        if (!list) return Fail(list.error());
                                                        return ShelfList{std::move(*list)};
                                                      });
                        });
  handle<"vcs.shelve">(
      srv, checkouts, runs,
      [](const Ctx&, const std::string&, const ShelveParams& p) {
        // Whole files come first, then the file of each hunk, without removing duplicates: path a
        // with two hunks of b gives a, b, b.
        std::vector<std::string> paths = p.Paths;
        for (const auto& h : p.Hunks) paths.push_back(h.Path);
        return paths;
      },
      target<ShelveParams>,
      [&checkouts, st](const Ctx& ctx, const std::string& folder, const ShelveParams& p) -> Result<Shelf> {
        return underRepo<Shelf>(checkouts, *st, p.Target(), folder, [&](const std::string& repo) {
          return Shelve(ctx, folder, *st, p.ProjectID, repo, p);
        });
      });
  handle<"vcs.unshelve">(
      srv, checkouts, runs,
      [&checkouts, st](const Ctx&, const std::string& folder, const ShelfIDParams& p) {
        // Stays empty when the preparation fails or the shelf cannot be read. The error is dropped
        // here because the body below goes through the same steps and returns it to the client.
        std::vector<std::string> files;
        (void)withShelfRepo(checkouts, *st, p.Target(), folder, [&](const std::string& repo) -> qm::Status {
          if (auto s = st->Get(p.ProjectID, repo, p.ID)) files = s->Files;
          return {};
        });
        return files;
      },
      target<ShelfIDParams>,
      [&checkouts, st](const Ctx& ctx, const std::string& folder, const ShelfIDParams& p) -> Result<UnshelveResult> {
        return underRepo<UnshelveResult>(checkouts, *st, p.Target(), folder, [&](const std::string& repo) {
          return Unshelve(ctx, folder, *st, p.ProjectID, repo, p.ID);
        });
      });
  handle<"vcs.shelfDiff">(srv, checkouts, runs, {}, target<ShelfIDParams>,
                          [&checkouts, st](const Ctx&, const std::string& folder,
                                        const ShelfIDParams& p) -> Result<DiffResult> {
                            return underRepo<DiffResult>(checkouts, *st, p.Target(), folder, [&](const std::string& repo) {
                              return ShelfDiff(*st, p.ProjectID, repo, p.ID);
                            });
                          });
  handle<"vcs.shelfDrop">(srv, checkouts, runs, noFiles<ShelfIDParams>, target<ShelfIDParams>,
                          [&checkouts, st](const Ctx&, const std::string& folder,
                                        const ShelfIDParams& p) -> Result<Empty> {
                            return underRepo<Empty>(checkouts, *st, p.Target(), folder,
                                                    [&](const std::string& repo) -> Result<Empty> {
                                                      // With the file store, a shelf that is already gone
                                                      // is an error, so dropping the same id twice fails
                                                      // the second time.
                                                      if (auto r = st->Drop(p.ProjectID, repo, p.ID); !r)
                                                        return Fail(r.error());
                                                      return Empty{};
                                                    });
                          });
}

}  // namespace qm::vcs
