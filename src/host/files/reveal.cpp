// "files.reveal": a file or folder of a checkout shown in the file manager.
#include <sys/stat.h>

#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "host/files/access.hpp"
#include "host/files/confine.hpp"
#include "host/files/service.hpp"
#include "host/files/state.hpp"
#include "host/files/watchonly.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

namespace qm::files {

namespace {

using api::Errorf;

inline constexpr std::string_view MsgOnlyHere = "folders can only be opened from the machine itself";
inline constexpr std::string_view MsgGitFolder = "git's own folder cannot be opened here";

// Checks the path twice, as asked for and again as resolved on disk, before show is called.
Status reveal(Projects& projects, const ShowFunc& show, const proto::PathParams& p) {
  auto folder = projects.Folder(p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  auto clean = Clean(p.Path);
  if (!clean) return Fail(clean.error());
  if (auto r = refuse(*folder, {*clean}); !r) return r;
  if (InGit(*folder, *clean)) return Fail(Errorf(api::CodeForbidden, MsgGitFolder));
  std::string at;
  // The lambda sets at only after its last check, so a failure inside leaves through st and
  // nothing is shown.
  auto st = within(*folder, [&](const confine::Root& root) -> Status {
    // As the disk spells it, so the file manager finds it; a final link is
    // shown itself.
    auto r = follow(root, *clean, false, false);
    if (!r) return Fail(r.error());
    // Following links can lead to a path other than the one asked for, so the refusal rules are
    // applied to the result too.
    if (auto ref = refuse(*folder, {*r}); !ref) return ref;
    // Lstat looks at the entry itself, not at the target of a link.
    if (auto s = root.Lstat(*r); !s) return Fail(s.error());
    at = *r;
    return {};
  });
  if (!st) return st;
  // Tested after the path, so a bad path gets its own error even where no file manager can be
  // opened.
  if (!show) return Fail(Errorf(api::CodeUnavailable, "%s", "the file manager cannot be opened here"));
  if (auto r = show(base::Join({*folder, at})); !r) return Fail(Errorf(api::CodeUnavailable, "%s", r.error().Text()));
  return {};
}

}  // namespace

// The handler keeps a pointer to projects, which must outlive it.
void RegisterReveal(api::Server& srv, Projects& projects, LocalFunc isLocal, ShowFunc show) {
  srv.Handle<"files.reveal">([p = &projects, isLocal = std::move(isLocal), show = std::move(show)](
                                 const Ctx& ctx, api::Conn& c, const proto::PathParams& params) -> Result<proto::Empty> {
    // Without an isLocal function every call is refused.
    if (!isLocal || !isLocal(ctx, c)) return Fail(Errorf(api::CodeForbidden, MsgOnlyHere));
    if (auto r = reveal(*p, show, params); !r) return Fail(r.error());
    return proto::Empty{};
  });
}

}  // namespace qm::files
