// Starting Claude Code for a session: the check of a start request, the
// session's settings and MCP files, its command line and environment, and the
// hand-over to the terminals.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/api/errors.hpp"
#include "host/attach/attach.hpp"
#include "host/claude/claude.hpp"
#include "host/claude/launcher.hpp"
#include "host/provider/provider.hpp"
#include "host/claude/requests.hpp"
#include "host/claude/session.hpp"
#include "host/claude/text.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/cmdline/cmdline.hpp"
#include "lib/id/id.hpp"
#include "lib/json/record.hpp"
#include "lib/store/store.hpp"
#include "host/term/term.hpp"

namespace qm::claude {

using detail::Launch;
using detail::isDefaultProvider;
using detail::Session;
namespace st = proto::state;

// Turns a start request into a running Claude Code process on a terminal. prepare settles provider
// and model and checks the request; Start finds or makes the folder, readies the provider, carries
// the images over and fills a Session; run writes the session's files, builds environment and
// command line, starts the terminal and resets the session's run state. Preview goes through the
// same prepare and args but starts no session. Start holds core_.mu from run until the session is
// in the list, and a provider that was made ready is released again when the start fails.
const std::vector<std::string_view> HookEvents = {
    "SessionStart", "UserPromptSubmit",   "PreToolUse",       "PermissionRequest", "Notification",
    "PostToolUse",  "PostToolUseFailure", "PermissionDenied", "Stop",              "StopFailure",
    "SubagentStart", "SubagentStop",      "PreCompact",       "PostCompact",       "SessionEnd"};

const std::vector<std::string_view> PermissionModes = {"default", "manual",  "acceptEdits",      "plan",
                                                       "auto",    "dontAsk", "bypassPermissions"};

namespace {

const std::vector<std::string_view> Efforts = {"low", "medium", "high", "xhigh", "max"};

bool among(const std::vector<std::string_view>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The endpoint beside the hook endpoint that ends in name ("/statusline").
std::string beside(const std::string& hookEndpoint, std::string_view name) {
  std::string_view e = hookEndpoint;
  if (e.ends_with("/hook")) e.remove_suffix(5);
  return std::string(e) + std::string(name);
}

// The hook object of one event; keys in this order, empty ones left out but
// the time-out.
struct HookEntry {
  std::string Type, Command;
  std::vector<std::string> Args;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::vector<std::string> AllowedEnvVars;
  int64_t Timeout = 0;
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("type", &HookEntry::Type),
                      json::Field("command", &HookEntry::Command, O),
                      json::Field("args", &HookEntry::Args, O),
                      json::Field("url", &HookEntry::URL, O),
                      json::Field("headers", &HookEntry::Headers, O),
                      json::Field("allowedEnvVars", &HookEntry::AllowedEnvVars, O),
                      json::Field("timeout", &HookEntry::Timeout)};
  }
};

// The folder of the session files: made 0700 when missing, and made private
// again when something widened it. A link or a non-folder in its place fails.
Status privateFolder(const std::string& dir) {
  // EEXIST is no failure yet: the checks below decide whether what is there can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(base::PathErr("mkdir", dir, errno));
  struct stat sb{};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &sb) != 0) return Fail(base::PathErr("lstat", dir, errno));
  // A folder owned by another user fails too, with the same ENOTDIR as a non-folder.
  if (!S_ISDIR(sb.st_mode) || sb.st_uid != ::geteuid()) return Fail(base::PathErr("mkdir", dir, ENOTDIR));
  // The mask 077 picks the bits for group and others: 0755 leaves 055 and is set back to 0700,
  // while 0700 leaves 0 and needs no call.
  if ((sb.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(base::PathErr("chmod", dir, errno));
  return {};
}

}  // namespace

