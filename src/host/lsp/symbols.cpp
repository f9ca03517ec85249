/*
 * Turns servers' symbol answers into the client's form: the outline of one document as a tree, and
 * a search by name across a folder's servers. Both send their requests through Ask and skip items
 * they cannot use instead of failing the answer. Both stop at a number of symbols and at a byte
 * budget, and then mark the result as truncated. An outline concerns the one server of its
 * document, while a search takes the servers that Searched finds, in table order, and fails only
 * if none of them answers.
 */
#include <utility>

#include "host/api/errors.hpp"
#include "host/lsp/navigate.hpp"
#include "host/lsp/slot.hpp"
#include "lib/base/text.hpp"

namespace qm::lsp {

namespace {

// Fields of a symbol read straight from the parsed answer: the outline stops
// long before a large answer ends, so nothing past the cut is copied.
std::string_view textOf(const json::Value& v, std::string_view key) {
  // A missing key or a value of another type reads as empty. The view points into v, so v has to
  // outlive it.
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

int64_t kindOf(const json::Value& v) {
  auto it = v.find("kind");
  // The protocol's kinds start at 1, so 0 stands for none and KindName gives it an empty name.
  if (it == v.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

// One walk over an answer. The counts are shared by the nested calls of add, so the limits hold
// for the whole tree and not for each level.
struct outline {
  const std::string& folder;
  const std::string& key;
  size_t taken = 0, bytes = 0;
  bool cut = false;

  std::vector<proto::LSPDocumentSymbol> add(const json::Value& list) {
    std::vector<proto::LSPDocumentSymbol> out;
    if (!list.is_array()) return out;
    for (const auto& item : list) {
      if (!item.is_object()) continue;
      std::string_view name = textOf(item, "name");
      // A symbol without a name or, further down, without a range is dropped together with its
      // children; they are not moved up a level.
      if (name.empty()) continue;
      std::optional<proto::LSPRange> range;
      if (auto loc = item.find("location"); loc != item.end()) {
        // The flat form: only the places in this document count.
        if (auto [path, inside] = Relative(folder, textOf(*loc, "uri")); inside && path == key)
          range = RangeIn(*loc, "range");
      } else {
        range = RangeIn(item, "range");
      }
      if (!range) continue;
      // Checked only once a usable symbol is in hand, so a list that ends right at the limit is
      // not called cut. A total equal to the budget still lets one more symbol in, so the last one
      // may go past it.
      if (taken >= MaxOutline || bytes > AnswerBudget) {
        cut = true;
        break;
      }
      proto::LSPDocumentSymbol sym;
      sym.Name = Cut(name, SymbolTextBytes);
      sym.Kind = KindName(kindOf(item));
      sym.Detail = Cut(textOf(item, "detail"), SymbolTextBytes);
      sym.Range = *range;
      sym.Selection = RangeIn(item, "selectionRange").value_or(*range);
      ++taken;
      // Measured before the children are attached; they add their own sizes, and would otherwise
      // count again at each level above.
      bytes += json::Encode(sym).size();
      if (auto kids = item.find("children"); kids != item.end()) sym.Children = add(*kids);
      out.push_back(std::move(sym));
      // The parent is kept with the children it got so far, and then each level stops in turn.
      if (cut) break;
    }
    return out;
  }
};

}  // namespace

proto::LSPDocumentSymbols Outline(std::string_view raw, const std::string& folder, const std::string& key) {
  outline o{folder, key};
  proto::LSPDocumentSymbols out;
  out.Symbols = o.add(Answer(raw));
  out.Truncated = o.cut;
  return out;
}

Result<proto::LSPDocumentSymbols> Manager::Symbols(const Ctx& ctx, const proto::PathParams& p) {
  proto::LSPDocumentSymbols out;
  auto found = Document(p);
  if (!found) return Fail(found.error());
  // A document without a slot has no server to ask, so its outline is empty and not an error.
  if (!found->slot) return out;
  auto& s = found->slot;
  auto done = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
    // Looked at inside the callback, because a server's offers are known only after its handshake.
    if (!Offered(s).symbols) return {};
    std::string raw;
    if (auto r = link.Call(c, "textDocument/documentSymbol", TextDocument(s->dir, found->key).dump(), &raw); !r)
      return r;
    out = Outline(raw, s->dir, found->key);
    return {};
  });
  if (!done) return Fail(done.error());
  return out;
}

Result<std::vector<std::shared_ptr<Manager::Slot>>> Manager::Searched(const proto::CheckoutParams& at) {
  auto folder = o_.resolve(at);
  if (!folder) return Fail(folder.error());
  std::vector<std::shared_ptr<Slot>> out;
  // A language takes part if its slot has open documents or a process, or else if the folder shows
  // signs of its use. The table's order becomes the order of the results.
  for (const auto& l : Table()) {
    bool counts = false;
    {
      // The lock covers just the lookup in the map; the folder check below runs without it.
      base::Lock lk(mu_);
      if (auto it = servers_.find(Key{at.ProjectID, *folder, l.name}); it != servers_.end())
        counts = !it->second->docs.empty() || it->second->run != nullptr;
    }
    if (!counts) counts = l.UsedIn(*folder);
    if (!counts) continue;
    auto s = Server(at, l);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<proto::LSPWorkspaceSymbols> Manager::WorkspaceSymbols(const Ctx& ctx, const proto::LSPWorkspaceSymbolsParams& p) {
  proto::LSPWorkspaceSymbols out;
  std::string query(base::TrimSpace(p.Query));
  // Trimmed before it is measured, so surrounding blanks do not count towards the length. An empty
  // or overlong query ends here, before the limit is looked at.
  if (query.empty() || query.size() > MaxQueryBytes) return out;
  if (p.Limit < 0 || p.Limit > MaxSearchLimit)
    return Fail(api::Errorf(api::CodeInvalid, "the limit is 1 to %d", MaxSearchLimit));
  size_t limit = size_t(p.Limit == 0 ? MaxSearchLimit : p.Limit);
  // One deadline for the servers together, not one for each. Both ways out from here call
  // timed.second to release it.
  auto timed = base::WithTimeout(ctx, SearchWithin);
  const Ctx& within = timed.first;
  auto servers = Searched(p);
  if (!servers) {
    timed.second();
    return Fail(servers.error());
  }
  size_t used = 0;
  bool answered = false;
  std::optional<Error> failed;
  const json::Value params = {{"query", query}};
  for (const auto& s : *servers) {
    if (out.Truncated) break;  // nothing more would be taken
    auto done = Ask(within, s, [&](const Ctx& c, RPC& link) -> Status {
      std::string raw;
      if (auto r = link.Call(c, "workspace/symbol", params.dump(), &raw); !r) return r;
      json::Value v = Answer(raw);
      if (!v.is_array()) return {};
      Previews pv(*this, s);
      for (const auto& item : v) {
        if (!item.is_object()) continue;
        auto loc = item.find("location");
        if (loc == item.end() || !loc->is_object()) continue;
        std::string_view uri = textOf(*loc, "uri");
        if (!Relative(s->dir, uri).second) continue;
        proto::LSPSymbol sym;
        sym.Name = Cut(textOf(item, "name"), SymbolTextBytes);
        sym.Kind = KindName(kindOf(item));
        sym.Container = Cut(textOf(item, "containerName"), SymbolTextBytes);
        sym.Location = pv.Location(uri, RangeIn(*loc, "range").value_or(proto::LSPRange{}));
        // The cost is added before the check, so unlike in an outline the symbol that would pass
        // the budget is left out. With a limit of 2, two symbols fit, and only a third usable one
        // marks the result as truncated.
        used += sym.Location.Path.size() + sym.Name.size() + sym.Container.size() + sym.Location.Preview.size() +
                SearchCost;
        if (out.Symbols.size() >= limit || used > AnswerBudget) {
          out.Truncated = true;
          break;
        }
        out.Symbols.push_back(std::move(sym));
      }
      return {};
    });
    // An answer that is not a list counts as answered. The latest error is kept, and is returned
    // only if no server answered.
    if (done) answered = true;
    else failed = done.error();
  }
  timed.second();
  if (!answered && failed) return Fail(*failed);
  return out;
}

}  // namespace qm::lsp
