/*
 * Finds the callers, callees, supertypes or subtypes of the symbol at a position. The kind asked
 * for picks a table row, which names two requests: the first turns the position into an item, the
 * second takes that item and returns its neighbours. Both run on one link inside a single Ask, and
 * their answers are reduced to short items with a location and a preview. The list stops at a
 * count or at a size budget, whichever is met first, and is then marked truncated.
 */
#include <utility>

#include "host/api/errors.hpp"
#include "host/lsp/navigate.hpp"
#include "host/lsp/slot.hpp"

namespace qm::lsp {

namespace {

// calls tells which capability the row needs and also how the entries of the second answer are
// shaped.
struct kindRow {
  std::string_view kind, prepare, level;
  bool calls;
};
constexpr kindRow Hierarchies[] = {
    {"callers", "textDocument/prepareCallHierarchy", "callHierarchy/incomingCalls", true},
    {"callees", "textDocument/prepareCallHierarchy", "callHierarchy/outgoingCalls", true},
    {"supertypes", "textDocument/prepareTypeHierarchy", "typeHierarchy/supertypes", false},
    {"subtypes", "textDocument/prepareTypeHierarchy", "typeHierarchy/subtypes", false},
};

// An item as a server gives it.
struct serverItem {
  std::string Name;
  int64_t Kind = 0;
  std::string Detail;
  std::string URI;
  proto::LSPRange Selection;
  static constexpr auto JsonFields() {
    using R = serverItem;
    return std::tuple{json::Field("name", &R::Name), json::Field("kind", &R::Kind), json::Field("detail", &R::Detail),
                      json::Field("uri", &R::URI), json::Field("selectionRange", &R::Selection)};
  }
};

// Gives nothing for a value that is not an object or has a field of the wrong type, so one bad
// entry can be skipped without failing the whole answer.
std::optional<serverItem> itemIn(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  serverItem it;
  json::ReadState st;
  json::Read(v, it, st);
  if (st.err) return std::nullopt;
  return it;
}

}  // namespace

// Name and detail are cut to a fixed size, so that one very long signature cannot use up the
// answer's budget.
proto::LSPHierarchyItem ItemOf(Previews& pv, const std::string& name, int64_t kind, const std::string& detail,
                               const std::string& uri, const proto::LSPRange& selection) {
  proto::LSPHierarchyItem out;
  out.Name = Cut(name, SymbolTextBytes);
  out.Kind = KindName(kind);
  out.Detail = Cut(detail, SymbolTextBytes);
  out.Location = pv.Location(uri, selection);
  return out;
}

Result<proto::LSPHierarchy> Manager::Hierarchy(const Ctx& ctx, const proto::LSPHierarchyParams& p) {
  const kindRow* row = nullptr;
  for (const auto& r : Hierarchies)
    if (r.kind == p.Kind) row = &r;
  if (!row) return Fail(api::Errorf(api::CodeInvalid, "a hierarchy is callers, callees, supertypes or subtypes"));
  proto::LSPHierarchy out;
  auto found = Document(p);
  if (!found) return Fail(found.error());
  // A file without a language server gives an empty hierarchy and not an error.
  if (!found->slot) return out;
  auto& s = found->slot;
  auto done = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
    auto offers = Offered(s);
    if (row->calls && !offers.callHierarchy)
      return Fail(api::Errorf(api::CodeUnavailable, "%s does not show call hierarchies", s->lang->command));
    if (!row->calls && !offers.typeHierarchy)
      return Fail(api::Errorf(api::CodeUnavailable, "%s does not show type hierarchies", s->lang->command));
    std::string raw;
    auto params = At(s, found->key, "position", {{"line", p.Line}, {"character", p.Character}});
    if (auto r = link.Call(c, std::string(row->prepare), params.dump(), &raw); !r) return r;
    json::Value prepared = Answer(raw);
    // No symbol at the position is a success with nothing in it, and the second request is not
    // sent.
    if (!prepared.is_array() || prepared.empty()) return {};
    Previews pv(*this, s);
    auto first = itemIn(prepared[0]);
    if (!first) return {};
    out.Item = ItemOf(pv, first->Name, first->Kind, first->Detail, first->URI, first->Selection);
    // The item goes back exactly as the server gave it. One rebuilt from serverItem would lose the
    // fields not read here, such as data, by which a server may recognise its own item.
    json::Value asked = {{"item", prepared[0]}};
    raw.clear();
    if (auto r = link.Call(c, std::string(row->level), asked.dump(), &raw); !r) return r;
    json::Value level = Answer(raw);
    if (!level.is_array()) return {};
    size_t used = 0;
    for (const auto& entry : level) {
      std::optional<serverItem> it;
      // A type entry is the item itself. A call entry wraps it: under "from" for callers, under
      // "to" for callees.
      if (!row->calls) {
        it = itemIn(entry);
      } else if (entry.is_object()) {
        if (auto side = entry.find(p.Kind == "callers" ? "from" : "to"); side != entry.end()) it = itemIn(*side);
      }
      // Skipped entries do not count towards the limit below.
      if (!it || it->Name.empty()) continue;
      // Tested only once a further usable entry has turned up, so a list of exactly
      // MaxHierarchyItems is not marked truncated.
      if (out.Items.size() >= MaxHierarchyItems) {
        out.Truncated = true;
        break;
      }
      auto item = ItemOf(pv, it->Name, it->Kind, it->Detail, it->URI, it->Selection);
      // LocationCost is a flat charge per item on top of its texts. The item that passes the
      // budget is left out, and the loop ends there even if a later one would fit.
      used += item.Name.size() + item.Detail.size() + item.Location.Path.size() + item.Location.Preview.size() +
              LocationCost;
      if (used > AnswerBudget) {
        out.Truncated = true;
        break;
      }
      out.Items.push_back(std::move(item));
    }
    return {};
  });
  if (!done) return Fail(done.error());
  return out;
}

}  // namespace qm::lsp
