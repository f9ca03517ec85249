// Completion lists and the documentation of their items resolved on demand.
#include "host/api/errors.hpp"
#include "host/lsp/edits.hpp"
#include "host/lsp/manager.hpp"
#include "host/lsp/slot.hpp"

namespace qm::lsp {

namespace {

std::string str(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives the value as JSON text, so a string keeps its quotes. Bytes that are not UTF-8 are
// replaced, since dump would otherwise throw on them.
std::string raw(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? std::string() : it->dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::optional<proto::LSPRange> range(const json::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_object()) return std::nullopt;
  proto::LSPRange r;
  json::ReadState st;
  json::Read(*it, r, st);
  if (st.err) return std::nullopt;
  return r;
}

// What an item keeps of its documentation.
std::string docOf(const json::Value& item) { return Cut(HoverText(raw(item, "documentation")), CompletionDocBytes); }

}  // namespace

// The list is built inside the request's callback and stored only once the request has succeeded,
// so a failure leaves the slot's earlier list in place. List and Resolve together name an item for
// CompletionDoc.
Result<proto::LSPCompletion> Manager::Completion(const Ctx& ctx, const proto::LSPPositionParams& p) {
  auto found = Document(p);
  if (!found) return Fail(found.error());
  proto::LSPCompletion out;
  if (!found->slot) return out;
  auto& s = found->slot;
  std::vector<std::string> resolvable;
  auto asked = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
    std::string answer;
    auto params = At(s, found->key, "position", {{"line", p.Line}, {"character", p.Character}});
    if (auto st = link.Call(c, "textDocument/completion", params.dump(), &answer); !st) return st;
    auto v = json::Parse(answer.empty() ? std::string_view("null") : answer);
    if (!v) return {};
    const json::Value* items = nullptr;
    if (v->is_array()) {
      items = &*v;
    } else if (v->is_object()) {
      if (auto inc = v->find("isIncomplete"); inc != v->end() && inc->is_boolean()) out.Incomplete = inc->get<bool>();
      if (auto it = v->find("items"); it != v->end() && it->is_array()) items = &*it;
    }
    if (!items) return {};
    bool resolves = Offered(s).resolveCompletion;
    size_t size = 0, docs = 0;
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      std::string label = str(item, "label");
      if (label.empty()) continue;
      // Format 2 marks a snippet in the protocol, whose placeholders would end up in the file if
      // inserted as plain text.
      if (auto f = item.find("insertTextFormat"); f != item.end() && f->is_number_integer() && f->get<int64_t>() == 2)
        continue;
      proto::LSPCompletionItem ci;
      ci.Label = Cut(label, LabelBytes);
      ci.Detail = Cut(str(item, "detail"), LabelBytes);
      ci.Text = label;
      if (auto t = str(item, "insertText"); !t.empty()) ci.Text = t;
      if (auto te = item.find("textEdit"); te != item.end() && te->is_object()) {
        auto r = range(*te, "range");
        // An insert-and-replace edit has no "range"; its "insert" range is taken.
        if (!r) r = range(*te, "insert");
        // An edit must stay on the line asked about and start no later than the position: at
        // character 5 a range from 3 passes and one from 6 drops the item.
        if (!r || r->Start.Line != p.Line || r->End.Line != p.Line || p.Character < r->Start.Character) continue;
        ci.Edit = proto::LSPTextEdit{*r, str(*te, "newText")};
        ci.Text = ci.Edit->NewText;
      }
      if (ci.Text.find_first_of("\r\n") != std::string::npos || ci.Text.size() > MaxCompletionText) continue;
      // The text counts twice since an item with an edit carries it in Text and in Edit. A label
      // of 3 bytes, a detail of 10 and a text of 3 make 3 + 10 + 6 + 120 = 139.
      size_t grows = ci.Label.size() + ci.Detail.size() + 2 * ci.Text.size() + 120;
      if (size + grows > MaxEditAnswer || out.Items.size() >= MaxCompletionItems) {
        out.Incomplete = true;
        break;
      }
      size += grows;
      // Documentation over the list's budget is left out, yet a shorter one later may still fit.
      // The item itself stays and may be resolved instead.
      if (std::string doc = docOf(item); !doc.empty() && docs + doc.size() <= CompletionDocsBytes) {
        docs += doc.size();
        ci.Doc = std::move(doc);
      }
      if (ci.Doc.empty() && resolves) {
        std::string whole = item.dump(-1, ' ', false, json::Value::error_handler_t::replace);
        if (whole.size() <= MaxResolvable) {
          resolvable.push_back(std::move(whole));
          // Counted from 1 after the push: the first item kept gets 1, and CompletionDoc takes 1
          // off again to index the vector.
          ci.Resolve = int64_t(resolvable.size());
        }
      }
      out.Items.push_back(std::move(ci));
    }
    return {};
  });
  if (!asked) return Fail(asked.error());
  base::Lock l(mu_);
  // Replaced even by an empty list; the new number makes handles of the earlier list miss in
  // CompletionDoc.
  s->completions.items = std::move(resolvable);
  out.List = ++s->completions.list;
  return out;
}

Result<proto::LSPCompletionDoc> Manager::CompletionDoc(const Ctx& ctx, const proto::LSPCompletionDocParams& p) {
  auto found = Document(p);
  if (!found) return Fail(found.error());
  proto::LSPCompletionDoc out;
  if (!found->slot) return out;
  auto& s = found->slot;
  std::string item;
  {
    base::Lock l(mu_);
    const auto& c = s->completions;
    // An item of a replaced list, or one outside 1 to the size, gives an empty answer and not an
    // error.
    if (p.List != c.list || p.Item < 1 || size_t(p.Item) > c.items.size()) return out;
    // Copied because the request runs without this lock, when another Completion may replace the
    // vector.
    item = c.items[size_t(p.Item - 1)];
  }
  auto asked = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
    std::string answer;
    if (auto st = link.Call(c, "completionItem/resolve", item, &answer); !st) return st;
    auto v = json::Parse(answer.empty() ? std::string_view("null") : answer);
    if (!v || !v->is_object()) return {};
    out.Doc = docOf(*v);
    out.Detail = Cut(str(*v, "detail"), LabelBytes);
    return {};
  });
  if (!asked) return Fail(asked.error());
  return out;
}

}  // namespace qm::lsp
