// Images for sessions: where an upload goes ("sessions.attachImage"), which
// paths a start may name as attached images, and the start-up sweep of old
// uploads.
#include <algorithm>

#include "host/api/errors.hpp"
#include "host/attach/attach.hpp"
#include "host/claude/claude.hpp"
#include "host/claude/session.hpp"
#include "host/files/access.hpp"
#include "lib/base/dir.hpp"
#include "lib/base/path.hpp"
#include "lib/id/id.hpp"

namespace qm::claude {

// Decides where an uploaded image will be stored and clears out old uploads along the way.
// AttachImage checks the request, picks a root folder (the project's checkout, or the session's
// own when one is named), sweeps that root and returns a path, without seeing the image bytes.
// SweepUploads clears the state folder's attachments and then the checkouts of the known sessions.
// Both hand attach a record file from seenFile, one per folder, and both read the session list
// under core_.mu.
std::string Manager::seenFile(const std::string& folder) const {
  // A relative and an absolute spelling of a folder give the same file name; when Abs fails, the
  // cleaned text is used.
  auto abs = base::Abs(folder);
  return o_.stateDir + "/uploads-seen/" + files::Version(abs ? *abs : base::Clean(folder)).substr(0, 16) + ".json";
}

Result<Manager::Upload> Manager::AttachImage(const proto::AttachImageParams& p) {
  if (auto c = attach::Check(p.Name, p.Size); !c) return Fail(c.error());
  if (!id::Valid(p.ProjectID)) return Fail(api::Errorf(api::CodeInvalid, "that is not a project"));
  if (!o_.projects) return Fail(api::Errorf(api::CodeUnavailable, "there is no project list"));
  auto home = o_.projects->Checkout({p.ProjectID, "", ""});
  if (!home) return Fail(home.error());
  std::string root = *home;
  if (!p.SessionID.empty()) {
    // The lock covers the lookup and the copy of the checkout and ends with this block, so the
    // sweep below runs without it.
    base::Lock l(core_.mu);
    auto s = core_.find(p.SessionID);
    if (!s) return Fail(s.error());
    if ((*s)->pub.ProjectID != p.ProjectID)
      return Fail(api::Errorf(api::CodeInvalid, "that session is in another project"));
    root = (*s)->pub.Checkout;
  }
  // A failed sweep is only logged and does not stop the upload.
  if (auto sw = attach::Sweep(Ctx::Background(), root, clock_.Now(), o_.tracked, seenFile(root)); !sw)
    log_.Printf("claude: removing an old upload: %v", sw.error());
  auto path = attach::Path(root, p.Name, p.Size);
  if (!path) return Fail(path.error());
  return Upload{root, *path};
}

void Manager::SweepUploads(const Ctx& ctx) {
  auto now = clock_.Now();
  std::string mine = o_.stateDir + "/attachments";
  std::vector<std::string> folders;
  for (const auto& n : base::Names(mine))
    if (n.starts_with("p-")) folders.push_back(mine + "/" + n);
  std::sort(folders.begin(), folders.end());
  folders.push_back(mine);
  for (const auto& f : folders)
    if (auto r = attach::SweepFolder(f, now, seenFile(f)); !r) log_.Printf("claude: removing an old upload: %v", r.error());

  std::vector<std::string> checkouts;
  {
    // Each checkout is copied out once under the lock, so the sweeps need not hold it.
    base::Lock l(core_.mu);
    for (const auto& s : core_.sessions)
      if (!s->pub.Checkout.empty() &&
          std::find(checkouts.begin(), checkouts.end(), s->pub.Checkout) == checkouts.end())
        checkouts.push_back(s->pub.Checkout);
  }
  for (const auto& c : checkouts) {
    if (ctx.Done()) return;
    auto r = attach::Sweep(ctx, c, now, o_.tracked, seenFile(c));
    // After a cancel the error may just be the cancel itself, so it is not logged.
    if (!r && !ctx.Done()) log_.Printf("claude: removing an old upload: %v", r.error());
  }
}

}  // namespace qm::claude
