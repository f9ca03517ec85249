#include "host/term/register.hpp"

#include <atomic>
#include <cstdlib>

#include "host/api/errors.hpp"
#include "host/api/loop.hpp"
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "host/api/stream.hpp"
#include "host/api/text.hpp"
#include "lib/tail/tail.hpp"
#include "proto/term_records.hpp"

namespace qm::term {

namespace {

constexpr size_t MostTitle = 60;
constexpr int64_t RemoteWindow = 131072;
// How far a stream may fall behind the output before its loop stops reading the
// terminal: a flood is read by the terminal's own task, beside the loop, until
// the stream has caught up.
constexpr size_t LoopBehind = 65536;
const std::string NoProject = "~";

Result<std::string> homeFolder() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return Fail(base::New("$HOME is not defined"));
  return std::string(h);
}

// What a terminal's stream keeps between the runs of its feed.
struct Feeding {
  std::shared_ptr<Reader> reader;
  std::shared_ptr<LoopOffers> loops;
  std::atomic<uint64_t> offer{0};  // this stream's loop, offered to read the output
  bool remote = false;
  bool begun = false;
  std::string chunk;  // taken from the reader, not yet all sent
  size_t sent = 0;
};

// Sends what the reader has, as far as credit goes: false once the stream is
// finished.
bool sendSome(api::Stream& s, Feeding& f) {
  auto finish = [&](const Status& st) {
    s.Finish(st);
    return false;
  };
  for (;;) {
    if (s.Context().Done()) return finish({});
    while (f.sent < f.chunk.size()) {
      auto n = s.Offer(std::string_view(f.chunk).substr(f.sent));
      if (!n) return finish({});
      if (*n == 0) return true;  // poked again once credit or room comes back
      f.sent += *n;
    }
    if (!f.chunk.empty()) {
      f.chunk.clear();
      f.sent = 0;
      f.reader->GiveBack();
    }
    if (auto left = f.reader->PaceLeft(); left.count() > 0) {
      if (f.reader->Ready()) s.PokeAfter(left);
      return true;
    }
    auto next = f.reader->TryNext();
    if (!next) {
      const Error& e = next.error();
      if (base::Is(e, base::ErrEOF())) return finish({});
      if (base::Is(e, ErrFellBehind()))
        return finish(Fail(api::Errorf(api::CodeUnavailable, "this connection fell behind the terminal's output")));
      return finish(Fail(e));
    }
    if (next->empty()) return true;
    f.reader->Paced();
    f.chunk = std::move(*next);
  }
}

// Sends a reader's output on a fed stream until the output ends or the stream
// does: each chunk as soon as it is printed (at most one every 16 ms), as far as
// credit goes, the rest when credit comes back. It runs on the connection's
// event loop, which it offers to read the terminal while the stream keeps up:
// output then goes from the pseudo-terminal to the connection's writer on one
// thread.
void feedOutput(api::Stream& s, Feeding& f) {
  if (!f.begun) {
    f.begun = true;
    if (f.remote) s.Narrow(RemoteWindow);
    f.reader->OnReady([w = s.weak_from_this()] {
      if (auto st = w.lock()) st->Poke();
    });
  }
  if (!sendSome(s, f)) return;
  const size_t behind = f.reader->Pending() + (f.chunk.size() - f.sent);
  if (f.offer.load() == 0 && behind == 0) f.offer = f.loops->Offer(api::LoopOf(s));
  else if (f.offer.load() != 0 && behind > LoopBehind) f.loops->Withdraw(f.offer.exchange(0));
}

Result<proto::TermAttachResult> attach(const Ctx& ctx, api::Conn& c, Manager& m, const proto::IDParams& p) {
  auto t = m.Get(p.ID);
  if (!t) return Fail(t.error());
  if ((*t)->Project() == NoProject && c.Role() != wire::Owner)
    return Fail(api::WatchOnly("a watching device cannot read a shell opened with no project"));
  const bool remote = c.Remote();
  Budget budget = [w = c.weak_from_this()](int64_t n) -> Result<std::function<void()>> {
    auto conn = w.lock();
    if (!conn) return Fail(api::ErrConnClosed());
    return conn->Reserve(n);
  };
  auto a = (*t)->Attach(std::move(budget), remote);
  if (!a) return Fail(a.error());
  std::shared_ptr<Reader> reader = a->reader;
  auto feeding = std::make_shared<Feeding>();
  feeding->reader = reader;
  feeding->loops = (*t)->Loops();
  feeding->remote = remote;
  auto id = c.FedStream(
      ctx, [feeding](api::Stream& s) { feedOutput(s, *feeding); },
      {[feeding] {
        feeding->loops->Withdraw(feeding->offer.exchange(0));
        feeding->reader->Close();
      }});
  if (!id) {
    reader->Close();
    return Fail(id.error());
  }
  return proto::TermAttachResult{*id, (*t)->Info(), int64_t(a->replay)};
}

}  // namespace

