// Code actions and renames, handed to the client as file edits; no command of a
// server is ever run.
#include <algorithm>

#include "host/api/errors.hpp"
#include "host/lsp/edits.hpp"
#include "host/lsp/manager.hpp"
#include "host/lsp/slot.hpp"
#include "lib/base/text.hpp"

namespace qm::lsp {

namespace {

// A missing key and a value of another type both give the empty string, so a misshapen server
// answer reads as an absent field instead of throwing.
std::string str(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Equal positions are not before each other; the overlap test in CodeActions relies on this to
// count ranges that merely touch.
bool before(const proto::LSPPosition& a, const proto::LSPPosition& b) {
  return a.Line < b.Line || (a.Line == b.Line && a.Character < b.Character);
}

// The edit a command carries: only the TypeScript server's own "apply this
// workspace edit" command, whose first argument is the edit.
std::optional<WorkspaceEdit> carried(const json::Value& action) {
  // An answer may hold bare commands, whose "command" is the name itself, or actions, whose
  // "command" is an object with the name and arguments inside. cmd ends up at whichever object
  // holds the name.
  const json::Value* cmd = &action;
  if (auto c = action.find("command"); c != action.end() && c->is_object()) cmd = &*c;
  if (str(*cmd, "command") != "_typescript.applyWorkspaceEdit") return std::nullopt;
  auto args = cmd->find("arguments");
  if (args == cmd->end() || !args->is_array() || args->empty()) return std::nullopt;
  return ReadWorkspaceEdit((*args)[0]);
}

// A null edit counts as none, so the caller goes on to look in the command or to resolve the
// action.
std::optional<WorkspaceEdit> editOf(const json::Value& action) {
  auto e = action.find("edit");
  if (e == action.end() || e->is_null()) return std::nullopt;
  return ReadWorkspaceEdit(*e);
}

Error invalid(std::string_view sentence) { return api::CodedErr(api::CodeInvalid, sentence); }

constexpr std::string_view NoServer = "no language server reads this file";
constexpr std::string_view NothingHere = "there is nothing here to rename";

}  // namespace

Result<proto::LSPActions> Manager::CodeActions(const Ctx& ctx, const proto::LSPRangeParams& p) {
  auto found = Document(p);
  if (!found) return Fail(found.error());
  proto::LSPActions out;
  // A file without a server has no actions, which is no error here; the renames refuse it instead.
  if (!found->slot) return out;
  auto& s = found->slot;
  json::Value diagnostics = json::Value::array();
  {
    // The diagnostics are copied out under the lock, and the block ends before Ask, which takes
    // the same lock itself.
    base::Lock l(mu_);
    // Touching counts as overlapping: a diagnostic that ends at 3:5 is sent along for a range that
    // starts at 3:5, since neither position is before the other.
    if (auto d = s->diags.find(found->key); d != s->diags.end())
      for (const auto& x : d->second)
        if (!before(x.Range.End, p.Range.Start) && !before(p.Range.End, x.Range.Start))
          diagnostics.push_back(json::Value::parse(json::Encode(x)));
  }
  json::Value kinds = json::Value::array();
  for (auto k : ActionKinds) kinds.push_back(k);
  auto params = At(s, found->key, "range", json::Value::parse(json::Encode(p.Range)));
  params["context"] = {{"diagnostics", std::move(diagnostics)}, {"only", std::move(kinds)}};
  // Ask runs the lambda before it returns, so capturing the locals by reference holds.
  auto asked = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
    std::string answer;
    if (auto st = link.Call(c, "textDocument/codeAction", params.dump(), &answer); !st) return st;
    // An empty answer is read as null; that, like anything else but a list, yields no actions and
    // no error.
    auto v = json::Parse(answer.empty() ? std::string_view("null") : answer);
    if (!v || !v->is_array()) return {};
    size_t size = 0;
    for (const auto& value : *v) {
      if (out.Actions.size() >= MaxActions) break;
      if (!value.is_object()) continue;
      // The edit is sought in the action itself, then in its command, and only then by a second
      // request to the server, which is made just for actions that carry "data".
      auto edit = editOf(value);
      if (!edit) edit = carried(value);
      if (!edit && value.contains("data")) {
        // Resolving only fills the action in; what the server answers is read, never run.
        std::string resolved;
        // The action goes back whole. Bytes that are not valid UTF-8 are replaced, as a plain dump
        // would throw on them. When resolving fails, only this action is lost.
        if (link.Call(c, "codeAction/resolve", value.dump(-1, ' ', false, json::Value::error_handler_t::replace),
                      &resolved)) {
          if (auto r = json::Parse(resolved.empty() ? std::string_view("null") : resolved); r && r->is_object())
            edit = editOf(*r);
        }
      }
      std::string title = str(value, "title");
      if (!edit || title.empty()) continue;
      auto files = FileEdits(s->dir, *edit);
      if (!files) continue;
      proto::LSPAction a{Cut(title, LabelBytes), Cut(str(value, "kind"), KindBytes), std::move(*files)};
      size_t grows = json::Encode(a).size();
      // An action over the budget is passed over rather than ending the loop, since a smaller one
      // may still fit: with room for 100 and 60 used, one of 50 is skipped and a later one of 30
      // is taken.
      if (size + grows > MaxEditAnswer) continue;
      size += grows;
      out.Actions.push_back(std::move(a));
    }
    return {};
  });
  if (!asked) return Fail(asked.error());
  return out;
}

