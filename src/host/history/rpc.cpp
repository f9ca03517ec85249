#include "host/history/rpc.hpp"

#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "host/files/confine.hpp"
#include "host/files/watchonly.hpp"
#include "host/history/records.hpp"
#include "lib/base/rfc3339.hpp"

namespace qm::history {

namespace {

struct Place {
  std::string folder, path;
};

Result<Place> place(const Resolver& resolve, api::Conn& c, const proto::PathParams& p) {
  auto path = files::Clean(p.Path);
  if (!path) return Fail(path.error());
  if (*path == ".") path->clear();
  auto folder = resolve(p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  if (auto st = files::MayRead(c.Role(), *folder, *path); !st) return Fail(st.error());
  return Place{std::move(*folder), std::move(*path)};
}

HistoryEntry wire(const Entry& e) { return {e.ID, e.Path, base::FormatRFC3339UTC(e.At), e.By, e.Size, e.Restored}; }

}  // namespace

Error refusal(const Error& err) {
  if (base::Is(err, ErrGone())) return api::Errorf(api::CodeNotFound, "%s", err.Text());
  if (base::Is(err, ErrChanged())) return api::Errorf(api::CodeConflict, "%s", err.Text());
  if (base::Is(err, ErrNotKeepable())) return api::Errorf(api::CodeTooLarge, "%s", err.Text());
  return err;
}

void Register(api::Server& srv, Book& book, Resolver resolve) {
  Book* b = &book;
  auto r = std::make_shared<const Resolver>(std::move(resolve));

  srv.Handle<"history.list">([b, r](const Ctx&, api::Conn& c, const proto::PathParams& p)
                                 -> Result<HistoryList> {
    auto at = place(*r, c, p);
    if (!at) return Fail(at.error());
    HistoryList out;
    for (const auto& e : b->File(at->folder, at->path)) out.Entries.push_back(wire(e));
    return out;
  });

  srv.Handle<"history.folder">([b, r](const Ctx&, api::Conn& c, const proto::PathParams& p)
                                   -> Result<HistoryFolder> {
    auto at = place(*r, c, p);
    if (!at) return Fail(at.error());
    HistoryFolder out;
    for (const auto& f : b->Folder(at->folder, at->path)) out.Files.push_back({wire(f.Latest), f.Count, f.Exists});
    return out;
  });

  srv.Handle<"history.read">([b, r](const Ctx& ctx, api::Conn& c, const HistoryParams& p)
                                 -> Result<proto::ReadResult> {
    auto at = place(*r, c, p);
    if (!at) return Fail(at.error());
    auto got = b->Content(at->folder, at->path, p.ID);
    if (!got) return Fail(refusal(got.error()));
    auto release = c.Reserve(int64_t(got->first.size()));
    if (!release) return Fail(release.error());
    proto::ReadResult out{0, got->second.Hash, int64_t(got->first.size()), false};
    auto content = std::make_shared<const std::string>(std::move(got->first));
    auto id = c.Stream(
        ctx, [content](api::Stream& s) -> Status { return s.Write(*content); }, {*release});
    if (!id) {
      (*release)();
      return Fail(id.error());
    }
    out.Stream = *id;
    return out;
  });

  srv.Handle<"history.restore">([b, r](const Ctx&, api::Conn& c, const HistoryParams& p)
                                    -> Result<proto::Empty> {
    auto at = place(*r, c, p);
    if (!at) return Fail(at.error());
    if (auto st = b->Restore(at->folder, at->path, p.ID, p.While); !st) return Fail(refusal(st.error()));
    return proto::Empty{};
  });
}

}  // namespace qm::history
