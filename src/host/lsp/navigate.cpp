/*
 * Asks a file's language server about a position or the whole file and turns its JSON into capped
 * answers for the client. Each request finds the document and its slot first, returns an empty
 * result when there is no slot, then makes the call inside Ask, whose callback fills the result by
 * reference. Answers of an unexpected shape give empty results, while failed calls are passed on
 * as errors. Places also go through a Previews, which keeps the texts and split lines of one
 * request so that a file named many times is read once.
 */
#include "host/lsp/navigate.hpp"

#include <utility>

#include "host/api/errors.hpp"
#include "host/files/access.hpp"
#include "host/lsp/slot.hpp"
#include "lib/base/text.hpp"

namespace qm::lsp {

namespace {

// The index is the protocol's kind number, so the order must not change: 5 is "class" and 26 "type
// parameter". Kinds start at 1, hence the blank first entry.
constexpr std::string_view Kinds[] = {"",          "file",     "module",      "namespace", "package",  "class",
                                      "method",    "property", "field",       "constructor", "enum",   "interface",
                                      "function",  "variable", "constant",    "string",    "number",   "boolean",
                                      "array",     "object",   "key",         "null",      "enum member", "struct",
                                      "event",     "operator", "type parameter"};

// A place as a server gives it: a Location, or a LocationLink's target.
struct Place {
  std::string URI;
  proto::LSPRange Range;
  // A LocationLink has these two in place of uri and range; Locations moves them over when uri is
  // empty.
  std::string TargetURI;
  proto::LSPRange TargetSelectionRange;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("uri", &Place::URI), json::Field("range", &Place::Range),
                      json::Field("targetUri", &Place::TargetURI),
                      json::Field("targetSelectionRange", &Place::TargetSelectionRange)};
  }
};

bool before(const proto::LSPPosition& a, const proto::LSPPosition& b) {
  return a.Line < b.Line || (a.Line == b.Line && a.Character < b.Character);
}
// outer holds inner: it starts no later and ends no earlier.
bool holds(const proto::LSPRange& outer, const proto::LSPRange& inner) {
  // Equal ranges hold each other, so a caller that wants growth must test for equality too.
  // Columns 2 to 8 hold 4 to 6, but 5 to 9 do not, as they start later.
  return !before(inner.Start, outer.Start) && !before(outer.End, inner.End);
}

json::Value position(const proto::LSPPositionParams& p) { return {{"line", p.Line}, {"character", p.Character}}; }

}  // namespace

std::string_view KindName(int64_t kind) {
  // Checked before indexing, since the number comes from a server: 0, negatives and 27 upwards all
  // give an empty word.
  if (kind <= 0 || kind >= int64_t(std::size(Kinds))) return {};
  return Kinds[kind];
}

// Callers need only test for the shape they want, as null is neither an object nor an array.
json::Value Answer(std::string_view raw) {
  if (raw.empty()) return nullptr;
  auto v = json::Parse(raw);
  return v ? std::move(*v) : json::Value(nullptr);
}

std::optional<proto::LSPRange> RangeIn(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_object()) return std::nullopt;
  proto::LSPRange r;
  json::ReadState st;
  json::Read(*it, r, st);
  // A range that is there but does not read is treated as absent, never returned half filled.
  if (st.err) return std::nullopt;
  return r;
}

json::Value TextDocument(const std::string& folder, const std::string& key) {
  return {{"textDocument", {{"uri", ToURI(folder + "/" + key)}}}};
}

// ---- previews ----

Previews::Previews(Manager& m, std::shared_ptr<Manager::Slot> s) : m_(m), s_(std::move(s)) {
  // Open documents go in first, so their unsaved text is previewed rather than the file on disk,
  // and they cost nothing of the read budget.
  for (auto& [key, doc] : m_.Docs(s_)) texts_.emplace(key, std::move(doc.second));
}

