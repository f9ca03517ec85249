// Signature help and inlay hints.
#include "host/lsp/edits.hpp"
#include "host/lsp/manager.hpp"
#include "host/lsp/slot.hpp"

namespace qm::lsp {

namespace {

// A member of another type reads like a missing one, so a malformed answer gives blanks instead of
// an exception from get.
std::string str(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fractional numbers count as absent too. Callers choose their own default through value_or.
std::optional<int64_t> integer(const json::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

bool flag(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// LSP allows a plain string or a markup object here, so the value is written back to JSON text and
// HoverText sorts it out. The replace handler matters: by default dump throws on invalid UTF-8,
// and here a bad byte becomes a replacement character.
std::string docOf(const json::Value& o) {
  auto it = o.find("documentation");
  if (it == o.end() || it->is_null()) return {};
  return Cut(HoverText(it->dump(-1, ' ', false, json::Value::error_handler_t::replace)), SignatureDocBytes);
}

// These are LSP's inlay hint kinds. Any other number, including the 0 that InlayHints passes for a
// missing kind, gives an empty name.
std::string_view hintKind(int64_t k) {
  if (k == 1) return "type";
  if (k == 2) return "parameter";
  return {};
}

// An empty answer is read as null, so callers meet it in their type check as "nothing to show".
Result<json::Value> parsed(const std::string& answer) {
  return json::Parse(answer.empty() ? std::string_view("null") : answer);
}

}  // namespace

// A file without a slot gives an empty result. Otherwise the callback given to Ask fills out by
// reference, and out is returned only if Ask succeeds. A failed call is an error, but an answer of
// the wrong shape leaves the result empty.
Result<proto::LSPSignatureHelp> Manager::SignatureHelp(const Ctx& ctx, const proto::LSPPositionParams& p) {
  auto found = Document(p);
  if (!found) return Fail(found.error());
  proto::LSPSignatureHelp out;
  if (!found->slot) return out;
  auto& s = found->slot;
  auto asked = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
    if (!Offered(s).signatureHelp) return {};
    std::string answer;
    auto params = At(s, found->key, "position", {{"line", p.Line}, {"character", p.Character}});
    if (auto st = link.Call(c, "textDocument/signatureHelp", params.dump(), &answer); !st) return st;
    auto v = parsed(answer);
    if (!v || !v->is_object()) return {};
    auto sigs = v->find("signatures");
    int64_t activeSig = integer(*v, "activeSignature").value_or(0);
    if (sigs != v->end() && sigs->is_array()) {
      for (const auto& sig : *sigs) {
        // Signatures past the cap are dropped; if the active one is among them, the range check
        // below falls back to 0.
        if (out.Signatures.size() >= MaxSignatures) break;
        proto::LSPSignature one;
        // An entry that is not an object is still added, as a blank signature, because
        // activeSignature is an index into the server's list and skipping one would shift the
        // rest.
        if (sig.is_object()) {
          // The label is cut before the parameters are read, so ParamSpan works on the text that
          // is actually returned.
          one.Label = Cut(str(sig, "label"), SignatureBytes);
          one.Doc = docOf(sig);
          if (auto ps = sig.find("parameters"); ps != sig.end() && ps->is_array())
            for (const auto& param : *ps) {
              if (!param.is_object()) continue;
              auto label = param.find("label");
              if (label == param.end()) continue;
              if (auto span = ParamSpan(one.Label, *label)) one.Params.push_back(*span);
            }
          // This signature is not in the list yet, so the list's size is its index.
          if (int64_t(out.Signatures.size()) == activeSig)
            if (auto ap = integer(sig, "activeParameter")) out.Parameter = *ap;
        }
        out.Signatures.push_back(std::move(one));
      }
    }
    // A negative or too large index becomes 0: with two signatures, an activeSignature of 5
    // selects the first.
    out.Active = activeSig >= 0 && activeSig < int64_t(out.Signatures.size()) ? activeSig : 0;
    if (out.Parameter == 0) out.Parameter = integer(*v, "activeParameter").value_or(0);
    return {};
  });
  if (!asked) return Fail(asked.error());
  return out;
}

Result<proto::LSPInlayHints> Manager::InlayHints(const Ctx& ctx, const proto::LSPRangeParams& p) {
  auto found = Document(p);
  if (!found) return Fail(found.error());
  proto::LSPInlayHints out;
  if (!found->slot) return out;
  auto& s = found->slot;
  auto asked = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
    if (!Offered(s).inlayHints) return {};
    std::string answer;
    // Encoding and parsing again turns the typed range into the JSON value that goes into the
    // request.
    auto params = At(s, found->key, "range", json::Value::parse(json::Encode(p.Range)));
    if (auto st = link.Call(c, "textDocument/inlayHint", params.dump(), &answer); !st) return st;
    auto v = parsed(answer);
    if (!v || !v->is_array()) return {};
    size_t size = 0;
    for (const auto& h : *v) {
      if (!h.is_object()) continue;
      auto label = h.find("label");
      std::string text = label == h.end() ? std::string() : Cut(HintLabel(*label), LabelBytes);
      // Labels that are empty or span lines are skipped before the size is charged, so they use up
      // none of the budget.
      if (text.empty() || text.find_first_of("\r\n") != std::string::npos) continue;
      proto::LSPInlayHint hint;
      if (auto pos = h.find("position"); pos != h.end()) {
        json::ReadState st;
        json::Read(*pos, hint.Position, st);
      }
      // Each hint costs its label plus a flat 80, so a 10-byte label costs 90. The sum includes
      // the current hint before it is added, which keeps the charged size of the returned hints
      // within MaxEditAnswer; reaching the limit exactly is still allowed.
      size += text.size() + 80;
      if (size > MaxEditAnswer || out.Hints.size() >= MaxHints) break;
      hint.Label = std::move(text);
      hint.Kind = hintKind(integer(h, "kind").value_or(0));
      hint.PadLeft = flag(h, "paddingLeft");
      hint.PadRight = flag(h, "paddingRight");
      out.Hints.push_back(std::move(hint));
    }
    return {};
  });
  if (!asked) return Fail(asked.error());
  return out;
}

}  // namespace qm::lsp
