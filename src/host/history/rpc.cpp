/*
 * Turns the four history requests into calls on the book. Each handler receives an already
 * resolved checkout, has pathIn clean and check the path, and converts what the book returns into
 * wire records or coded errors. Only a read outlasts its answer: its content follows on a stream,
 * with the memory reserved for it handed to that stream.
 */
#include "host/history/rpc.hpp"

#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "host/files/checkout_method.hpp"
#include "host/files/confine.hpp"
#include "host/files/watchonly.hpp"
#include "host/history/records.hpp"
#include "lib/base/rfc3339.hpp"

namespace qm::history {

namespace {

// The cleaned path of a call in its resolved checkout, with the watch-only
// limits applied.
Result<std::string> pathIn(api::Conn& c, const files::Place& in, const proto::PathParams& p) {
  auto path = files::Clean(p.Path);
  if (!path) return Fail(path.error());
  // The checkout's root is the empty path to the book, so "." is turned into it before the check
  // and the lookup.
  if (*path == ".") path->clear();
  if (auto st = files::MayRead(c.Role(), in.folder, *path); !st) return Fail(st.error());
  return path;
}

HistoryEntry wire(const Entry& e) { return {e.ID, e.Path, base::FormatRFC3339UTC(e.At), e.By, e.Size, e.Restored}; }

}  // namespace

Error refusal(const Error& err) {
  // The book's sentence is passed as an argument, so a percent sign in it is not read as a format.
  if (base::Is(err, ErrGone())) return api::Errorf(api::CodeNotFound, "%s", err.Text());
  if (base::Is(err, ErrChanged())) return api::Errorf(api::CodeConflict, "%s", err.Text());
  if (base::Is(err, ErrNotKeepable())) return api::Errorf(api::CodeTooLarge, "%s", err.Text());
  return err;
}

void Register(api::Server& srv, Book& book, const files::Checkouts& checkouts) {
  // The handlers outlive this call and copy the pointer.
  Book* b = &book;

  files::HandleCheckout<"history.list">(srv, checkouts, [b](const Ctx&, api::Conn& c, const files::Place& in, const proto::PathParams& p)
                                 -> Result<HistoryList> {
    auto path = pathIn(c, in, p);
    if (!path) return Fail(path.error());
    HistoryList out;
    // A file without history gives an empty list, not an error.
    for (const auto& e : b->File(in.folder, *path)) out.Entries.push_back(wire(e));
    return out;
  });

  files::HandleCheckout<"history.folder">(srv, checkouts, [b](const Ctx&, api::Conn& c, const files::Place& in, const proto::PathParams& p)
                                   -> Result<HistoryFolder> {
    auto path = pathIn(c, in, p);
    if (!path) return Fail(path.error());
    HistoryFolder out;
    for (const auto& f : b->Folder(in.folder, *path)) out.Files.push_back({wire(f.Latest), f.Count, f.Exists});
    return out;
  });

  files::HandleCheckout<"history.read">(srv, checkouts, [b](const Ctx& ctx, api::Conn& c, const files::Place& in, const HistoryParams& p)
                                 -> Result<proto::ReadResult> {
    auto path = pathIn(c, in, p);
    if (!path) return Fail(path.error());
    auto got = b->Content(in.folder, *path, p.ID);
    if (!got) return Fail(refusal(got.error()));
    auto release = c.Reserve(int64_t(got->first.size()));
    if (!release) return Fail(release.error());
    // The size is read here, before the next line moves the content away; the stream's number is
    // filled in once the stream exists.
    proto::ReadResult out{0, got->second.Hash, int64_t(got->first.size()), false};
    // Shared, because the callback may run after this handler has returned and copies of it should
    // not copy the content.
    auto content = std::make_shared<const std::string>(std::move(got->first));
    auto id = c.Stream(
        ctx, [content](api::Stream& s) -> Status { return s.Write(*content); }, {*release});
    // No stream took the reservation over, so it is given back here; otherwise those bytes would
    // stay counted.
    if (!id) {
      (*release)();
      return Fail(id.error());
    }
    out.Stream = *id;
    return out;
  });

  files::HandleCheckout<"history.restore">(srv, checkouts, [b](const Ctx&, api::Conn& c, const files::Place& in, const HistoryParams& p)
                                    -> Result<proto::Empty> {
    auto path = pathIn(c, in, p);
    if (!path) return Fail(path.error());
    if (auto st = b->Restore(in.folder, *path, p.ID, p.While); !st) return Fail(refusal(st.error()));
    return proto::Empty{};
  });
}

}  // namespace qm::history