// The views point into the strings in texts_, so an entry there must not be changed or erased once
// it is split. Map nodes stay put, which keeps the returned reference good while other files are
// added.
const std::vector<std::string_view>& Previews::linesOf(const std::string& path) {
  if (auto it = lines_.find(path); it != lines_.end()) return it->second;
  auto text = texts_.find(path);
  if (text == texts_.end()) {
    std::string bytes;
    // The budget is tested before a read, not against the file's size, so the last file may run
    // past it: with one byte left, a 5 MiB file is still read whole.
    if (read_ < PreviewReads) {
      if (auto r = files::Read(s_->dir, path)) {
        read_ += int64_t(r->bytes.size());
        bytes = std::move(r->bytes);
      }
    }
    // A failed or skipped read is stored as empty text, so the same path is not tried again in
    // this request.
    text = texts_.emplace(path, std::move(bytes)).first;
  }
  std::vector<std::string_view> lines;
  std::string_view rest = text->second;
  // Text that ends in a newline gives a last empty line: "a\nb\n" becomes "a", "b" and "". Empty
  // text gives one empty line, so the list is never empty. A '\r' stays on its line until Location
  // trims it.
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines_.emplace(path, std::move(lines)).first->second;
}

proto::LSPLocation Previews::Location(std::string_view uri, const proto::LSPRange& r) {
  auto [path, inside] = Relative(s_->dir, uri);
  proto::LSPLocation out;
  out.Path = std::move(path);
  out.External = !inside;
  out.Range = r;
  if (inside) {
    const auto& lines = linesOf(out.Path);
    // The line number is the server's and may be negative or past the end, as when the file has
    // changed; the place is then kept without a preview. Trimming comes before the cut, so
    // indentation does not use up the cap.
    if (r.Start.Line >= 0 && size_t(r.Start.Line) < lines.size())
      out.Preview = Cut(base::TrimSpace(lines[size_t(r.Start.Line)]), PreviewBytes);
  } else if (out.Path.starts_with('/')) {
    m_.Point(out.Path);
  }
  return out;
}

// ---- requests ----

Result<proto::LSPHover> Manager::Hover(const Ctx& ctx, const proto::LSPPositionParams& p) {
  proto::LSPHover out;
  auto found = Document(p);
  if (!found) return Fail(found.error());
  // No server for this file is an empty answer, not an error.
  if (!found->slot) return out;
  auto& s = found->slot;
  auto done = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
    std::string raw;
    if (auto r = link.Call(c, "textDocument/hover", At(s, found->key, "position", position(p)).dump(), &raw); !r)
      return r;
    json::Value v = Answer(raw);
    if (!v.is_object()) return {};
    // HoverText takes JSON text, so the contents are dumped again whatever form they came in.
    if (auto it = v.find("contents"); it != v.end()) out.Text = Cut(HoverText(it->dump()), HoverBytes);
    out.Range = RangeIn(v, "range");
    return {};
  });
  if (!done) return Fail(done.error());
  return out;
}

// One path for several methods, told apart by name. Only implementation and typeDefinition are
// checked against the server's offers; others are sent regardless.
Result<proto::LSPLocations> Manager::Locations(const Ctx& ctx, std::string_view method,
                                               const proto::LSPPositionParams& p) {
  proto::LSPLocations out;
  auto found = Document(p);
  if (!found) return Fail(found.error());
  if (!found->slot) return out;
  auto& s = found->slot;
  auto done = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
    auto offers = Offered(s);
    if (method == "textDocument/implementation" && !offers.implementation)
      return Fail(api::Errorf(api::CodeUnavailable, "%s does not find implementations", s->lang->command));
    if (method == "textDocument/typeDefinition" && !offers.typeDefinition)
      return Fail(api::Errorf(api::CodeUnavailable, "%s does not find type definitions", s->lang->command));
    auto params = At(s, found->key, "position", position(p));
    if (method == "textDocument/references") params["context"] = {{"includeDeclaration", false}};
    std::string raw;
    if (auto r = link.Call(c, std::string(method), params.dump(), &raw); !r) return r;
    json::Value v = Answer(raw);
    std::vector<Place> places;
    // Read errors are not looked at: an entry counts as long as it yields a URI. For a link the
    // selection range is used, which leads to the name and not to the start of the whole target.
    auto read = [&](const json::Value& one) {
      Place pl;
      json::ReadState st;
      json::Read(one, pl, st);
      if (pl.URI.empty()) {
        pl.URI = std::move(pl.TargetURI);
        pl.Range = pl.TargetSelectionRange;
      }
      if (!pl.URI.empty()) places.push_back(std::move(pl));
    };
    if (v.is_array()) {
      for (const auto& one : v) read(one);
    } else if (v.is_object()) {
      // A single object must have its own uri; a lone LocationLink outside a list gives no places.
      if (auto it = v.find("uri"); it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        read(v);
    }
    Previews pv(*this, s);
    size_t used = 0;
    for (const auto& pl : places) {
      // Tested only when another place is waiting, so 200 places are complete and the 201st sets
      // Truncated.
      if (out.Locations.size() >= MaxLocations) {
        out.Truncated = true;
        break;
      }
      auto loc = pv.Location(pl.URI, pl.Range);
      // A place at main.go with the preview "package main" costs 7 + 12 + 150 = 169. Reaching the
      // budget exactly is allowed; the place that passes it is left out, with all after it.
      used += loc.Path.size() + loc.Preview.size() + LocationCost;
      if (used > AnswerBudget) {
        out.Truncated = true;
        break;
      }
      out.Locations.push_back(std::move(loc));
    }
    return {};
  });
  if (!done) return Fail(done.error());
  return out;
}

