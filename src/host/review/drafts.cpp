/*
 * Keeps review comments in memory and in one JSON file, and answers the review methods from them.
 * A request goes from Register through the method template to one Drafts operation, which checks
 * its input, takes the lock, edits a copy of the list and hands the copy to save. The list holds
 * the comments of all folders mixed together in order of creation, so operations pick theirs by
 * comparing the folder. Their answer is the folder's list as it stands afterwards, which lets a
 * client replace what it shows. Drafts must be opened before the methods are registered.
 */
#include "host/review/drafts.hpp"

#include <algorithm>
#include <set>

#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "host/api/text.hpp"
#include "host/files/checkout_method.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"
#include "lib/id/id.hpp"
#include "lib/json/writer.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"

namespace qm::review {

namespace {

using api::CodeConflict;
using api::CodeInvalid;
using api::CodeNotFound;
using api::Errorf;

// Control characters of Latin-1 (TAB and LF too unless allowed).
bool control(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Decodes one rune at a time and stops at the first that bad accepts. The step is at least one
// byte, so a decoded width of zero cannot loop forever.
bool anyRune(std::string_view s, const std::function<bool(char32_t)>& bad) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = api::DecodeRune(s, i, n);
    if (bad(r)) return true;
    i += n ? n : 1;
  }
  return false;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Repeated ids collapse here, so a comment named twice is handled once.
std::set<std::string> idSet(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

// Checks run from cheap to detailed, and later ones lean on earlier ones: the count of texts is
// compared only after the line numbers are known to be in order.
Status checkRange(const LineRange& r) {
  const std::string& p = r.Path;
  // The explicit length 3 is needed because the set starts with a NUL, which would otherwise end
  // the string and leave nothing to search for.
  if (p.empty() || p.size() > MaxPathBytes || p.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return Fail(Errorf(CodeInvalid, "the comment names no file"));
  // EF BF BD is U+FFFD, the character that stands in for undecodable bytes. Two different broken
  // names can turn into the same text with it, so such a path is refused even though it is valid
  // UTF-8.
  if (!json::ValidUTF8(p) || p.find("\xEF\xBF\xBD") != std::string::npos)
    return Fail(Errorf(CodeInvalid,
                       "this name has characters that are not UTF-8, so Quillmere cannot tell it from another; "
                       "rename it in a terminal"));
  if (r.Side != "new" && r.Side != "old") return Fail(Errorf(CodeInvalid, "the side is %q, not new or old", r.Side));
  if (r.Line < 1 || r.EndLine < r.Line || r.EndLine - r.Line >= MaxLines)
    return Fail(Errorf(CodeInvalid, "a comment is on 1 to %d lines", MaxLines));
  int64_t want = r.EndLine - r.Line + 1;
  if (int64_t(r.Lines.size()) != want)
    return Fail(Errorf(CodeInvalid, "the comment has the text of %d lines, not %d", int64_t(r.Lines.size()), want));
  for (const auto& l : r.Lines)
    if (l.size() > MaxLineBytes || l.find_first_of("\r\n") != std::string::npos)
      return Fail(Errorf(CodeInvalid, "a line of the comment is too long"));
  return {};
}

// Expects a body that is already trimmed, as Add and Edit do, so that white space alone arrives
// empty and is refused.
Status checkBody(std::string_view body) {
  if (body.empty() || body.size() > MaxBodyBytes || !json::ValidUTF8(body))
    return Fail(Errorf(CodeInvalid, "a comment is 1 to %d KB of text", 8));
  // control also matches TAB and LF, so they are let through here by name. A carriage return still
  // fails.
  if (anyRune(body, [](char32_t r) { return control(r) && r != '\t' && r != '\n'; }))
    return Fail(Errorf(CodeInvalid, "a comment is plain text, without control characters"));
  return {};
}

Result<std::unique_ptr<Drafts>> Drafts::Open(const std::string& dataDir, const base::Clock* clock) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Drafts> d(new Drafts());
  d->path_ = dataDir + "/reviews.json";
  // The clock is borrowed, so one passed in must outlive the store.
  d->clock_ = clock ? clock : &base::SystemClock();
  std::vector<entry> list;
  // A file that is not valid JSON is set aside and leaves the list empty; an error returned here
  // keeps the store from opening.
  auto rec = statefile::Recover(d->path_, list);
  if (!rec) return Fail(rec.error());
  // Nobody else has the store yet; the lock satisfies the guard declared on list_.
  base::Lock l(d->mu_);
  d->list_ = std::move(list);
  return d;
}

// Copies the folder's comments in stored order. The caller must hold mu_, which lets a change and
// its answer happen under one lock.
Comments Drafts::of(const std::string& folder) const {
  Comments out;
  for (const auto& e : list_)
    if (e.Dir == folder) out.push_back(e.Comment);
  return out;
}

Comments Drafts::List(const std::string& folder) {
  base::Lock l(mu_);
  return of(folder);
}

// Written before it replaces the list, so a failure leaves both as they were.
Status Drafts::save(std::vector<entry> next) {
  // The whole list is encoded for each change, and its size is judged before anything is written.
  std::string bytes = json::EncodeIndent(next);
  // A file over the limit may still shrink. Going from 600 entries to 599 is saved even if the
  // result is too large, while an edit, which keeps the count, is refused.
  if (bytes.size() > MaxFileBytes && next.size() >= list_.size())
    return Fail(Errorf(CodeInvalid, "the draft comments are too large to keep. Send or delete some first"));
  if (Status st = store::writeAtomic(path_, bytes); !st) return st;
  list_ = std::move(next);
  return {};
}

Result<Comments> Drafts::Add(const std::string& folder, std::string body, const LineRange& range) {
  // Trimming comes first, so the byte limit applies to the text that is stored.
  body = trimmed(body);
  if (Status st = checkRange(range); !st) return Fail(st.error());
  if (Status st = checkBody(body); !st) return Fail(st.error());
  std::string id = id::New(8);
  base::Lock l(mu_);
  std::vector<entry> next = list_;
  // Two limits hold at once, one for the folder and one for the whole store, so both counts are
  // needed.
  size_t here = std::count_if(next.begin(), next.end(), [&](const entry& e) { return e.Dir == folder; });
  if (next.size() >= MaxComments || here >= MaxPerCheckout) {
    // Finds the folder's oldest resolved comment, since entries are appended and never reordered.
    // Other folders' comments are not touched, even when it is the store's total that is full.
    auto old =
        std::find_if(next.begin(), next.end(), [&](const entry& e) { return e.Dir == folder && e.Comment.Resolved; });
    if (old == next.end())
      return Fail(Errorf(CodeInvalid, "there are too many comments. Send, resolve or delete some first"));
    // Removing one entry is enough, as exactly one is added below. It happens in the copy, so a
    // failed save brings the old comment back.
    next.erase(old);
  }
  entry e;
  e.Dir = folder;
  // Copies just the range part of the comment; the sent and resolved fields keep their empty
  // defaults, which makes it a draft.
  static_cast<LineRange&>(e.Comment) = range;
  e.Comment.ID = id;
  e.Comment.Body = std::move(body);
  next.push_back(std::move(e));
  if (Status st = save(std::move(next)); !st) return Fail(st.error());
  return of(folder);
}

Result<Comments> Drafts::Edit(const std::string& folder, const std::string& id, std::string body) {
  body = trimmed(body);
  if (Status st = checkBody(body); !st) return Fail(st.error());
  base::Lock l(mu_);
  std::vector<entry> next = list_;
  // The folder is matched along with the id, so an id from another checkout counts as not found.
  auto it =
      std::find_if(next.begin(), next.end(), [&](const entry& e) { return e.Dir == folder && e.Comment.ID == id; });
  if (it == next.end()) return Fail(Errorf(CodeNotFound, "that comment was deleted"));
  // SentAt is the mark of a sent comment. Its text is frozen from then on, so the list keeps
  // showing what was sent.
  if (!it->Comment.SentAt.empty())
    return Fail(Errorf(CodeConflict, "that comment was sent to %s, so it is no longer a draft", it->Comment.SentTo));
  it->Comment.Body = std::move(body);
  if (Status st = save(std::move(next)); !st) return Fail(st.error());
  return of(folder);
}

// Unknown ids are ignored, and drafts, sent and resolved comments can be deleted alike.
Result<Comments> Drafts::Delete(const std::string& folder, const std::vector<std::string>& ids) {
  auto want = idSet(ids);
  base::Lock l(mu_);
  std::vector<entry> next;
  for (const auto& e : list_)
    if (e.Dir != folder || !want.count(e.Comment.ID)) next.push_back(e);
  // A shorter list means something was removed; otherwise the file is left unwritten.
  if (next.size() < list_.size())
    if (Status st = save(std::move(next)); !st) return Fail(st.error());
  return of(folder);
}

// Shared by MarkSent and Resolve. It runs fn on the folder's named comments in a copy and saves
// once for the whole batch, so a failed write changes none of them. fn must return true exactly
// when it altered the comment.
Result<Comments> Drafts::change(const std::string& folder, const std::vector<std::string>& ids, const Change& fn) {
  // Counts the ids as given, repeats included.
  if (ids.size() > MaxIDs) return Fail(Errorf(CodeInvalid, "at most %d comments at once", int(MaxIDs)));
  auto want = idSet(ids);
  base::Lock l(mu_);
  std::vector<entry> next = list_;
  bool altered = false;
  // fn stands before the || on purpose: the other way round, the first altered comment would
  // short-circuit the calls for the rest.
  for (auto& e : next)
    if (e.Dir == folder && want.count(e.Comment.ID)) altered = fn(e.Comment) || altered;
  if (altered)
    if (Status st = save(std::move(next)); !st) return Fail(st.error());
  return of(folder);
}

Result<Comments> Drafts::MarkSent(const std::string& folder, const std::vector<std::string>& ids,
                                  const std::string& to) {
  if (to.empty() || to.size() > MaxNameBytes || !json::ValidUTF8(to) || anyRune(to, control))
    return Fail(Errorf(CodeInvalid, "name the session in one line of plain text"));
  // Read once, so comments sent together carry the same time.
  std::string now = base::FormatRFC3339UTC(clock_->Now());
  return change(folder, ids, [&](ReviewComment& c) {
    // The first sending wins: a repeat keeps the earlier session and time.
    if (!c.SentAt.empty()) return false;
    c.SentTo = to;
    c.SentAt = now;
    return true;
  });
}

Result<Comments> Drafts::Resolve(const std::string& folder, const std::vector<std::string>& ids, bool resolved) {
  return change(folder, ids, [&](ReviewComment& c) {
    // A draft cannot be resolved. Resolved therefore implies sent, and the comments Add drops to
    // make room have been sent before.
    if (c.SentAt.empty() || c.Resolved == resolved) return false;
    c.Resolved = resolved;
    return true;
  });
}

Status Drafts::Forget(const std::string& folder) {
  base::Lock l(mu_);
  std::vector<entry> next;
  for (const auto& e : list_)
    if (e.Dir != folder) next.push_back(e);
  // A folder without comments succeeds without a write.
  if (next.size() == list_.size()) return {};
  return save(std::move(next));
}

std::function<void(const std::string&)> Drafts::Follow(base::Logger* log) {
  // Holds plain pointers to the store and the log, so both must outlive the listener. With a null
  // log a failure is dropped silently.
  return [this, log](const std::string& folder) {
    if (Status st = Forget(folder); !st && log)
      log->Printf("the drafts of %s were not deleted: %v", folder, st.error());
  };
}

namespace {

// A review method over the addressed checkout's folder; a change (tells) pushes
// "review.changed" with that folder.
template <proto::MethodName N, class Op>
void method(api::Server& srv, const files::Checkouts& checkouts, const std::shared_ptr<Drafts>& drafts,
            const Broadcast& changed, bool tells, Op op) {
  using P = typename proto::method<N>::Params;
  // The handler copies the shared pointer and the callback, so they live as long as it does.
  files::HandleCheckout<N>(srv, checkouts,
                           [drafts, changed, tells, op](const Ctx&, api::Conn&, const files::Place& in,
                                                        const P& p) -> Result<ReviewCommentList> {
                             Result<Comments> got = op(*drafts, in.folder, p);
                             if (!got) return Fail(got.error());
                             // Reached only on success, and also when the operation found nothing
                             // to change. The folder is the resolved one, so a request that left
                             // the checkout empty is still announced with its actual folder.
                             if (tells) changed(proto::CheckoutParams{p.ProjectID, "", in.folder});
                             return ReviewCommentList{std::move(*got)};
                           });
}

}  // namespace

void Register(api::Server& srv, std::shared_ptr<Drafts> drafts, const files::Checkouts& checkouts, Broadcast changed) {
  // Calling an empty std::function throws, so a missing callback becomes one that does nothing.
  if (!changed) changed = [](const proto::CheckoutParams&) {};
  // Reading passes false and stays silent; the five methods below pass true.
  method<"review.comments">(srv, checkouts, drafts, changed, false,
                            [](Drafts& d, const std::string& f, const proto::CheckoutParams&) -> Result<Comments> {
                              return d.List(f);
                            });
  method<"review.addComment">(srv, checkouts, drafts, changed, true,
                              [](Drafts& d, const std::string& f, const AddCommentParams& p) {
                                // The params are both checkout params and a LineRange; the cast
                                // selects the range part.
                                return d.Add(f, p.Body, static_cast<const LineRange&>(p));
                              });
  method<"review.editComment">(srv, checkouts, drafts, changed, true,
                               [](Drafts& d, const std::string& f, const EditCommentParams& p) {
                                 return d.Edit(f, p.ID, p.Body);
                               });
  method<"review.deleteComments">(srv, checkouts, drafts, changed, true,
                                  [](Drafts& d, const std::string& f, const DeleteCommentsParams& p) {
                                    return d.Delete(f, p.IDs);
                                  });
  method<"review.markSent">(srv, checkouts, drafts, changed, true,
                            [](Drafts& d, const std::string& f, const MarkSentParams& p) {
                              return d.MarkSent(f, p.IDs, p.To);
                            });
  method<"review.resolveComments">(srv, checkouts, drafts, changed, true,
                                   [](Drafts& d, const std::string& f, const ResolveCommentsParams& p) {
                                     return d.Resolve(f, p.IDs, p.Resolved);
                                   });
}

// Opens the store before d is moved into the module, since dataDir is read from it. No clock is
// passed, so the system clock applies.
Result<std::unique_ptr<Module>> Module::Open(Deps d) {
  auto drafts = Drafts::Open(d.dataDir);
  if (!drafts) return Fail(drafts.error());
  return std::unique_ptr<Module>(new Module(std::move(*drafts), std::move(d)));
}

// The qualified name is needed because the member Register hides the free function. checkouts is
// dereferenced here and must be set by then.
void Module::Register(api::Server& srv) { review::Register(srv, drafts_, *d_.checkouts, d_.changed); }

}  // namespace qm::review
