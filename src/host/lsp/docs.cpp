/*
 * Keeps the text and version of the documents clients have open on each language server's slot,
 * and tells a running server when one opens, changes or closes. Sync finds slot and key through
 * Document, stores the text with its owner under mu_, and then ensures the server. On a
 * connection's first document, hook ties its end to Gone, which, like CloseDoc, gives up ownership
 * through drop; the last owner's leaving closes the document. Lend and Docs hand out copies of the
 * stored texts, taken under the lock.
 */
#include <utility>

#include "host/api/errors.hpp"
#include "host/files/access.hpp"
#include "host/files/watchonly.hpp"
#include "host/lsp/manager.hpp"
#include "host/lsp/slot.hpp"
#include "lib/base/path.hpp"
#include "lib/json/writer.hpp"

namespace qm::lsp {

namespace {

bool running(const Manager::Slot& s) { return s.state == st::Running && s.run; }

std::string uriOf(const Manager::Slot& s, const std::string& key) { return ToURI(s.dir + "/" + key); }

json::Value textDocument(const std::string& uri) { return {{"textDocument", {{"uri", uri}}}}; }

}  // namespace

// A path of no known language gives a Found with no slot and no error; callers must test the slot
// before use.
Result<Manager::Found> Manager::Document(const proto::PathParams& p) {
  const Language* l = LanguageOf(p.Path);
  if (!l) return Found{};
  auto s = Server(p, *l);
  if (!s) return Fail(s.error());
  std::string clean = base::Clean(p.Path);
  // Asked for its error alone: a file that is not on disk is refused here.
  if (auto size = files::Size((*s)->dir, clean); !size) return Fail(size.error());
  if (files::InGit((*s)->dir, clean))
    return Fail(api::Errorf(api::CodeInvalid, "code intelligence does not work inside .git"));
  return Found{*s, OnDisk((*s)->dir, clean)};
}

Result<proto::LSPSyncResult> Manager::Sync(const Owner& o, const proto::LSPSyncParams& p) {
  if (p.Text.size() > MaxDocBytes)
    return Fail(api::Errorf(api::CodeTooLarge, "the file is too large for code intelligence"));
  if (!json::ValidUTF8(p.Text)) return Fail(api::Errorf(api::CodeInvalid, "the file is not text"));
  auto found = Document(p);
  if (!found) return Fail(found.error());
  proto::LSPSyncResult out;
  if (!found->slot) {
    // Only the address part is filled in; language and state stay empty.
    static_cast<proto::CheckoutParams&>(out.Server) = p.Target();
    return out;
  }
  auto& s = found->slot;
  const std::string& key = found->key;
  bool newConn = false;
  {
    base::Lock l(mu_);
    if (auto d = s->docs.find(key); d != s->docs.end()) {
      if (d->second.text != p.Text) {
        d->second.text = p.Text;
        // Raised even with no server running, so the number goes on counting texts while the
        // server is down.
        ++d->second.version;
        if (running(*s)) {
          json::Value change = {{"textDocument", {{"uri", uriOf(*s, key)}, {"version", d->second.version}}},
                                {"contentChanges", json::Value::array({{{"text", p.Text}}})}};
          s->run->rpc->Notify("textDocument/didChange", change.dump());
        }
      }
    } else {
      // The limit is for new documents only; one already kept can still change.
      if (s->docs.size() >= MaxDocs)
        return Fail(api::Errorf(api::CodeUnavailable, "too many files are open for code intelligence"));
      auto& fresh = s->docs[key];
      fresh.version = 1;
      fresh.text = p.Text;
      if (running(*s))
        s->run->rpc->Notify("textDocument/didOpen",
                            DidOpenParams(uriOf(*s, key), s->lang->ID(key), 1, fresh.text).dump());
    }
    s->docs.at(key).owners.insert(o.id);
    // The blank entry is put in under the lock, so of several Syncs by one connection only the
    // first goes on to hook.
    newConn = conns_.emplace(o.id, base::Registration()).second;
    ensure(s);
    out.Server = status(*s);
  }
  if (newConn) hook(o);
  return out;
}

void Manager::hook(const Owner& o) {
  // Registered outside the lock: a connection that has already ended runs the
  // hook at once, here.
  auto reg = o.ends.OnDone([h = hooks_, id = o.id] {
    base::Lock l(h->mu);
    if (h->m) h->m->Gone(id);
  });
  base::Lock l(mu_);
  // Gone may have erased the entry by now; the registration is then not kept.
  if (auto it = conns_.find(o.id); it != conns_.end()) it->second = std::move(reg);
}

// Call with mu_ held, as CloseDoc and Gone do.
void Manager::drop(Slot& s, const void* owner, const std::string& key) {
  auto d = s.docs.find(key);
  if (d == s.docs.end()) return;
  d->second.owners.erase(owner);
  if (!d->second.owners.empty()) return;
  s.docs.erase(d);
  if (running(s)) s.run->rpc->Notify("textDocument/didClose", textDocument(uriOf(s, key)).dump());
}

Status Manager::CloseDoc(const Owner& o, const proto::PathParams& p) {
  const Language* l = LanguageOf(p.Path);
  if (!l) return {};
  auto s = Server(p, *l);
  if (!s) return Fail(s.error());
  // Document is not used, as it fails for a file gone from disk, which must still be closable.
  std::string key = OnDisk((*s)->dir, base::Clean(p.Path));
  base::Lock lk(mu_);
  drop(**s, o.id, key);
  return {};
}

void Manager::Gone(const void* owner) {
  base::Lock l(mu_);
  conns_.erase(owner);
  for (auto& [k, s] : servers_) {
    // The keys are copied first because drop erases from the map, which would break a loop running
    // over it.
    std::vector<std::string> keys;
    for (const auto& [key, d] : s->docs)
      if (d.owners.contains(owner)) keys.push_back(key);
    for (const auto& key : keys) drop(*s, owner, key);
  }
}

Result<Manager::Opener> Manager::Lend(const std::shared_ptr<Slot>& s, const std::string& key) {
  std::optional<std::string> text;
  {
    base::Lock l(mu_);
    if (auto d = s->docs.find(key); d != s->docs.end()) text = d->second.text;
  }
  if (!text) {
    auto read = files::Read(s->dir, key);
    if (!read) return Fail(read.error());
    text = std::move(read->bytes);
  }
  std::string uri = uriOf(*s, key), id = s->lang->ID(key);
  // The text is a copy, so later Syncs do not reach it. The returned closer holds link by
  // reference and must not outlive it.
  return Opener([uri, id, text = std::move(*text)](RPC& link) -> std::function<void()> {
    link.Notify("textDocument/didOpen", DidOpenParams(uri, id, 1, text).dump());
    return [&link, uri] { link.Notify("textDocument/didClose", textDocument(uri).dump()); };
  });
}

std::map<std::string, std::pair<int64_t, std::string>> Manager::Docs(const std::shared_ptr<Slot>& s) const {
  base::Lock l(mu_);
  std::map<std::string, std::pair<int64_t, std::string>> out;
  for (const auto& [k, d] : s->docs) out.emplace(k, std::pair{d.version, d.text});
  return out;
}

}  // namespace qm::lsp