Result<proto::LSPFolds> Manager::Folds(const Ctx& ctx, const proto::PathParams& p) {
  proto::LSPFolds out;
  auto found = Document(p);
  if (!found) return Fail(found.error());
  if (!found->slot) return out;
  auto& s = found->slot;
  auto done = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
    // Not offering folds is an empty answer here, unlike the error Locations gives.
    if (!Offered(s).folding) return {};
    std::string raw;
    if (auto r = link.Call(c, "textDocument/foldingRange", TextDocument(s->dir, found->key).dump(), &raw); !r)
      return r;
    json::Value v = Answer(raw);
    if (!v.is_array()) return {};
    for (const auto& one : v) {
      proto::LSPFold f;
      json::ReadState st;
      json::Read(one, f, st);
      // A fold must span at least two lines: 1 to 2 stays, while 4 to 4 and 5 to 2 are skipped
      // without failing the rest.
      if (st.err || f.StartLine < 0 || f.StartLine >= f.EndLine) continue;
      out.Folds.push_back(f);
      if (out.Folds.size() >= MaxFolds) break;
    }
    return {};
  });
  if (!done) return Fail(done.error());
  return out;
}

Result<proto::LSPSelectionRanges> Manager::SelectionRanges(const Ctx& ctx, const proto::LSPPositionParams& p) {
  proto::LSPSelectionRanges out;
  auto found = Document(p);
  if (!found) return Fail(found.error());
  if (!found->slot) return out;
  auto& s = found->slot;
  auto done = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
    if (!Offered(s).selectionRange) return {};
    std::string raw;
    // The protocol takes a list of positions and answers with a list; one is sent, so only the
    // first entry is read below.
    auto params = At(s, found->key, "positions", json::Value::array({position(p)}));
    if (auto r = link.Call(c, "textDocument/selectionRange", params.dump(), &raw); !r) return r;
    json::Value v = Answer(raw);
    if (!v.is_array() || v.empty()) return {};
    // Walks outward from the innermost range by pointers into v, so v must outlive the loop. It
    // ends at a missing parent, a parent that is not an object, or the cap.
    for (const json::Value* at = &v[0]; at->is_object() && out.Ranges.size() < MaxSelectionRanges;) {
      if (auto r = RangeIn(*at, "range")) {
        // Compared with the last range kept, not the direct child: 4-6, 5-9, 0-10 gives 4-6 and
        // 0-10. A skipped or unreadable range does not stop the walk.
        if (out.Ranges.empty() || (*r != out.Ranges.back() && holds(*r, out.Ranges.back()))) out.Ranges.push_back(*r);
      }
      auto parent = at->find("parent");
      if (parent == at->end()) break;
      at = &*parent;
    }
    return {};
  });
  if (!done) return Fail(done.error());
  return out;
}

}  // namespace qm::lsp
