/*
 * Carries out the file requests with one free function for most methods, which RegisterFiles binds
 * to their names with a pointer to one shared Files value. A typical function resolves the folder,
 * checks or cleans the path, calls one file operation and passes an error on as it came. Contents
 * travel apart from the answer: read and write reply with a stream's number, while a task moves
 * the bytes and may still run after the reply. Changes found by the watcher go the other way,
 * through onChange to the clients first and to the history last.
 */
#include "host/files/service.hpp"

#include <memory>

#include "host/api/server.hpp"
#include "host/api/stream.hpp"
#include "host/files/access.hpp"
#include "host/files/checkout.hpp"
#include "host/files/confine.hpp"
#include "host/files/folders.hpp"
#include "host/files/names.hpp"
#include "host/files/replace.hpp"
#include "host/files/search.hpp"
#include "host/files/watchonly.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "proto/files_records.hpp"

namespace qm::files {

namespace {

constexpr size_t MaxRecorded = 2000;  // files kept around one move or delete

using Release = std::function<void()>;

// Releases every reservation it holds, once, when called.
Release both(Release a, Release b) {
  // The second part may be empty and is tested; the first is called untested, so it must hold a
  // function.
  return [a = std::move(a), b = std::move(b)] {
    a();
    if (b) b();
  };
}

// Every regular file under the path, kept with one author.
void recordTree(Files& s, const std::string& folder, const std::string& path, const proto::HistoryAuthor& by) {
  auto paths = Under(folder, path, MaxRecorded);
  if (!paths.empty()) s.history.RecordAll(folder, paths, by);
}

Result<treeCache::Listing> tree(Files& s, api::Conn& c, const proto::PathParams& p) {
  auto folder = folderFor(c.Role(), s.projects, p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  if (auto r = MayRead(c.Role(), *folder, p.Path); !r) return Fail(r.error());
  auto clean = Clean(p.Path);
  if (!clean) return Fail(clean.error());
  auto listed = s.trees.Read(*folder, *clean);
  // The client shows that folder now.
  if (listed) s.watcher.Seen(p.Target(), base::Clean(p.Path));
  return listed;
}

// The listing of a project's own folder kept from an earlier "files.tree", when
// nothing changed since and the rest of the method has nothing to read either:
// an owner's request (a watching device's is checked on the disk), the folder
// resolved from the project list alone, one the watcher already follows.
std::optional<Result<treeCache::Listing>> quickTree(Files& s, api::Conn& c, const proto::PathParams& p) {
  // Every doubt ends in nullopt rather than an error, even a path that does not clean, so that the
  // full handler does the work and words the failure.
  if (c.Role() != "owner" || !p.Repo.empty() || !p.Checkout.empty()) return std::nullopt;
  auto clean = Clean(p.Path);
  if (!clean) return std::nullopt;
  std::string root = s.projects.ListedRoot(p.ProjectID);
  if (root.empty() || !s.watcher.Showing(p.Target(), base::Clean(p.Path))) return std::nullopt;
  // The time of receipt makes the cache read its queued change events first, unless it already
  // emptied the queue in a pass begun at or after that time. A change made before the request came
  // in therefore drops the kept listing.
  auto got = s.trees.Get(root, *clean, c.ReceivedAt());
  if (!got) return std::nullopt;
  return *got;
}

Result<proto::ReadResult> read(Files& s, const Ctx& ctx, api::Conn& c, const proto::ReadParams& p) {
  auto folder = folderFor(c.Role(), s.projects, p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  if (auto r = MayRead(c.Role(), *folder, p.Path); !r) return Fail(r.error());
  // The size is asked for first because the reservation has to stand before the bytes are loaded.
  // From the reservation on, each early return must call release itself, until a stream has taken
  // it over.
  auto n = Size(*folder, p.Path);
  if (!n) return Fail(n.error());
  auto held = c.Reserve(*n);
  if (!held) return Fail(held.error());
  Release release = std::move(*held);
  auto got = Read(*folder, p.Path);
  if (!got) {
    release();
    return Fail(got.error());
  }
  // The file grew since its size was taken: hold the difference too.
  if (int64_t size = int64_t(got->bytes.size()); size > *n) {
    // With 1000 bytes measured and 1500 read, 500 more are reserved and both parts are then given
    // back together. A file that shrank keeps its first, larger reservation.
    auto more = c.Reserve(size - *n);
    if (!more) {
      release();
      return Fail(more.error());
    }
    release = both(std::move(release), std::move(*more));
  }
  // The watcher is told of the parent folder, not the file. Adding the file to the recorder leads
  // to a version with the Baseline author, kept as the state before later edits.
  if (auto clean = Clean(p.Path)) {
    s.watcher.Seen(p.Target(), base::Dir(*clean));
    s.recent.add(*folder, *clean);
  }
  proto::ReadResult out;
  out.Version = got->version;
  out.Size = int64_t(got->bytes.size());
  // The client already has this version: it gets the version and size with Same set and no stream,
  // so the reservation can end here.
  if (!p.Have.empty() && p.Have == got->version) {
    release();
    out.Same = true;
    return out;
  }
  // Shared, since the task outlives this call and a copied task must not copy the contents.
  auto bytes = std::make_shared<const std::string>(std::move(got->bytes));
  // The list gets a copy of release, which leaves the local one callable if no stream can be made.
  auto id = c.Stream(ctx, [bytes](api::Stream& st) -> Status { return st.Write(*bytes); }, {release});
  if (!id) {
    release();
    return Fail(id.error());
  }
  out.Stream = *id;
  return out;
}

Result<proto::StreamResult> write(Files& s, const Ctx& ctx, api::Conn& c, const proto::WriteParams& p) {
  auto folder = folderFor(c.Role(), s.projects, p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  auto clean = cleanChange(p.Path);
  if (!clean) return Fail(clean.error());
  // Compared unsigned, so that a negative size counts as too large.
  if (uint64_t(p.Size) > uint64_t(MaxFileBytes)) return Fail(tooLarge());
  // The size is now between 0 and MaxFileBytes.
  auto held = c.Reserve(p.Size);
  if (!held) return Fail(held.error());
  Release release = std::move(*held);
  // Folder, path, version and size are captured by value because the request may be gone when the
  // task runs. Only the shared Files value is held by reference.
  auto task = [&s, folder = *folder, cleaned = *clean, expected = p.ExpectedVersion,
               size = p.Size](api::Stream& st) -> Status {
    // The whole upload is received before the history or the file is touched, so a broken or
    // wrongly sized one changes neither. Such errors, and those of the write itself, are the
    // task's status and not the method's answer.
    auto data = Receive(st, size);
    if (!data) return Fail(data.error());
    // Recorded before the write replaces the old content, and kept even if the write then fails;
    // the version by You() follows a successful write only.
    s.history.Record(folder, cleaned, Baseline());
    if (auto w = WriteCleaned(folder, cleaned, expected, *data); !w) return w;
    s.history.Record(folder, cleaned, You());
    return {};
  };
  auto id = c.Stream(ctx, std::move(task), {release});
  if (!id) {
    release();
    return Fail(id.error());
  }
  return proto::StreamResult{*id};
}

Result<proto::Empty> create(Files& s, const proto::CreateParams& p) {
  auto folder = s.projects.Folder(p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  if (auto r = Create(*folder, p.Path, p.Kind, p.Content); !r) return Fail(r.error());
  // Something created without content leaves no version.
  if (!p.Content.empty())
    if (auto clean = Clean(p.Path)) s.history.Record(*folder, *clean, You());
  return proto::Empty{};
}

Result<proto::Empty> rename(Files& s, const proto::MoveParams& p) {
  auto folder = s.projects.Folder(p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  // The old content has to be recorded under the old path while it is still there; after the move
  // the same files are recorded under the new one.
  recordTree(s, *folder, p.Path, Baseline());
  if (auto r = betweenPaths(*folder, p.Path, p.To, "moved", Rename); !r) return Fail(r.error());
  recordTree(s, *folder, p.To, You());
  return proto::Empty{};
}

Result<proto::Empty> watch(Files& s, api::Conn& c, const proto::CheckoutParams& p) {
  auto folder = folderFor(c.Role(), s.projects, p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  // Held until the connection closes.
  s.watcher.Watch(p.Target(), *folder, c.Context());
  return proto::Empty{};
}

Result<proto::FolderDiff> compare(Files& s, const proto::MoveParams& p) {
  auto folder = s.projects.Folder(p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  return CompareFolders(*folder, p.Path, p.To);
}

Result<proto::Empty> copy(Files& s, const proto::MoveParams& p) {
  auto folder = s.projects.Folder(p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  if (auto r = betweenPaths(*folder, p.Path, p.To, "copied", Copy); !r) return Fail(r.error());
  // Only the target is recorded, as the source keeps its content.
  recordTree(s, *folder, p.To, You());
  return proto::Empty{};
}

Result<proto::Empty> remove(Files& s, const proto::PathParams& p) {
  auto folder = s.projects.Folder(p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  // After the deletion there would be nothing left to read, so this is the only record made.
  recordTree(s, *folder, p.Path, Baseline());
  if (auto r = Delete(*folder, p.Path); !r) return Fail(r.error());
  return proto::Empty{};
}

}  // namespace

// The callbacks capture this and use the history, which is declared, and so initialised, before
// the recorder and the watcher. Keep that order of members.
Files::Files(Projects& p, History* h, api::BlockingPool& pool, const Ctx& ctx, Watcher::Options w)
    : projects(p),
      history(h ? *h : noHistory()),
      pool(pool),
      recent([this](const std::string& f, const std::string& path) { history.Record(f, path, Baseline()); }, ctx),
      watcher([this](const proto::FilesChanged& c) { onChange(c); }, w) {}

void Files::onChange(const proto::FilesChanged& c) {
  // Both receivers are optional: changed stays empty until RegisterFiles sets it.
  if (changed) changed(c);
  if (also) also(c);
  // Only working trees keep a history: the scratch folder, or a project closed
  // meanwhile, is only told to the clients.
  if (auto folder = projects.Checkout(c.ProjectID, c.Repo, c.Checkout)) history.Changed(*folder, c.Paths);
}

Result<std::string> Receive(api::Stream& s, int64_t size) {
  // Refused before the conversion: -1 plus the spare byte would wrap round to a buffer of length
  // 0.
  if (size < 0) return Fail(base::Coded("invalid", std::string(MsgUploadSize)));
  // The spare byte exposes an upload that is too long. For size 5 the buffer holds 6: a 7-byte
  // upload stops the loop at 6 and fails, a 3-byte one ends at 3 and fails. With exactly 5 read
  // there is still room for one more byte, so the next read can meet the end.
  std::string buf(size_t(size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    auto n = s.Read(buf.data() + got, buf.size() - got);
    if (!n) {
      // The end of the stream arrives as an error and is the normal way out; whether enough came
      // is decided after the loop.
      if (base::Is(n.error(), base::ErrEOF())) break;
      return Fail(n.error());
    }
    got += *n;
    if (got > size_t(size)) break;
  }
  if (got != size_t(size)) return Fail(base::Coded("invalid", std::string(MsgUploadSize)));
  buf.resize(got);
  return buf;
}

void RegisterBrowse(api::Server& srv) {
  // Needs neither a project nor the connection's role, which is why it registers without a Files
  // value.
  srv.Handle<"files.browse">([](const Ctx&, api::Conn&, const proto::BrowseParams& p) { return Browse(p.Path); });
}

void RegisterFiles(api::Server& srv, Files& files) {
  Files* s = &files;
  // Set before the watcher runs, since onChange reads it without a lock.
  s->changed = srv.Notify<"files.changed">();
  srv.Handle<"files.tree">([s](const Ctx&, api::Conn& c, const proto::PathParams& p) { return tree(*s, c, p); });
  srv.HandleQuick<"files.tree">(
      [s](const Ctx&, api::Conn& c, const proto::PathParams& p) { return quickTree(*s, c, p); });
  srv.Handle<"files.names">([s](const Ctx& ctx, api::Conn& c, const proto::CheckoutParams& p) {
    return namesMethod(s->projects, s->work(), ctx, c, p);
  });
  // Reading and downloading share one handler, so a download also honours Have and marks the file
  // as opened.
  auto reader = [s](const Ctx& ctx, api::Conn& c, const proto::ReadParams& p) { return read(*s, ctx, c, p); };
  srv.Handle<"files.read">(reader);
  srv.Handle<"files.download">(reader);
  auto writer = [s](const Ctx& ctx, api::Conn& c, const proto::WriteParams& p) { return write(*s, ctx, c, p); };
  srv.Handle<"files.write">(writer);
  srv.Handle<"files.upload">(writer);
  srv.Handle<"files.find">([s](const Ctx& ctx, api::Conn& c, const proto::FindParams& p) {
    return findMethod(s->projects, s->work(), ctx, c, p);
  });
  srv.Handle<"files.search">([s](const Ctx& ctx, api::Conn& c, const proto::SearchParams& p) {
    return searchMethod(s->projects, s->work(), ctx, c, p);
  });
  srv.Handle<"files.replacePreview">(
      [s](const Ctx& ctx, api::Conn&, const proto::ReplacePreviewParams& p) { return previewMethod(*s, ctx, p); });
  srv.Handle<"files.replace">(
      [s](const Ctx& ctx, api::Conn&, const proto::ReplaceParams& p) { return replaceMethod(*s, ctx, p); });
  srv.Handle<"files.watch">([s](const Ctx&, api::Conn& c, const proto::CheckoutParams& p) { return watch(*s, c, p); });
  srv.Handle<"files.create">([s](const Ctx&, api::Conn&, const proto::CreateParams& p) { return create(*s, p); });
  srv.Handle<"files.rename">([s](const Ctx&, api::Conn&, const proto::MoveParams& p) { return rename(*s, p); });
  srv.Handle<"files.compareFolders">(
      [s](const Ctx&, api::Conn&, const proto::MoveParams& p) { return compare(*s, p); });
  srv.Handle<"files.copy">([s](const Ctx&, api::Conn&, const proto::MoveParams& p) { return copy(*s, p); });
  srv.Handle<"files.delete">([s](const Ctx&, api::Conn&, const proto::PathParams& p) { return remove(*s, p); });
}

}  // namespace qm::files