Result<proto::LSPAction> Manager::Rename(const Ctx& ctx, const proto::LSPRenameParams& p) {
  // Trimmed before the checks, so a name of spaces alone counts as empty and the server gets the
  // name without the spaces around it.
  std::string name(base::TrimSpace(p.NewName));
  if (name.empty() || name.size() > LabelBytes || name.find_first_of("\r\n") != std::string::npos)
    return Fail(invalid("a new name is 1 to 200 bytes on one line"));
  auto found = Document(p);
  if (!found) return Fail(found.error());
  if (!found->slot) return Fail(invalid(NoServer));
  auto& s = found->slot;
  proto::LSPAction out;
  auto asked = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
    auto params = At(s, found->key, "position", {{"line", p.Line}, {"character", p.Character}});
    params["newName"] = name;
    std::string answer;
    if (auto st = link.Call(c, "textDocument/rename", params.dump(), &answer); !st) return st;
    auto v = json::Parse(answer.empty() ? std::string_view("null") : answer);
    // An answer that does not parse is reported like null, as nothing to rename.
    if (!v || v->is_null()) return Fail(api::CodedErr(api::CodeNotFound, NothingHere));
    auto edit = ReadWorkspaceEdit(*v);
    auto files = edit ? FileEdits(s->dir, *edit) : std::nullopt;
    // A rename is all or nothing: leaving out one file would leave old and new names side by side.
    // So an edit that cannot be handed over, or is too large, fails the request, where CodeActions
    // would skip it.
    if (!files) return Fail(invalid("the rename would change files outside the folder, or make, move or delete one"));
    out = {Cut("Rename to " + name, LabelBytes), "", std::move(*files)};
    if (json::Encode(out).size() > MaxEditAnswer)
      return Fail(api::Errorf(api::CodeTooLarge, "the rename changes too much to make here"));
    return {};
  });
  if (!asked) return Fail(asked.error());
  return out;
}

Result<proto::LSPPrepareRename> Manager::PrepareRename(const Ctx& ctx, const proto::LSPPositionParams& p) {
  auto found = Document(p);
  if (!found) return Fail(found.error());
  if (!found->slot) return Fail(invalid(NoServer));
  auto& s = found->slot;
  proto::LSPPosition at{p.Line, p.Character};
  // This first value is already a full answer: the empty range at the position and no placeholder.
  // It stands when the server does not offer prepareRename or asks for the default behaviour.
  proto::LSPPrepareRename out{{at, at}, ""};
  auto asked = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
    // Looked up inside Ask, once the server is running.
    if (!Offered(s).prepareRename) return {};
    std::string answer;
    auto params = At(s, found->key, "position", {{"line", p.Line}, {"character", p.Character}});
    if (auto st = link.Call(c, "textDocument/prepareRename", params.dump(), &answer); !st) return st;
    auto v = json::Parse(answer.empty() ? std::string_view("null") : answer);
    auto nothing = [] { return Fail(api::CodedErr(api::CodeNotFound, NothingHere)); };
    if (!v || !v->is_object() || v->empty()) return nothing();
    auto readRange = [](const json::Value& j) -> std::optional<proto::LSPRange> {
      if (!j.is_object() || !j.contains("start") || !j.contains("end")) return std::nullopt;
      proto::LSPRange r;
      json::ReadState st;
      json::Read(j, r, st);
      if (st.err) return std::nullopt;
      return r;
    };
    // The answer has one of three shapes: a defaultBehavior flag, a range with a placeholder, or a
    // bare range with start and end at the top. A flag that is false falls through to the other
    // two.
    if (auto d = v->find("defaultBehavior"); d != v->end() && d->is_boolean() && d->get<bool>()) {
      // the empty range at the position, as made above
    } else if (auto r = v->find("range"); r != v->end()) {
      auto got = readRange(*r);
      if (!got) return nothing();
      out.Range = *got;
    } else if (auto bare = readRange(*v)) {
      out.Range = *bare;
    } else {
      return nothing();
    }
    // A bare range has no such key, so the placeholder stays empty.
    out.Placeholder = Cut(str(*v, "placeholder"), LabelBytes);
    return {};
  });
  if (!asked) return Fail(asked.error());
  return out;
}

}  // namespace qm::lsp