// An empty name passes and means that no model was chosen. A leading dash is refused because the
// name follows --model on the command line and could be read as an option; the allowed characters
// leave out blanks, quotes and control characters.
bool validModel(std::string_view m) {
  if (m.empty()) return true;
  if (m.size() > 100 || m[0] == '-') return false;
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._:/[]@").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// For display only: run hands the program its arguments as a list, with no quoting. A plain word
// such as opus stays bare, while an empty argument or one with a blank or shell sign is quoted, so
// its ends can be seen.
std::string showArg(std::string_view a) {
  static constexpr std::string_view Special = " \t\r\n\"'`&|<>()$;*?";
  if (!a.empty() && a.find_first_of(Special) == std::string_view::npos) return std::string(a);
  return base::Quote(a);
}

// The path follows from the id alone, so args can name the file before it exists, as Preview does.
std::string Launcher::settingsPath(const std::string& id) const {
  return o_.stateDir + "/" + std::string(SessionsFolder) + "/" + id + ".settings.json";
}

std::string Launcher::mcpPath(const std::string& id) const {
  return o_.stateDir + "/" + std::string(SessionsFolder) + "/" + id + ".mcp.json";
}

// An empty id, no team and an unknown role all give nullopt. A caller that must tell them apart
// looks at the id itself, as prepare does.
std::optional<Role> Launcher::role(const std::string& id) const {
  if (id.empty() || !o_.team) return std::nullopt;
  return o_.team->Role(id);
}

json::Value Launcher::statusLineSetting(const std::string& id) const {
  // The user's own status line is the base of the result, so its other keys, such as padding, are
  // kept; only type and command are replaced.
  json::Value user = userStatusLine(configDir(env_));
  std::vector<std::string> words = {"statusline", "--endpoint", beside(o_.endpoint, "/statusline"), "--session", id};
  // The user's command is passed on in Base64URL form, which keeps its blanks and quotes from
  // mixing with those of the command line built here.
  if (user.is_object()) words.insert(words.end(), {"--then", base::Base64URL(user["command"].get<std::string>())});
  json::Value out = user.is_object() ? user : json::Value::object();
  out["type"] = "command";
  out["command"] = cmdline::Line(cmdline::Shell::Posix, o_.self, words);
  return out;
}

// Writes the settings file and, for a session that may spawn, the MCP file. It has to succeed
// before the terminal starts, because the command line names these files. A failure on the second
// file leaves the first in place; Start then removes the files.
Status Launcher::writeSettings(const Session& s, const std::string& mode, bool maySpawn, bool cards,
                              const std::map<std::string, std::string>& env) const {
  const std::string& id = s.pub.ID;
  std::string dir = o_.stateDir + "/" + std::string(SessionsFolder);
  if (auto r = privateFolder(dir); !r) return r;

  // A Claude Code below HttpHooksVersion gets the command form for each event.
  bool web = version_.RunsAtLeast(HttpHooksVersion);
  json::Value hooks = json::Value::object();
  for (std::string_view ev : HookEvents) {
    HookEntry h;
    // Claude Code does not deliver SessionStart to a web hook: it would stay
    // "starting" until the first prompt.
    if (web && ev != "SessionStart") {
      h.Type = "http";
      h.URL = o_.endpoint + "?session=" + id;
      // The headers name the two variables instead of holding their values. run puts both into the
      // environment of the process, so the token itself is not written to this file.
      h.Headers = {{"Authorization", "Bearer ${QUILLMERE_HOOK_TOKEN}"}, {"Quillmere-Launch", "${QUILLMERE_LAUNCH}"}};
      h.AllowedEnvVars = {"QUILLMERE_HOOK_TOKEN", "QUILLMERE_LAUNCH"};
      h.Timeout = 5;
    } else {
      h.Type = "command";
      h.Command = o_.self;
      h.Args = {"hook", "--endpoint", o_.endpoint, "--session", id};
      h.Timeout = 5;
    }
    json::Value list = json::Value::array({json::Value::parse(json::Encode(h))});
    // The held hook replaces the one built above, web or command, so the event is not reported
    // twice. Its time-out is 615 where the others have 5.
    if (cards && ev == "PermissionRequest") {
      // Held until the card is answered: the hook command waits for the host.
      HookEntry held;
      held.Type = "command";
      held.Command = o_.self;
      held.Args = {"hook", "--endpoint", o_.endpoint, "--session", id, "--hold"};
      held.Timeout = 615;
      list = json::Value::array({json::Value::parse(json::Encode(held))});
    }
    // An event maps to a list of groups, and each group has its own hooks list; here that is one
    // group with one hook.
    hooks[std::string(ev)] = json::Value::array({json::Value{{"hooks", std::move(list)}}});
  }
  json::Value settings = json::Value::object();
  settings["hooks"] = std::move(hooks);
  json::Value perms = json::Value::object();
  // The deny rules go into each session's settings, while the allow list is added only for a role
  // that may spawn.
  perms["deny"] = json::Value::array({"Bash(quillmere remote *)", "PowerShell(quillmere remote *)"});
  if (maySpawn) perms["allow"] = json::Value::array({"mcp__quillmere__spawn", "mcp__quillmere__wait", "mcp__quillmere__result"});
  // No mode asked for and none in the user's settings: Claude Code's own
  // default lets a model approve edits, but "your setting" promises it asks.
  if (mode.empty() && !settingsNameMode(configDir(env_), s.pub.Checkout)) perms["defaultMode"] = "default";
  settings["permissions"] = std::move(perms);
  if (!env.empty()) settings["env"] = env;
  if (o_.status && o_.status->Enabled()) settings["statusLine"] = statusLineSetting(id);
  // With the replace handler, bytes that are not valid UTF-8 are substituted; the default handler
  // would throw.
  std::string text = settings.dump(2, ' ', false, json::Value::error_handler_t::replace) + "\n";
  if (auto r = store::writeAtomic(settingsPath(id), text); !r) return r;

  // This matches args, which names the MCP file only under the same MaySpawn condition.
  if (!maySpawn) return {};
  json::Value server = {{"type", "stdio"},
                        {"command", o_.self},
                        {"args", json::Value::array({"mcp", "--endpoint", beside(o_.endpoint, "/spawn"), "--session", id})}};
  json::Value mcp = {{"mcpServers", {{"quillmere", server}}}};
  return store::writeAtomic(mcpPath(id), mcp.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

// Builds the arguments for both run and Preview. A new session is given its id, a resume names
// only the conversation, and a fork resumes a conversation under a new id. Options left empty are
// omitted, so Claude Code's own settings decide them.
std::vector<std::string> Launcher::args(const Launch& l) const {
  std::vector<std::string> a;
  if (l.resumeId.empty()) a = {"--session-id", l.id};
  else if (!l.asFork) a = {"--resume", l.resumeId};
  else a = {"--resume", l.resumeId, "--fork-session", "--session-id", l.id};
  a.insert(a.end(), {"--settings", settingsPath(l.id)});
  if (!l.model.empty()) a.insert(a.end(), {"--model", l.model});
  if (!l.permissionMode.empty()) a.insert(a.end(), {"--permission-mode", l.permissionMode});
  if (!l.effort.empty()) a.insert(a.end(), {"--effort", l.effort});
  if (auto r = role(l.roleId)) {
    if (!r->Briefing.empty()) a.insert(a.end(), {"--append-system-prompt", r->Briefing});
    if (r->MaySpawn) a.insert(a.end(), {"--mcp-config", mcpPath(l.id)});
  }
  // Image paths follow the prompt, one to a line, and the whole is trimmed. An empty prompt with
  // one image therefore gives just the path, without a blank line before it.
  std::string first = l.prompt;
  for (const auto& img : l.images) first += "\n" + img;
  std::string_view t = base::TrimSpace(first);
  // The "--" ends the options, so a prompt that begins with a dash is still taken as text.
  if (!t.empty()) a.insert(a.end(), {"--", std::string(t)});
  return a;
}

// Gathers what the request, the role and the project say about provider and model and leaves the
// choice to provider::Choose. The model pointer must not be null, and it is written only on
// success.
Result<Provider> Launcher::choose(const proto::SessionStartParams& p, std::string* model) const {
  std::string projProvider, projModel;
  if (o_.projects && !p.ProjectID.empty())
    if (auto pr = o_.projects->Get(p.ProjectID)) {
      projProvider = pr->Provider;
      projModel = pr->Model;
    }
  auto r = role(p.RoleID);
  // provider::Choose works with a Provider type of its own, so the lookup copies the fields across
  // and the last line copies them back.
  auto find = [this](const std::string& id) -> Result<provider::Provider> {
    auto f = findProvider(id);
    if (!f) return Fail(f.error());
    return provider::Provider{.ID = f->ID, .Name = f->Name, .Kind = f->Kind, .Model = f->Model};
  };
  auto c = provider::Choose(find, p.Provider, p.Model, r ? r->Provider : "", r ? r->Model : "", projProvider, projModel);
  if (!c) return Fail(c.error());
  *model = c->model;
  return Provider{c->provider.ID, c->provider.Name, c->provider.Kind, c->provider.Model};
}

// Runs on the request after prepare has filled it in, so a model taken from a role or project
// meets the same rule as one that was typed. The first check that fails gives the message.
Status Launcher::check(const proto::SessionStartParams& p) const {
  if (!validModel(p.Model)) return Fail(api::Errorf(api::CodeInvalid, "that is not a model name"));
  if (!p.PermissionMode.empty() && !among(PermissionModes, p.PermissionMode))
    return Fail(api::Errorf(api::CodeInvalid, "that is not a permission mode"));
  if (!p.Effort.empty() && !among(Efforts, p.Effort))
    return Fail(api::Errorf(api::CodeInvalid, "that is not an effort level"));
  if (p.Prompt.size() > MaxPrompt) return Fail(api::Errorf(api::CodeInvalid, "the prompt is over %d KB", int(MaxPrompt / 1024)));
  // A program argument ends at its first NUL, so the rest of the prompt would be lost.
  if (p.Prompt.find('\0') != std::string::npos) return Fail(api::Errorf(api::CodeInvalid, "the prompt holds a NUL character"));
  // shorten yields the form a name may have; a name it would change is refused instead of being
  // cut without a word.
  if (!p.Name.empty() && shorten(p.Name) != p.Name)
    return Fail(api::Errorf(api::CodeInvalid, "a name is 1 to %d characters on one line", int(MaxName)));
  // Images are checked against the folder the request points to, since the worktree of a new
  // branch does not exist yet. With no project list the checkout is empty and each image is
  // refused.
  if (!p.Images.empty()) {
    auto c = o_.projects ? o_.projects->Checkout(p.Target()) : Result<std::string>(std::string());
    if (!c) return Fail(c.error());
    for (const auto& img : p.Images)
      if (!isAttachment(p.ProjectID, *c, img)) return Fail(api::Errorf(api::CodeInvalid, "attach images before starting"));
  }
  return {};
}

// Returns a changed copy and leaves the request as it was. The role must be checked first, because
// choose treats an unknown role like no role and would carry on.
Result<proto::SessionStartParams> Launcher::prepare(const proto::SessionStartParams& asked) const {
  if (!asked.RoleID.empty() && !role(asked.RoleID)) return Fail(api::Errorf(api::CodeInvalid, "there is no such role"));
  proto::SessionStartParams p = asked;
  std::string model;
  auto prov = choose(asked, &model);
  if (!prov) return Fail(prov.error());
  p.Provider = prov->ID;
  p.Model = model;
  if (auto r = check(p); !r) return Fail(r.error());
  return p;
}

// A bad request fails, but a program that is missing or too old only sets the note, so the command
// can still be shown.
Result<proto::SessionPreview> Launcher::Preview(const Ctx& ctx, const proto::SessionStartParams& asked) {
  auto p = prepare(asked);
  if (!p) return Fail(p.error());
  Launch l;
  // There is no id yet, so this text takes its place, in the file paths too; its angle brackets
  // make showArg quote them.
  l.id = "<new>";
  l.roleId = p->RoleID;
  l.model = p->Model;
  l.permissionMode = p->PermissionMode;
  l.effort = p->Effort;
  l.prompt = p->Prompt;
  l.images = p->Images;
  proto::SessionPreview out;
  auto program = Program(ctx);
  Status gate = program ? optionsSupported(version_, false, !l.effort.empty()) : Status(Fail(program.error()));
  if (!gate)
    if (const auto* c = api::AsCoded(gate.error())) out.Note = c->message;
  out.Command = "claude";
  for (const auto& a : args(l)) out.Command += " " + showArg(a);
  return out;
}

// No memory checker means there is room. The process ids are collected in a block of their own, so
// core_.mu is free again when BeforeStart runs.
Status Launcher::roomFor() const {
  if (!o_.memory) return {};
  std::vector<pid_t> running;
  {
    base::Lock l(core_.mu);
    for (const auto& s : core_.sessions)
      if (s->term && s->pub.PID != 0 && s->pub.State != st::Exited) running.push_back(pid_t(s->pub.PID));
  }
  return o_.memory->BeforeStart(running);
}

// Takes core_.mu itself and returns a copy, so the result stays usable after the lock is gone.
// Start calls it before taking its own lock.
std::optional<std::string> Launcher::checkoutOf(const std::string& id) const {
  if (id.empty()) return std::nullopt;
  base::Lock l(core_.mu);
  auto s = core_.find(id);
  if (!s) return std::nullopt;
  return (*s)->pub.Checkout;
}

// Does the slow preparation first and takes core_.mu only for the launch. The session joins the
// list after run has succeeded, so a failed start leaves no entry behind.
Result<proto::Session> Launcher::Start(const Ctx& ctx, const std::string& parent, const proto::SessionStartParams& asked) {
  auto p = prepare(asked);
  if (!p) return Fail(p.error());
  // A start by another session has a parent and skips the memory check, as does one with
  // StartAnyway.
  if (parent.empty() && !p->StartAnyway)
    if (auto r = roomFor(); !r) return Fail(r.error());
  if (!o_.projects) return Fail(api::Errorf(api::CodeUnavailable, "there is no project list"));
  auto folder = o_.projects->Checkout(p->Target());
  if (!folder) return Fail(folder.error());
  auto program = Program(ctx);
  if (!program) return Fail(program.error());
  // The provider comes before the worktree, so a refusal here leaves no new folder behind.
  auto held = readyProvider(ctx, p->Provider, p->Model, StartAgainHint);
  if (!held) return Fail(held.error());
  // From here on a failed start gives the provider back.
  struct Give {
    const Launcher* m;
    std::optional<detail::Held> h;
    // Runs on each return below until h is reset. A provider whose prepared flag is false is not
    // released.
    ~Give() {
      if (h && h->prepared && m->o_.providers) m->o_.providers->Release(h->p);
    }
  } give{this, *held};

  std::string dir = *folder;
  std::vector<std::string> worktrees;
  if (!p->Repos.empty()) {
    if (p->NewBranch.empty() || !p->Repo.empty() || !p->Checkout.empty())
      return Fail(api::Errorf(api::CodeInvalid,
                              "repos names the repositories of a new branch's worktree set, made from the project folder"));
    if (!o_.newWorktreeSet) return Fail(api::Errorf(api::CodeUnavailable, "a new branch for a session is not in this version"));
    auto set = o_.newWorktreeSet(ctx, *folder, p->Repos, p->NewBranch);
    if (!set) return Fail(set.error());
    dir = *set;
    std::vector<std::string> names = p->Repos;
    // The list follows the names, not the request: web and api under /made give /made/api, then
    // /made/web. The worktree maker above still got the order asked for.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) worktrees.push_back(base::Join({dir, n}));
  } else if (!p->NewBranch.empty()) {
    if (!o_.newWorktree) return Fail(api::Errorf(api::CodeUnavailable, "a new branch for a session is not in this version"));
    auto wt = o_.newWorktree(ctx, *folder, p->NewBranch);
    if (!wt) return Fail(wt.error());
    dir = *wt;
  }
  // A failed start never removes the worktree it made: it says where it is.
  auto kept = [&](const Error& e) {
    const auto* c = api::AsCoded(e);
    // An unchanged dir means no worktree was made. An error without a code has no detail to extend
    // and goes back as it is.
    if (dir == *folder || !c) return e;
    return base::Coded(c->code, c->message, c->detail + "\nThe worktree was kept at " + dir, c->reason);
  };

  // Images named from other folders are copied into the session's own.
  std::vector<std::string> sources = {*folder};
  if (auto home = o_.projects->Checkout({p->ProjectID, "", ""})) sources.push_back(*home);
  if (auto from = checkoutOf(parent)) sources.push_back(*from);
  auto carried = attach::Carry(sources, dir, p->Prompt, p->Images);
  if (!carried)
    return Fail(kept(api::CodedErr(api::CodeClaude, "the attached images could not be copied to the session's folder",
                                   api::Plain(carried.error()))));

  auto s = std::make_shared<Session>();
  proto::Session& pub = s->pub;
  pub.ID = newID();
  pub.ConversationID = pub.ID;
  pub.ProjectID = p->ProjectID;
  pub.Checkout = dir;
  pub.Worktrees = worktrees;
  pub.Model = p->Model;
  pub.Provider = p->Provider;
  pub.PermissionMode = p->PermissionMode;
  pub.Effort = p->Effort;
  pub.RoleID = p->RoleID;
  pub.ParentID = parent;
  pub.StartedBy = parent.empty() ? "user" : "session";
  // From here on the carried prompt and images count, not those of the request, because copying
  // can change the paths.
  s->prompt = carried->prompt;
  s->images = carried->images;
  // The first text that is not empty wins: the name asked for, the shortened prompt, then the
  // branch. named stays false when only the fallback "Claude" is left.
  for (const std::string& n : {p->Name, shorten(s->prompt), p->NewBranch})
    if (!n.empty()) {
      pub.Name = n;
      s->named = true;
      break;
    }
  if (pub.Name.empty()) pub.Name = "Claude";

  Launch l;
  l.id = pub.ID;
  l.model = pub.Model;
  l.permissionMode = pub.PermissionMode;
  l.effort = pub.Effort;
  l.prompt = s->prompt;
  l.images = s->images;
  // This is a copy; give keeps its own until run has succeeded, so a failure still releases the
  // provider.
  l.held = *give.h;

  // Held until the return, so the session is launched, listed and copied as one step. As lk is
  // declared after give, it is destroyed first, and a release after a failed run happens without
  // the lock.
  base::Lock lk(core_.mu);
  if (auto r = run(core_, s, *program, int(p->Cols), int(p->Rows), l); !r) {
    // run may have written the settings and MCP files before it failed.
    core_.removeFiles(pub.ID);
    return Fail(kept(r.error()));
  }
  give.h.reset();  // the session holds it now
  core_.sessions.push_back(s);
  core_.scheduleSave();
  core_.changed(*s);
  return core_.publicCopy(*s);
}

// Without a provider list only the default Anthropic provider is known, and any other id fails.
Result<Provider> Launcher::findProvider(const std::string& id) const {
  if (o_.providers) return o_.providers->Find(id);
  if (isDefaultProvider(id)) return Provider{"anthropic", "Anthropic", "anthropic"};
  return Fail(api::Errorf(api::CodeInvalid, "this Quillmere has no providers"));
}

// Tries the project's main checkout first and then the given one; an empty checkout matches
// nothing.
bool Launcher::isAttachment(const std::string& projectId, const std::string& checkout, const std::string& path) const {
  if (o_.projects)
    if (auto home = o_.projects->Checkout({projectId, "", ""}); home && attach::Is(*home, path)) return true;
  return !checkout.empty() && attach::Is(checkout, path);
}

// An empty id means anthropic. The prepared flag of the result says whether a release is due
// later; without a provider list it is false, and address, environment and settings stay empty.
Result<detail::Held> Launcher::readyProvider(const Ctx& ctx, const std::string& id, const std::string& model,
                                            std::string_view hint) const {
  auto p = findProvider(id.empty() ? std::string("anthropic") : id);
  if (!p) return Fail(p.error());
  if (!o_.providers) return detail::Held{*p, "", false, {}, {}};
  auto r = o_.providers->Prepare(ctx, *p, model);
  if (!r) {
    // A refusal says why and how to fix it; the user then tries again.
    if (const auto* why = provider::AsRefusal(r.error()); why && !api::AsCoded(r.error()))
      return Fail(api::CodedErr(api::CodeUnavailable, why->Why + ". " + why->Fix + ", then " + std::string(hint) + "."));
    // A coded error already has its message and passes unchanged; any other is wrapped, its text
    // becoming the detail.
    if (api::AsCoded(r.error())) return Fail(r.error());
    return Fail(api::CodedErr(api::CodeUnavailable, p->Name + " could not be made ready", api::Plain(r.error())));
  }
  return detail::Held{*p, r->address, r->prepared, r->env, r->settings};
}

// Works on the core's state, so the caller holds its lock, as Start does. The session is changed
// only once the terminal runs: a failure before that leaves its fields as they were, though files
// may have been written. The Launch comes by value because roleId is filled in here.
Status Launcher::run(detail::Core& c, const std::shared_ptr<Session>& s, const std::string& program, int cols, int rows,
                     Launch l) {
  if (auto r = optionsSupported(version_, l.asFork, !l.effort.empty()); !r) return r;
  l.roleId = s->pub.RoleID;
  auto r = role(l.roleId);
  bool maySpawn = r && r->MaySpawn;
  bool cards = requests_.offersCards();
  if (auto w = writeSettings(*s, l.permissionMode, maySpawn, cards, l.held ? l.held->settings : std::map<std::string, std::string>{}); !w)
    return w;

  // Each run gets a new id, which goes into the environment, the session and the watcher, so this
  // run can be told from an earlier one of the same session.
  std::string launchId = id::New(8);
  Env keys = o_.keys && !s->pub.ProjectID.empty() ? o_.keys(s->pub.ProjectID) : Env{};
  // A launch without a held provider counts as Anthropic.
  bool anthropic = !l.held || l.held->p.Kind == "anthropic";
  Env env = launchEnv(env_, keys, !anthropic, l.held ? Env(l.held->env) : Env{},
                      {"QUILLMERE_HOOK_TOKEN=" + token_, "QUILLMERE_LAUNCH=" + launchId});
  term::Spec spec;
  spec.Dir = s->pub.Checkout;
  spec.Argv = {program};
  auto a = args(l);
  spec.Argv.insert(spec.Argv.end(), a.begin(), a.end());
  spec.Env = env;
  spec.Cols = cols;
  spec.Rows = rows;
  spec.Title = s->pub.Name;
  spec.Owned = true;
  if (!o_.terminals) return Fail(api::Errorf(api::CodeUnavailable, "there are no terminals"));
  auto term = o_.terminals->Start(spec);
  if (!term) {
    // The log gets the error as it came; the caller gets a plain form of it as detail.
    log_.Printf("claude: start: %v", term.error());
    return Fail(api::CodedErr(api::CodeClaude, "Claude could not be started", api::Plain(term.error())));
  }
  auto t = *term;
  s->term = t;
  s->pub.TermID = t->ID();
  s->pub.PID = t->PID();
  s->pub.LaunchID = launchId;
  c.alive(*s);
  // This must come before held is overwritten, or the provider of the session's last run could no
  // longer be given back.
  c.releaseProvider(*s);
  s->held = l.held;
  s->keyed = keyedLaunch(env);
  s->pub.Mode = l.permissionMode;
  s->begun = Event();
  // The fields below still describe the last run when a session is started again, so they are
  // cleared before the state becomes Starting.
  s->pub.ExitCode.reset();
  s->pub.Tool.clear();
  s->pub.Background = 0;
  s->agents.clear();
  s->shells = 0;
  s->stopped = false;
  s->cards = cards;
  s->resume = false;
  s->cut = false;
  s->exitedAt = {};
  // The notice is moved, not copied, so it shows for this run and not again for the next.
  s->pub.Notice = s->launchNotice;
  s->launchNotice.clear();
  s->screenLost = false;
  // Requests still open under this session id are expired, so none carries over into the new run.
  requests_.closeRequests(c, s->pub.ID, proto::outcome::Expired);
  c.setState(*s, st::Starting);
  // The watcher starts last, when the session already has its terminal, launch id and state.
  watch_(s, t, launchId);
  return {};
}

}  // namespace qm::claude
