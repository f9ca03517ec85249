/*
 * Copies come before edits throughout: an incoming configuration is trimmed and checked, then
 * placed into a copy of the project's list, and keep puts that list into a copy of the map. The
 * store sees that new map first and the member map is replaced last. Deleting takes the same way
 * with a filtered list, while forgetting projects edits a copy of the whole map itself. A load
 * passes the path of a set-aside file along as a note, which stays until it is cleared.
 */
#include "host/runs/book.hpp"

#include <algorithm>

#include <utf8proc.h>

#include "host/api/errors.hpp"
#include "host/files/confine.hpp"
#include "host/runs/env.hpp"
#include "lib/base/text.hpp"
#include "lib/id/id.hpp"
#include "lib/statefile/statefile.hpp"

namespace qm::runs {

namespace {

using api::CodeInvalid;
using api::CodeNotFound;
using api::CodeTooLarge;
using api::Errorf;

// Valid UTF-8 without any control character, tabs and line breaks included.
bool plain(std::string_view s) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    // A malformed sequence gives a negative n, so it must be tested before it moves the pointer;
    // zero would loop forever.
    if (n <= 0) return false;
    p += n;
    left -= n;
    // The C1 controls take two bytes in UTF-8, so the test is on the decoded character: C2 85
    // becomes 0x85 and is refused.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
  }
  return true;
}

// "/" and spaces off both ends.
std::string trimPath(std::string_view s) {
  size_t b = s.find_first_not_of("/ ");
  if (b == std::string_view::npos) return {};
  // e is the last kept character: " /src/app/ " gives b = 2, e = 8 and a length of 7.
  size_t e = s.find_last_not_of("/ ");
  return std::string(s.substr(b, e - b + 1));
}

Error gone() { return Errorf(CodeNotFound, MsgGone); }

}  // namespace

Result<Store::Loaded> File::Load() {
  Loaded l;
  auto r = statefile::Recover(path_, l.all);
  if (!r) return Fail(r.error());
  l.unreadable = r->movedTo;
  return l;
}

Status File::Save(const Map& all) { return statefile::Save(path_, all); }

Status check(const proto::RunConfig& cfg) {
  if (cfg.Name.empty()) return Fail(Errorf(CodeInvalid, "a run configuration needs a name"));
  if (cfg.Command.empty()) return Fail(Errorf(CodeInvalid, "a run configuration needs a command"));
  // Limits count bytes, not characters: 51 two-byte letters make 102 bytes and are refused.
  if (cfg.Name.size() > MaxNameBytes) return Fail(Errorf(CodeTooLarge, "a name is at most %d bytes", MaxNameBytes));
  if (cfg.Command.size() > MaxCommandBytes)
    return Fail(Errorf(CodeTooLarge, "a command is at most %d bytes", MaxCommandBytes));
  if (!plain(cfg.Name) || !plain(cfg.Command))
    return Fail(Errorf(CodeInvalid, "a name or command is one line of plain text, without control characters"));
  // Only the form: whether the folder exists is asked when it starts.
  if (!cfg.Folder.empty())
    if (auto c = files::Clean(cfg.Folder); !c) return Fail(c.error());
  return checkEnv(cfg.Env, cfg.EnvFile);
}

Result<std::unique_ptr<Book>> Book::Open(std::unique_ptr<Store> store) {
  auto loaded = store->Load();
  if (!loaded) return Fail(loaded.error());
  return std::make_unique<Book>(std::move(store), std::move(loaded->all), std::move(loaded->unreadable));
}

Configs Book::List(const std::string& project) const {
  base::Lock l(mu_);
  auto it = all_.find(project);
  // The copy is built before l releases the lock.
  return it == all_.end() ? Configs{} : it->second;
}

Result<proto::RunConfig> Book::Get(const std::string& project, const std::string& id) const {
  base::Lock l(mu_);
  auto it = all_.find(project);
  if (it != all_.end())
    for (const auto& c : it->second)
      if (c.ID == id) return c;
  return Fail(gone());
}

Result<proto::RunConfig> Book::Save(const std::string& project, proto::RunConfig cfg) {
  // Trimming comes before check, so a name of spaces alone is refused as empty.
  cfg.Name = std::string(base::TrimSpace(cfg.Name));
  cfg.Command = std::string(base::TrimSpace(cfg.Command));
  cfg.Folder = trimPath(cfg.Folder);
  cfg.EnvFile = trimPath(cfg.EnvFile);
  if (auto st = check(cfg); !st) return Fail(st.error());

  // Two saves that copied the same list without one lock around copy and write would lose one of
  // the two changes.
  base::Lock l(mu_);
  auto it = all_.find(project);
  Configs list = it == all_.end() ? Configs{} : it->second;
  // The search covers this project's list alone, so an id from elsewhere is refused and not added.
  if (!cfg.ID.empty()) {
    auto at = std::find_if(list.begin(), list.end(), [&](const proto::RunConfig& c) { return c.ID == cfg.ID; });
    if (at == list.end()) return Fail(gone());
    *at = cfg;
  } else {
    // Only an append meets the limit; a full project can still be edited.
    if (list.size() >= MaxPerProject)
      return Fail(Errorf(CodeTooLarge, "a project keeps at most %d run configurations", MaxPerProject));
    cfg.ID = id::New(8);
    list.push_back(cfg);
  }
  if (auto st = keep(project, std::move(list)); !st) return Fail(st.error());
  return cfg;
}

Status Book::Delete(const std::string& project, const std::string& id) {
  base::Lock l(mu_);
  auto it = all_.find(project);
  if (it == all_.end()) return {};
  Configs list;
  for (const auto& c : it->second)
    if (c.ID != id) list.push_back(c);
  // Equal sizes mean the filter dropped nothing.
  if (list.size() == it->second.size()) return {};
  return keep(project, std::move(list));
}

Status Book::Forget(const std::function<bool(const std::string& project)>& known) {
  base::Lock l(mu_);
  Map next = all_;
  bool dropped = false;
  for (auto it = next.begin(); it != next.end();) {
    // known runs with mu_ held, so it must not call back into this book.
    if (known(it->first)) {
      ++it;
    } else {
      // erase invalidates it and returns the next position, hence no increment here.
      it = next.erase(it);
      dropped = true;
    }
  }
  if (!dropped) return {};
  if (auto st = store_->Save(next); !st) return st;
  all_ = std::move(next);
  return {};
}

std::string Book::Unreadable() const {
  base::Lock l(mu_);
  return unreadable_;
}

void Book::Told() {
  base::Lock l(mu_);
  unreadable_.clear();
}

Result<std::vector<std::string>> Book::Environ(const std::string& folder, const proto::RunConfig& cfg) const {
  // Without the qualifier the name would find this member and recurse.
  return runs::Environ(folder, cfg);
}

Status Book::keep(const std::string& project, Configs list) {
  Map next = all_;
  if (list.empty()) next.erase(project);
  else next[project] = std::move(list);
  if (auto st = store_->Save(next); !st) return st;
  all_ = std::move(next);
  return {};
}

}  // namespace qm::runs
