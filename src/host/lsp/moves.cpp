// File moves: the running servers' edits before a move, and telling them after.
#include <algorithm>

#include "host/api/errors.hpp"
#include "host/lsp/edits.hpp"
#include "host/lsp/manager.hpp"
#include "host/lsp/slot.hpp"

namespace qm::lsp {

namespace {

// No file edit and no file operation: some servers answer every move so.
bool empty(const WorkspaceEdit& e) {
  // A list that is present but has no edits in it counts as nothing, so {"changes": {"uri": []}}
  // is still empty.
  if (e.Changes)
    for (const auto& [uri, edits] : *e.Changes)
      if (!edits.empty()) return false;
  // A Kind marks a file operation, which counts even though it carries no edits.
  if (e.DocumentChanges)
    for (const auto& c : *e.DocumentChanges)
      if (!c.Kind.empty() || !c.Edits.empty()) return false;
  return true;
}

}  // namespace

// Takes a snapshot under mu_ and hands back shared pointers, so callers can talk to the servers
// with the lock released and the slots still alive.
Result<std::vector<std::shared_ptr<Manager::Slot>>> Manager::movers(const proto::CheckoutParams& at,
                                                                    bool (*test)(const Capabilities&)) {
  auto folder = o_.resolve(at);
  if (!folder) return Fail(folder.error());
  std::vector<std::shared_ptr<Slot>> out;
  {
    base::Lock l(mu_);
    // A slot must have a run as well as the Running state before its offers are looked at.
    for (const auto& [k, s] : servers_)
      if (std::get<0>(k) == at.ProjectID && std::get<1>(k) == *folder && s->state == st::Running && s->run &&
          test(s->offers))
        out.push_back(s);
  }
  // The order matters to WillMove: where two servers edit the same file, the one whose language
  // name sorts first wins.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->lang->name < b->lang->name; });
  return out;
}

// All or nothing: the first server that fails, or whose edits are refused, fails the whole request
// and drops what earlier ones gave.
Result<proto::LSPAction> Manager::WillMove(const Ctx& ctx, const proto::MoveParams& p) {
  auto slots = movers(p, [](const Capabilities& c) { return c.willRename; });
  if (!slots) return Fail(slots.error());
  proto::LSPAction out;
  if (slots->empty()) return out;
  // The slots were all matched on one project and folder, so the paths are worked out once, from
  // the first.
  auto paths = MovePaths(slots->front()->dir, p.Path, p.To);
  if (!paths) return Fail(paths.error());
  const std::string &from = paths->first, &to = paths->second;
  out.Title = Cut("Move " + from + " to " + to, LabelBytes);
  for (const auto& s : *slots) {
    auto asked = Ask(ctx, s, [&](const Ctx& c, RPC& link) -> Status {
      std::string answer;
      if (auto st = link.Call(c, "workspace/willRenameFiles", MoveFiles(s->dir, from, to).dump(), &answer); !st)
        return st;
      // An empty answer is parsed as null, and null or broken JSON then means this server has no
      // edits to make.
      auto v = json::Parse(answer.empty() ? std::string_view("null") : answer);
      if (!v || v->is_null()) return {};
      auto edit = ReadWorkspaceEdit(*v);
      if (edit && ((!edit->Changes && !edit->DocumentChanges) || empty(*edit))) return {};
      // An edit that could not be read becomes nullopt here and gets the same refusal as one
      // FileEdits turns down.
      auto files = edit ? FileEdits(s->dir, *edit) : std::nullopt;
      if (!files)
        return Fail(api::CodedErr(api::CodeInvalid, s->lang->command +
                                                        "'s edits for the move would change files outside the "
                                                        "folder, or make, move or delete one"));
      // Edits to one path are not merged: if two servers both change a.go, the later server's
      // edits to it are dropped whole.
      for (auto& f : *files)
        if (std::none_of(out.Files.begin(), out.Files.end(), [&](const auto& g) { return g.Path == f.Path; }))
          out.Files.push_back(std::move(f));
      return {};
    });
    if (!asked) return Fail(asked.error());
  }
  // Sorted by path, so the answer's order does not show which server gave which file.
  std::sort(out.Files.begin(), out.Files.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  // The encoded answer is measured, title included; exactly MaxEditAnswer bytes still passes.
  if (json::Encode(out).size() > MaxEditAnswer)
    return Fail(api::CodedErr(api::CodeTooLarge, "the move changes too much to make here"));
  return out;
}

// Only a folder or paths that do not resolve make this fail; with no server to tell, it succeeds
// at once.
Status Manager::Moved(const Ctx& ctx, const proto::MoveParams& p) {
  auto slots = movers(p, [](const Capabilities& c) { return c.didRename; });
  if (!slots) return Fail(slots.error());
  if (slots->empty()) return {};
  auto paths = MovePaths(slots->front()->dir, p.Path, p.To);
  if (!paths) return Fail(paths.error());
  const std::string &from = paths->first, &to = paths->second;
  for (const auto& s : *slots) {
    // What each server makes of it is its own affair.
    (void)Ask(ctx, s, [&](const Ctx&, RPC& link) -> Status {
      link.Notify("workspace/didRenameFiles", MoveFiles(s->dir, from, to).dump());
      return {};
    });
  }
  return {};
}

}  // namespace qm::lsp
