// Formatting a file or a selection, on the language's own server or on its
// formatter, to which the document is lent for the one request.
#include "host/api/errors.hpp"
#include "host/lsp/edits.hpp"
#include "host/lsp/manager.hpp"
#include "host/lsp/slot.hpp"
#include "lib/base/closer.hpp"

namespace qm::lsp {

namespace {

// Sends one formatting request over the link and decodes the edits into out. The offers are
// checked first, so a server is not sent a method it did not announce. params is taken by value
// because a selection adds its range to it.
Status formatOn(const Ctx& c, RPC& link, const Capabilities& offers, const std::string& command, json::Value params,
                const std::optional<proto::LSPRange>& range, proto::LSPEdits& out) {
  std::string method = "textDocument/formatting";
  if (range) {
    if (!offers.rangeFormatting) {
      // A server that formats whole files but not ranges gets its own message, since the user can
      // still get a result by clearing the selection.
      if (offers.formatting)
        return Fail(api::CodedErr(api::CodeUnavailable,
                                  command + " formats whole files only. Clear the selection to format the file"));
      return Fail(api::CodedErr(api::CodeUnavailable, command + " does not format code"));
    }
    params["range"] = json::Value::parse(json::Encode(*range));
    method = "textDocument/rangeFormatting";
  } else if (!offers.formatting) {
    return Fail(api::CodedErr(api::CodeUnavailable, command + " does not format code"));
  }
  std::string answer;
  if (auto st = link.Call(c, method, params.dump(), &answer); !st) return st;
  // An empty or null answer means there is nothing to change: out.Edits stays empty and the call
  // succeeds.
  if (!answer.empty() && answer != "null") {
    if (auto e = json::DecodeInto(answer, out.Edits)) return Fail(e);
  }
  // Measured on the edits as they will be encoded for the client, not on the server's raw answer.
  if (json::Encode(out).size() > MaxEditAnswer)
    return Fail(api::CodedErr(api::CodeTooLarge, "the formatting changes too much to make here"));
  return {};
}

}  // namespace

Result<proto::LSPEdits> Manager::Format(const Ctx& ctx, const proto::LSPFormatParams& p) {
  if (p.TabSize < 1 || p.TabSize > 16) return Fail(api::CodedErr(api::CodeInvalid, "the tab size is 1 to 16"));
  if (p.Range) {
    const auto& r = *p.Range;
    // Lines are compared first, and characters only on the same line: 3:5 to 4:0 passes, 3:5 to
    // 3:4 is refused, and the empty range 3:5 to 3:5 passes.
    if (r.End.Line < r.Start.Line || (r.End.Line == r.Start.Line && r.End.Character < r.Start.Character))
      return Fail(api::CodedErr(api::CodeInvalid, "the range ends before it starts"));
  }
  auto found = Document(p);
  if (!found) return Fail(found.error());
  if (!found->slot) return Fail(api::CodedErr(api::CodeInvalid, "no language server reads this file"));
  auto& s = found->slot;
  json::Value options = {{"tabSize", p.TabSize}, {"insertSpaces", p.InsertSpaces}};
  proto::LSPEdits out;
  // Null when the language's own server does the formatting. Otherwise the request goes to a
  // second server, which has to be given the document first.
  const Language* formatter = s->lang->formatter;
  if (!formatter) {
    auto asked = Ask(ctx, s, [&](const Ctx& c, RPC& link) {
      return formatOn(c, link, Offered(s), s->lang->command, At(s, found->key, "options", options), p.Range, out);
    });
    if (!asked) return Fail(asked.error());
    return out;
  }
  auto opener = Lend(s, found->key);
  if (!opener) return Fail(opener.error());
  auto fs = Server(s->params, *formatter);
  if (!fs) return Fail(fs.error());
  auto& f = *fs;
  // Held across open, request and close, so that two formattings cannot interleave on a formatter
  // and one close the document while the other still needs it.
  base::Lock one(formatting_);
  auto asked = Ask(ctx, f, [&](const Ctx& c, RPC& link) {
    auto close = (*opener)(link);
    // Closes the document on every way out of the lambda, also when formatOn fails, so the loan
    // does not outlast the request.
    base::Defer closed(close);
    return formatOn(c, link, Offered(f), formatter->command, At(f, found->key, "options", options), p.Range, out);
  });
  if (!asked) return Fail(asked.error());
  return out;
}

}  // namespace qm::lsp
