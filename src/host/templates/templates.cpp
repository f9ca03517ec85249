/*
 * Keeps a checked list of editor snippets in memory and in a state file, and serves it through two
 * request handlers. Loading and setting apply the same per-template check, but loading drops a bad
 * entry and goes on, while setting refuses the whole list. A set saves first and replaces the
 * in-memory list only if that succeeded, both under one mutex. The handlers share ownership of the
 * book, and a stored list is announced to clients before the reply is built.
 */
#include "host/templates/templates.hpp"

#include <set>
#include <utility>

#include <re2/re2.h>
#include <utf8proc.h>

#include "host/api/errors.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/tail/tail.hpp"
#include "lib/base/sync.hpp"

namespace qm::templates {

namespace {

using api::CodeInvalid;
using api::CodeTooLarge;
using api::Errorf;

const RE2& abbrPattern() {
  // Compiled once, on the first call. C++ makes this initialisation thread-safe, which matters
  // because Set runs its checks without the mutex.
  static const RE2 re(R"(^[A-Za-z_][A-Za-z0-9_]*$)");
  return re;
}

// Valid UTF-8 in which every character shows, apart from tabs and (when allowed)
// line feeds: no control or format character, no line or paragraph separator.
bool plainText(std::string_view s, bool lineFeeds) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    // A negative result means invalid UTF-8. Leaving on zero as well means each pass of the loop
    // moves forward.
    if (n <= 0) return false;
    p += n;
    left -= n;
    // Must precede the range test, which would refuse both as below 0x20. A carriage return has no
    // exemption, so text with CRLF line ends is refused.
    if (cp == '\t' || (cp == '\n' && lineFeeds)) continue;
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) return false;
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_CF) return false;
  }
  return true;
}

// Of the loaded list, what passes the checks: the first of each language and
// abbreviation, at most MaxTemplates.
Templates sound(Templates loaded) {
  Templates out;
  std::set<std::pair<std::string, std::string>> seen;
  for (auto& t : loaded) {
    if (out.size() >= MaxTemplates) break;
    if (Check(t)) continue;
    // Runs after Check, so an invalid entry does not claim its key: a blank "dup" followed by a
    // good "dup" keeps the good one. The set owns copies of the strings because t is moved from
    // next.
    if (!seen.emplace(t.Language, t.Abbr).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<Store::Loaded> File::Load() {
  Loaded l;
  auto r = statefile::Recover(path_, l.templates);
  if (!r) return Fail(r.error());
  l.unreadable = r->movedTo;
  return l;
}

Status File::Save(const Templates& templates) { return statefile::Save(path_, templates); }

Error Check(const proto::LiveTemplate& t) {
  if (t.Abbr.size() > MaxAbbrBytes || !RE2::FullMatch(t.Abbr, abbrPattern()))
    return Errorf(CodeInvalid, "an abbreviation is a letter or _, then letters, digits or _, at most %d", MaxAbbrBytes);
  if (!t.Language.empty() && t.Language != "go" && t.Language != "typescript" && t.Language != "python")
    return Errorf(CodeInvalid, "a template is for Go, TypeScript, Python or every language");
  if (base::TrimSpace(t.Body).empty()) return Errorf(CodeInvalid, "%s writes nothing", t.Abbr);
  if (t.Body.size() > MaxBodyBytes) return Errorf(CodeTooLarge, "a template is at most %d bytes", MaxBodyBytes);
  if (t.Description.size() > MaxDescriptionBytes)
    return Errorf(CodeTooLarge, "a description is at most %d bytes", MaxDescriptionBytes);
  // Comes last, so the scan only sees text already within the size limits.
  if (!plainText(t.Body, true) || !plainText(t.Description, false))
    return Errorf(CodeInvalid, "a template is plain text, without control characters");
  return {};
}

Result<std::unique_ptr<Book>> Book::Open(std::unique_ptr<Store> store) {
  auto loaded = store->Load();
  if (!loaded) return Fail(loaded.error());
  return std::make_unique<Book>(std::move(store), sound(std::move(loaded->templates)), std::move(loaded->unreadable));
}

proto::LiveTemplates Book::List() const {
  base::Lock l(mu_);
  return {list_, unreadable_};
}

Status Book::Set(const Templates& templates) {
  if (templates.size() > MaxTemplates)
    return Fail(Errorf(CodeTooLarge, "keep at most %d templates", MaxTemplates));
  // Views are enough here, as the caller's list stays unchanged while the set exists.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& t : templates) {
    if (Error e = Check(t)) return Fail(e);
    if (!seen.emplace(t.Language, t.Abbr).second)
      return Fail(Errorf(CodeInvalid, "two templates are %s for the same language", t.Abbr));
  }
  // Held across the save and the assignment, so concurrent calls leave the file and list_ with the
  // same winner.
  base::Lock l(mu_);
  if (auto st = store_->Save(templates); !st) return st;
  list_ = templates;
  unreadable_.clear();
  return {};
}

void Register(api::Server& srv, std::shared_ptr<Book> book, api::Notifier<"templates.changed"> changed) {
  srv.Handle<"templates.list">([book](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::LiveTemplates> {
    return book->List();
  });
  srv.Handle<"templates.set">([book, changed = std::move(changed)](
                                  const Ctx&, api::Conn&, const proto::LiveTemplates& p) -> Result<proto::LiveTemplates> {
    if (auto st = book->Set(p.Templates); !st) return Fail(st.error());
    if (changed) changed(proto::Empty{});
    // Takes the mutex anew, so the reply may already show a later set from another connection.
    return book->List();
  });
}

Result<std::unique_ptr<Service>> Service::Open(Deps d) {
  auto b = Book::Open(std::make_unique<File>(std::move(d.path)));
  if (!b) return Fail(b.error());
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<Service>(new Service(std::shared_ptr<Book>(std::move(*b))));
}

void Service::Register(api::Server& srv) { templates::Register(srv, book_, srv.Notify<"templates.changed">()); }

}  // namespace qm::templates
