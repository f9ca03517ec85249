/*
 * Turns the stored settings JSON into a valid record and applies patches to it. Reading lays the
 * stored text over the defaults and then replaces what fails a check, while a patch is refused at
 * its first failing check; both use the same check functions. Set and Tidy read the config afresh
 * under the store's mutex, write it, and only then publish a new snapshot, which is what the
 * getters return. Unknown keys are carried over from the stored object on each save, because the
 * record itself has no place for them. The two request handlers are registered by one helper,
 * whichever way the store was made.
 */
#include "host/settings/settings.hpp"

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "host/api/text.hpp"
#include "lib/json/writer.hpp"
#include "lib/tail/tail.hpp"
#include "lib/base/sync.hpp"

namespace qm::settings {

namespace {

using api::CodeInvalid;
using api::CodeTooLarge;
using api::Errorf;

constexpr size_t MaxTodoWords = 20;
constexpr size_t MaxTodoWordBytes = 40;
constexpr size_t MaxPathBytes = 1024;

enum class Rule { General, Mac };

// Both patterns are anchored and compiled once, on first use. Mac accepts what General does and
// also Mod+Alt with letters, digits, function keys and brackets: "Mod+Alt+KeyS" passes as Mac and
// fails as General, while "Mod+Alt+Minus" fails both.
const RE2& chordRule(Rule r) {
  static const RE2 general(
      R"(^((Mod\+|Alt\+)(Shift\+)?(Key[A-Z]|Digit[0-9]|F([1-9]|1[0-2]))|Alt\+(Shift\+)?(Minus|Equal|BracketLeft|BracketRight)|Mod\+(BracketLeft|BracketRight|Comma|Backslash))$)");
  static const RE2 mac(
      R"(^((Mod\+|Alt\+|Mod\+Alt\+)(Shift\+)?(Key[A-Z]|Digit[0-9]|F([1-9]|1[0-2]))|Alt\+(Shift\+)?(Minus|Equal|BracketLeft|BracketRight)|(Mod\+|Mod\+Alt\+)Bracket(Left|Right)|Mod\+Comma|Mod\+Backslash)$)");
  return r == Rule::Mac ? mac : general;
}

const RE2& todoWord() {
  // RE2's \w is ASCII only, so a word's bytes and characters are the same number, and the byte
  // limit can be reported as a count of letters. The + refuses an empty word.
  static const RE2 re(R"(^\w+$)");
  return re;
}

bool knownAction(std::string_view name) {
  return std::find(std::begin(Actions), std::end(Actions), name) != std::end(Actions);
}

bool knownAccent(std::string_view a) {
  return std::find(std::begin(Accents), std::end(Accents), a) != std::end(Accents);
}

// An empty Error means the map passed, as in the other checks, so callers read a true result as a
// refusal.
Error checkShortcuts(const proto::ShortcutMap& m, Rule rule) {
  std::set<std::string_view> chords;
  for (const auto& [action, chord] : m) {
    if (!knownAction(action)) return Errorf(CodeInvalid, "unknown shortcut action");
    if (!RE2::FullMatch(chord, chordRule(rule)))
      return Errorf(CodeInvalid,
                    "a shortcut is Mod or Alt with a letter, digit or function key, Alt with -, =, [ or ], or Mod "
                    "with [, ] or a comma");
    if (!chords.insert(chord).second) return Errorf(CodeInvalid, "two actions have the same shortcut");
  }
  return {};
}

Error checkTerminal(const proto::TerminalSettings& t) {
  // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
  if (!(t.FontSize >= 11 && t.FontSize <= 18)) return Errorf(CodeInvalid, "the terminal font size is 11 to 18");
  if (t.Scrollback < 1000 || t.Scrollback > 100000) return Errorf(CodeInvalid, "scrollback is 1000 to 100000 lines");
  if (t.Cursor != "block" && t.Cursor != "bar" && t.Cursor != "underline")
    return Errorf(CodeInvalid, "the cursor is block, bar or underline");
  return {};
}

Error checkHistory(const proto::HistorySettings& h) {
  if (h.KeepDays < 1 || h.KeepDays > 365) return Errorf(CodeInvalid, "local history keeps 1 to 365 days");
  if (h.MaxMB < 16 || h.MaxMB > 4096) return Errorf(CodeInvalid, "local history holds 16 to 4096 MB");
  return {};
}

Error checkTodo(const std::vector<std::string>& words) {
  if (words.empty() || words.size() > MaxTodoWords) return Errorf(CodeInvalid, "TODO needs 1 to %d words", MaxTodoWords);
  std::set<std::string_view> seen;
  for (const auto& w : words) {
    if (w.size() > MaxTodoWordBytes || !RE2::FullMatch(w, todoWord()))
      return Errorf(CodeInvalid, "a TODO word is up to %d letters, digits or _", MaxTodoWordBytes);
    if (!seen.insert(w).second) return Errorf(CodeInvalid, "%s is listed twice", w);
  }
  return {};
}

Error checkDebug(const std::string& path) {
  // Empty means no path is set and is accepted; this also makes path[0] below valid.
  if (path.empty()) return {};
  if (path.size() > MaxPathBytes) return Errorf(CodeTooLarge, "a path is at most %d bytes", MaxPathBytes);
  if (api::HasControl(path) || path[0] != '/')
    return Errorf(CodeInvalid,
                  "give the whole path to js-debug's dapDebugServer.js, or to the program that starts it");
  return {};
}

// The entries of a stored map that pass the checks on their own, in byte order
// of action; a chord taken by an earlier action is dropped.
proto::ShortcutMap usable(const proto::ShortcutMap& m, Rule rule) {
  proto::ShortcutMap out;
  std::set<std::string> chords;
  for (const auto& [action, chord] : m) {
    // Checking one entry at a time keeps a bad entry from condemning the map. It also comes before
    // the chord is recorded, so a dropped entry does not take its chord from a later action.
    if (checkShortcuts({{action, chord}}, rule)) continue;
    if (!chords.insert(chord).second) continue;
    out.emplace(action, chord);
  }
  return out;
}

void valid(proto::Settings& s) {
  const proto::Settings d = Defaults();
  if (!knownAccent(s.Accent)) s.Accent = d.Accent;
  s.Shortcuts = usable(s.Shortcuts, Rule::General);
  s.MacShortcuts = usable(s.MacShortcuts, Rule::Mac);
  if (checkTerminal(s.Terminal)) s.Terminal = d.Terminal;
  if (checkHistory(s.History)) s.History = d.History;
  if (checkTodo(s.Todo)) s.Todo = d.Todo;
  if (checkDebug(s.Debug.JSDebug)) s.Debug.JSDebug.clear();
}

// The stored object under the key, or none when there is no object to read.
std::optional<json::Value> storedObject(const Saved& saved) {
  json::RawJSON raw;
  // A failed read, an absent key, unreadable JSON and a value that is no object all count as
  // nothing stored. Set has already refused unreadable JSON through Read before it gets here; a
  // stored text or number, though, is replaced by a new object.
  if (saved.Value(ConfigKey, raw) || raw.text.empty()) return std::nullopt;
  auto j = json::Parse(raw.text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Compact output; the replace handler substitutes invalid UTF-8, where the default one would
// throw.
std::string dump(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

// Writes a general JSON value with object keys in byte order, the way a map is
// written everywhere else.
void writeValue(json::Writer& w, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object: {
      std::vector<std::string_view> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.emplace_back(it.key());
      std::sort(keys.begin(), keys.end());
      w.BeginObject();
      for (auto k : keys) {
        w.Key(k);
        writeValue(w, v.at(std::string(k)));
      }
      w.EndObject();
      break;
    }
    case json::Value::value_t::array:
      w.BeginArray();
      for (const auto& e : v) writeValue(w, e);
      w.EndArray();
      break;
    case json::Value::value_t::string: w.String(v.get_ref<const std::string&>()); break;
    case json::Value::value_t::boolean: w.Bool(v.get<bool>()); break;
    case json::Value::value_t::number_integer: w.Int(v.get<int64_t>()); break;
    // Kept apart from the signed case so that large values survive: 12345678901234567890 is above
    // the int64_t maximum.
    case json::Value::value_t::number_unsigned: w.Uint(v.get<uint64_t>()); break;
    case json::Value::value_t::number_float: w.Double(v.get<double>()); break;
    default: w.Null(); break;
  }
}

// The stored map of one shortcut key with the new map laid over it: bindings of
// actions this version does not know survive unless their chord is now taken.
json::RawJSON withUnknownActions(const proto::ShortcutMap& fresh, const std::optional<json::Value>& stored,
                                 std::string_view key) {
  // Starts from the new map, so a known action missing from it is not brought back from the stored
  // one.
  proto::ShortcutMap out = fresh;
  if (stored) {
    auto it = stored->find(std::string(key));
    if (it != stored->end()) {
      proto::ShortcutMap old;
      json::ReadState st;
      json::Read(*it, old, st);
      // One entry of the wrong type makes the whole old map unusable here, its well-formed entries
      // included.
      if (!st.err) {
        // Holds the new map's chords only; old unknown bindings are not compared with one another.
        std::set<std::string> taken;
        for (const auto& [a, c] : fresh) taken.insert(c);
        for (const auto& [a, c] : old)
          if (!knownAction(a) && !taken.count(c)) out.emplace(a, c);
      }
    }
  }
  return {json::Encode(out)};
}

// The object to store: the new settings' ten keys, every other stored key as it
// was, and unknown shortcut actions kept.
json::RawJSON withUnknown(const Saved& saved, const proto::Settings& s) {
  auto stored = storedObject(saved);
  std::map<std::string, json::RawJSON> obj;
  // Stored keys go in first so that the fields below overwrite those they know and leave the rest.
  // Each field in JsonFields is written, so a field added there is stored without a change here.
  if (stored)
    for (auto it = stored->begin(); it != stored->end(); ++it) obj[it.key()] = json::RawJSON{dump(it.value())};
  std::apply([&](const auto&... f) { ((obj[std::string(f.key)] = json::RawJSON{json::Encode(s.*(f.ptr))}), ...); },
             proto::Settings::JsonFields());
  // Replaces the plain maps the fold has just written, so these two lines must stay after it.
  obj["shortcuts"] = withUnknownActions(s.Shortcuts, stored, "shortcuts");
  obj["macShortcuts"] = withUnknownActions(s.MacShortcuts, stored, "macShortcuts");
  return {json::Encode(obj)};
}

// Settings that an older version kept and this one no longer has: the path of
// objects leading to the key, then the key.
const std::vector<std::vector<std::string>>& retiredPaths() {
  static const std::vector<std::vector<std::string>> paths{{"terminal", "screenReader"}};
  return paths;
}

}  // namespace

// The groups are filled by position, so their values follow the field order of the records: for
// the terminal it is font size, scrollback, cursor and blink.
proto::Settings Defaults() {
  proto::Settings s;
  s.Accent = std::string(Accents[0]);
  s.Terminal = {12.5, 10000, "block", true};
  s.Editor = {true, false, true};
  s.UpdateCheck = true;
  s.History = {30, 256};
  s.Todo = {"TODO", "FIXME", "HACK", "XXX"};
  s.MemoryAsk = true;
  return s;
}

Result<proto::Settings> Read(const Saved& saved) {
  proto::Settings s = Defaults();
  json::RawJSON raw;
  if (Error e = saved.Value(ConfigKey, raw)) return Fail(e);
  // With the key absent raw stays empty and the defaults stand. Text that is not JSON is a
  // failure, not a reason for defaults.
  if (!raw.text.empty()) {
    auto j = json::Parse(raw.text);
    if (!j) return Fail(j.error());
    // Wrong types are type mismatches only: those fields keep their defaults.
    json::ReadState st;
    // s already holds the defaults, so absent or mistyped fields keep them. The result in st is
    // left unread on purpose of that rule, and valid then deals with values of the right type but
    // out of range.
    json::Read(*j, s, st);
  }
  valid(s);
  return s;
}

Store::Store(Config& config) : config_(config) {
  base::Lock l(mu_);
  // A failed read is published as well, so the getters report that failure.
  publish(Read(config_));
}

void Store::publish(Result<proto::Settings> s) {
  // The encoding is done before snapMu_ is taken, so readers wait only for the swap.
  Result<api::Encoded<proto::Settings>> e = s ? Result<api::Encoded<proto::Settings>>(api::Encoded(*s))
                                              : Result<api::Encoded<proto::Settings>>(Fail(s.error()));
  auto snap = std::make_shared<const Snap>(Snap{std::move(s), std::move(e)});
  base::Lock l(snapMu_);
  // After the swap snap holds the old snapshot. It is declared before l and so released after the
  // unlock, which keeps freeing the old record outside the lock.
  snap_.swap(snap);
}

// The copied pointer keeps its record alive even if a save publishes another one meanwhile.
Store::Snapshot Store::snapshot() const {
  base::Lock l(snapMu_);
  return snap_;
}

Result<proto::Settings> Store::Get() const { return snapshot()->settings; }

Result<api::Encoded<proto::Settings>> Store::GetEncoded() const { return snapshot()->encoded; }

Result<proto::Settings> Store::Set(const proto::SettingsPatch& p) {
  base::Lock l(mu_);
  // The patch is laid over what the config holds now, not over the snapshot. If that cannot be
  // read the patch is refused, so a damaged file is not overwritten with defaults.
  auto cur = Read(config_);
  if (!cur) return Fail(cur.error());
  proto::Settings s = std::move(*cur);
  // From here each group present in the patch is checked and then replaces the whole group in the
  // local s. Nothing outside s changes before SetValue, so returning early leaves both the file
  // and the snapshot alone.
  if (p.Accent) {
    if (!knownAccent(*p.Accent)) return Fail(Errorf(CodeInvalid, "that accent colour is not available"));
    s.Accent = *p.Accent;
  }
  if (p.Shortcuts) {
    if (Error e = checkShortcuts(*p.Shortcuts, Rule::General)) return Fail(e);
    s.Shortcuts = *p.Shortcuts;
  }
  if (p.MacShortcuts) {
    if (Error e = checkShortcuts(*p.MacShortcuts, Rule::Mac)) return Fail(e);
    s.MacShortcuts = *p.MacShortcuts;
  }
  if (p.Terminal) {
    if (Error e = checkTerminal(*p.Terminal)) return Fail(e);
    s.Terminal = *p.Terminal;
  }
  if (p.Editor) s.Editor = *p.Editor;
  if (p.UpdateCheck) s.UpdateCheck = *p.UpdateCheck;
  if (p.MemoryAsk) s.MemoryAsk = *p.MemoryAsk;
  if (p.History) {
    if (Error e = checkHistory(*p.History)) return Fail(e);
    s.History = *p.History;
  }
  if (p.Todo) {
    if (Error e = checkTodo(*p.Todo)) return Fail(e);
    s.Todo = *p.Todo;
  }
  if (p.Debug) {
    // Trimmed before the check: a pasted path with spaces around it passes, and one of spaces only
    // clears the setting.
    std::string path(base::TrimSpace(p.Debug->JSDebug));
    if (Error e = checkDebug(path)) return Fail(e);
    s.Debug.JSDebug = std::move(path);
  }
  // The write comes before publish, so after a failed write the getters still return the old
  // settings.
  if (auto st = config_.SetValue(ConfigKey, withUnknown(config_, s)); !st) return Fail(st.error());
  publish(s);
  return s;
}

proto::Settings Store::Current() const {
  auto got = Get();
  return got ? std::move(*got) : Defaults();
}

Status Store::Tidy() {
  base::Lock l(mu_);
  auto stored = storedObject(config_);
  if (!stored) return {};
  bool removed = false;
  for (const auto& path : retiredPaths()) {
    // Walks from the root to the object that should hold the last key. For {"terminal",
    // "screenReader"} the loop takes one step, into "terminal", and erase removes "screenReader"
    // there. The is_object test matters, as erasing by key from another JSON type throws.
    json::Value* at = &*stored;
    bool reached = true;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      auto it = at->find(path[i]);
      if (it == at->end() || !it->is_object()) {
        reached = false;
        break;
      }
      at = &*it;
    }
    if (reached && at->erase(path.back()) > 0) removed = true;
  }
  if (!removed) return {};
  json::Writer w(false);
  // Writes the parsed object itself rather than a settings record, so values that Read would
  // replace are stored as they were found.
  writeValue(w, *stored);
  auto st = config_.SetValue(ConfigKey, json::RawJSON{w.Take()});
  if (st) publish(Read(config_));
  return st;
}

namespace {

void registerStore(api::Server& srv, const std::shared_ptr<Store>& st) {
  srv.Handle<"settings.get">(
      [st](const Ctx&, api::Conn&, const proto::Empty&) -> Result<api::Encoded<proto::Settings>> {
        return st->GetEncoded();
      });
  // Saves and their events in one order: with two saves side by side the older
  // record's event could otherwise come last and leave other windows behind.
  auto order = std::make_shared<base::Mutex>();
  srv.Handle<"settings.set">(
      [st, &srv, order](const Ctx&, api::Conn&, const proto::SettingsPatch& p) -> Result<proto::Settings> {
        // Set lets go of the store's own mutex when it returns, before the broadcast; this outer
        // lock is what joins the two.
        base::Lock l(*order);
        auto s = st->Set(p);
        if (s) srv.Broadcast<"settings.changed">(*s);
        return s;
      });
}

}  // namespace

std::shared_ptr<Store> Register(api::Server& srv, Config& config) {
  auto st = std::make_shared<Store>(config);
  (void)st->Tidy();
  registerStore(srv, st);
  return st;
}

// The store keeps a reference to *config_, so config_ must be declared ahead of store_: it is then
// built first and destroyed last.
Service::Service(std::unique_ptr<Config> c) : config_(std::move(c)), store_(std::make_shared<Store>(*config_)) {
  (void)store_->Tidy();
}

std::unique_ptr<Service> Service::New(Deps d) { return std::unique_ptr<Service>(new Service(std::move(d.config))); }

void Service::Register(api::Server& srv) { registerStore(srv, store_); }

}  // namespace qm::settings