Result<std::string> CheckTitle(std::string_view title) {
  std::string t(base::TrimSpace(title));
  if (t.empty()) return Fail(api::Errorf(api::CodeInvalid, "type a name"));
  if (api::Runes(t) > MostTitle) return Fail(api::Errorf(api::CodeInvalid, "a name has at most %d characters", MostTitle));
  if (api::Hidden(t)) return Fail(api::Errorf(api::CodeInvalid, "a name is one line of text"));
  return t;
}

void Register(api::Server& srv, Manager& m, const files::Checkouts& checkouts) {
  Manager* mp = &m;
  srv.Handle<"term.open">([mp, co = &checkouts](const Ctx&, api::Conn&, const proto::TermOpenParams& p)
                              -> Result<proto::Terminal> {
    Spec s;
    if (!p.ProjectID.empty() || !p.Checkout.empty()) {
      auto dir = co->Folder(p.Target());
      if (!dir) return Fail(dir.error());
      s.Dir = *dir;
      s.Project = p.ProjectID;
    } else {
      auto home = homeFolder();
      if (!home) return Fail(home.error());
      s.Dir = *home;
      s.Project = NoProject;
    }
    s.Cols = p.Cols;
    s.Rows = p.Rows;
    auto t = mp->Start(s);
    if (!t) return Fail(t.error());
    return (*t)->Info();
  });

  srv.Handle<"term.list">([mp](const Ctx&, api::Conn& c, const proto::ProjectParams& p) -> Result<proto::TermList> {
    std::string project = p.ProjectID.empty() ? NoProject : p.ProjectID;
    if (project == NoProject && c.Role() != wire::Owner) return proto::TermList{};
    return proto::TermList{mp->Shells(project)};
  });

  srv.Handle<"term.attach">([mp](const Ctx& ctx, api::Conn& c, const proto::IDParams& p) {
    return attach(ctx, c, *mp, p);
  });

  api::Server* sp = &srv;
  // Answered on the connection's event loop: the keys go to the terminal from
  // there, with no hand-off.
  srv.Handle<"term.input">([mp, sp](const Ctx&, api::Conn& c, const proto::TermInputParams& p)
                                      -> Result<proto::Empty> {
    auto t = mp->Get(p.ID);
    if (!t) return Fail(t.error());
    // A connection's inputs come here in order, so the rule for one sent behind a
    // refused one holds per connection.
    Status st = (*t)->Input(p.Data, c.weak_from_this());
    // A terminal closed meanwhile may be ours alone now: it is let go of (its
    // tasks joined) on the pool, not on the event loop.
    if (t->use_count() == 1) sp->pool().Submit([t = std::move(*t)] {});
    if (!st) return Fail(st.error());
    return proto::Empty{};
  });

  srv.Handle<"term.resize">([mp, sp](const Ctx&, api::Conn&, const proto::TermResizeParams& p)
                                       -> Result<proto::Empty> {
    auto t = mp->Get(p.ID);
    if (!t) return Fail(t.error());
    auto changed = (*t)->Resize(p.Cols, p.Rows, p.By,
                                [sp](const std::string& id, const std::string&, int cols, int rows, const std::string& by) {
                                  sp->Broadcast<"term.resized">(proto::TermResized{id, cols, rows, by});
                                });
    if (!changed) return Fail(changed.error());
    return proto::Empty{};
  });

  srv.Handle<"term.rename">([mp, sp](const Ctx&, api::Conn&, const proto::TermRenameParams& p)
                                -> Result<proto::Terminal> {
    auto title = CheckTitle(p.Title);
    if (!title) return Fail(title.error());
    auto t = mp->Get(p.ID);
    if (!t) return Fail(t.error());
    if ((*t)->Project() == NoProject) return Fail(api::Errorf(api::CodeInvalid, "the sign-in terminal keeps its name"));
    proto::Terminal info = (*t)->Rename(std::move(*title));
    sp->Broadcast<"term.renamed">(info);
    return info;
  });

  srv.Handle<"term.close">([mp](const Ctx&, api::Conn&, const proto::IDParams& p) -> Result<proto::Empty> {
    auto t = mp->Get(p.ID);
    if (!t) return Fail(t.error());
    if ((*t)->Owned()) return Fail(api::Errorf(api::CodeInvalid, "end the session to close its terminal"));
    (*t)->Close();
    return proto::Empty{};
  });
}

}  // namespace qm::term
