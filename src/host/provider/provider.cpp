/*
 * Normalises and checks provider records, and turns a checked one into addresses, a client view
 * and environment variables. A record enters through checked, which trims its own copy, applies
 * the rules common to both kinds and then those of the one kind, and returns the first failure.
 * Later functions lean on that result: ModelsAddress appends its path to an address without a
 * trailing slash, and ClaudeEnv lets the provider's variables replace its fixed ones because
 * checkEnv has already turned away the reserved names. Choose stands before this, picking the
 * record and the model that are then handed to ClaudeEnv or SettingsEnv.
 */
#include "host/provider/provider.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include <boost/url/parse.hpp>
#include <utf8proc.h>

#include "host/api/errors.hpp"
#include "host/api/text.hpp"
#include "host/keys/keys.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/cli/flags.hpp"
#include "proto/env.hpp"

namespace qm::provider {

namespace {

using api::CodeInvalid;
using api::Errorf;

// The order is visible to users, since joined lists the names this way in the refusal.
inline constexpr std::array<std::string_view, 3> KVCacheTypes{"f16", "q8_0", "q4_0"};
// Names accepted although they lack the two prefixes that checkEnv otherwise asks for.
inline constexpr std::array<std::string_view, 3> ExtraEnv{"MAX_THINKING_TOKENS", "API_TIMEOUT_MS", "DISABLE_TELEMETRY"};
// In bytes. The refusal prints it divided by 1024, so a value that is not a multiple of 1024 would
// be shown rounded down.
inline constexpr size_t MaxValueBytes = 4096;
inline constexpr size_t VisibleBytes = 80;

template <size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Exact, case-sensitive comparison; the lists are short enough for a linear search.
template <size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Matches by ending, so ANTHROPIC_API_KEY is caught without being listed, while
// MAX_THINKING_TOKENS passes because it ends in "_TOKENS". The custom headers variable has none of
// the endings and is therefore named in full.
bool carriesCredentials(std::string_view name) {
  return name == "ANTHROPIC_CUSTOM_HEADERS" || name.ends_with("_TOKEN") || name.ends_with("_KEY") ||
         name.ends_with("_SECRET");
}

// Scheme, "://" and host (with port) of an address; the whole text when it does
// not parse.
std::string origin(const std::string& address) {
  // This parser also accepts relative references, hence the separate tests for a scheme and an
  // authority.
  auto u = boost::urls::parse_uri_reference(address);
  if (!u || !u->has_scheme() || !u->has_authority()) return address;
  return base::LowerASCII(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
}

Status checkService(const Provider& p) {
  if (!webURL(p.BaseURL)) return Fail(Errorf(CodeInvalid, "the address must start with http:// or https://"));
  if (p.BaseURL.ends_with("/v1")) return Fail(Errorf(CodeInvalid, "leave /v1 off the address: Claude Code adds it"));
  return {};
}

// Zero and empty mean "not given" and are filled in before the limits are tested, so they never
// fail a range; a negative number is not replaced and does. BaseURL is left unchecked because
// Address ignores it for this kind.
Status checkLocal(Provider& p) {
  if (p.ContextLength == 0) p.ContextLength = DefaultContextLength;
  if (p.KVCacheType.empty()) p.KVCacheType = DefaultKVCacheType;
  if (p.Parallel == 0) p.Parallel = DefaultParallel;
  // Trimmed before the test for empty, so a field of blanks also gets the default.
  p.IdleTimeout = std::string(base::TrimSpace(p.IdleTimeout));
  if (p.IdleTimeout.empty()) p.IdleTimeout = DefaultIdleTimeout;
  if (p.Port == 0) p.Port = DefaultPort;

  // The lower limit is spelled out in the message and has to be changed together with
  // MinContextLength.
  if (p.ContextLength < MinContextLength || p.ContextLength > MaxContextLength)
    return Fail(Errorf(CodeInvalid, "the context length is 2048 to %d tokens", MaxContextLength));
  if (!among(KVCacheTypes, p.KVCacheType))
    return Fail(Errorf(CodeInvalid, "the KV cache type is one of %s", joined(KVCacheTypes)));
  if (p.Parallel < 1 || p.Parallel > 8) return Fail(Errorf(CodeInvalid, "parallel requests are 1 to 8"));
  // A negative duration can parse, so the sign is tested separately. "0s" and exactly "24h" pass,
  // "25h" does not.
  auto idle = cli::ParseDuration(p.IdleTimeout);
  if (!idle || idle->count() < 0 || *idle > std::chrono::hours(24))
    return Fail(Errorf(CodeInvalid, "the idle timeout is a time such as 10m, at most 24h"));
  // 11434 lies inside the permitted range, so it needs a test of its own.
  if (p.Port == OllamaAppPort)
    return Fail(Errorf(CodeInvalid, "port %d is the Ollama app's own; choose another", OllamaAppPort));
  if (p.Port < 1024 || p.Port > 65535) return Fail(Errorf(CodeInvalid, "the port is 1024 to 65535"));
  return {};
}

}  // namespace

// Empty for the built-in record, which sets no BaseURL.
std::string Provider::Address() const {
  if (Kind == proto::KindOllama) return "http://127.0.0.1:" + std::to_string(Port);
  return BaseURL;
}

std::string Provider::ModelsAddress() const {
  if (!ModelsURL.empty()) return ModelsURL;
  return Address() + (Kind == proto::KindOllama ? "/api/tags" : "/v1/models");
}

// Copied field by field, so a field added to the record stays hidden from clients until it is
// added here; the token must remain out.
proto::Provider Provider::View() const {
  proto::Provider v;
  v.ID = ID;
  v.Name = Name;
  v.Kind = Kind;
  v.BaseURL = Address();
  v.Model = Model;
  v.ModelsURL = ModelsURL;
  v.Env = Env;
  v.HasToken = !Token.empty();
  v.ContextLength = ContextLength;
  v.KVCacheType = KVCacheType;
  v.Parallel = Parallel;
  v.IdleTimeout = IdleTimeout;
  v.Port = Port;
  return v;
}

// Case-sensitive, and about the id alone, whereas Provider::IsDefault goes by the kind.
bool IsDefaultID(std::string_view id) { return id.empty() || id == BuiltinID; }

// The kind is what makes ClaudeEnv and SettingsEnv return nothing for it. This record would not
// pass checked.
Provider Builtin() {
  Provider p;
  p.ID = BuiltinID;
  p.Name = BuiltinName;
  p.Kind = proto::KindAnthropic;
  return p;
}

// The local preset uses the same constants as checkLocal, so the values offered equal those a
// blank field would get. Both lack a model, and the service an address, so neither passes checked
// as it stands.
std::vector<proto::ProviderPreset> Presets() {
  proto::Provider local;
  local.Name = "Local (Ollama)";
  local.Kind = proto::KindOllama;
  local.ContextLength = DefaultContextLength;
  local.KVCacheType = DefaultKVCacheType;
  local.Parallel = DefaultParallel;
  local.IdleTimeout = DefaultIdleTimeout;
  local.Port = DefaultPort;
  proto::Provider service;
  service.Name = "Anthropic-compatible service";
  service.Kind = proto::KindCustom;
  return {{"ollama", "Local (Ollama)", local}, {"service", "Anthropic-compatible service", service}};
}

Error Refuse(std::string why, std::string fix) {
  auto n = std::make_shared<Refusal>();
  n->Why = std::move(why);
  n->Fix = std::move(fix);
  return Error(n);
}

// Also finds a Refusal wrapped in further context with %w. The pointer owns nothing, so the error
// has to outlive its use.
const Refusal* AsRefusal(const Error& e) { return base::As<Refusal>(e); }

// One static object, initialised once even with several threads, gives all callers the same
// identity to compare with.
const Error& ErrTokenRefused() {
  static const Error e = base::New("the token was refused");
  return e;
}

// Counts bytes, so "é" uses two of the 40. Untrimmed blanks are the caller's business; checked
// trims first, which turns a blank name into an empty one.
bool ValidName(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.size() <= MaxNameBytes && !api::Hidden(trimmed);
}

bool ValidModel(std::string_view name) {
  if (name.size() > MaxModelBytes || name.starts_with("-")) return false;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  size_t i = 0;
  // Advances one code point at a time. With an empty name the loop does not run and the result is
  // true, which is why checked tests for an empty model itself.
  while (i < name.size()) {
    utf8proc_int32_t r = 0;
    auto n = utf8proc_iterate(p + i, utf8proc_ssize_t(name.size() - i), &r);
    // A malformed sequence gives a negative count; stopping here also keeps the index from moving
    // backwards.
    if (n <= 0) return false;  // reads as U+FFFD, which is neither
    i += size_t(n);
    // The ASCII test must come before the narrowing: U+202F, a space, would otherwise shrink to
    // 0x2F and pass as "/". A NUL is not in the list and falls through to the category test, which
    // refuses it.
    if (r < 0x80 && std::string_view("-._:/[]@").find(char(r)) != std::string_view::npos) continue;
    auto cat = utf8proc_category(r);
    bool letter = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
                  cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO;
    // Letters and decimal digits of any script pass. Combining marks do not, so "e" followed by
    // U+0301 is refused while the single character "é" is accepted.
    if (!letter && cat != UTF8PROC_CATEGORY_ND) return false;
  }
  return true;
}

// Cut first, quoted second: the limit counts the original bytes, and an escape is never split. The
// result can therefore exceed 80 bytes.
std::string visible(std::string_view name) { return base::Quote(api::Clip(name, VisibleBytes)); }

bool webURL(std::string_view text) {
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return false;
  auto scheme = base::LowerASCII(u->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (!u->has_authority() || u->encoded_host().empty() || u->has_userinfo()) return false;
  return true;
}

Status checkEnv(const std::vector<EnvPair>& env) {
  // Tested before the loop, so an oversized list costs no further work.
  if (env.size() > MaxEnvPairs) return Fail(Errorf(CodeInvalid, "a provider sets at most %d variables", MaxEnvPairs));
  // Views into env's own strings, valid because env does not change during the call.
  std::set<std::string_view> seen;
  for (const auto& e : env) {
    const std::string& n = e.Name;
    // Comes first because a name that fails it is arbitrary text and must be shown through
    // visible; the later messages insert the name unquoted.
    if (!keys::ValidName(n) && !among(ExtraEnv, n))
      return Fail(Errorf(CodeInvalid, "%s cannot be set: a variable starts with ANTHROPIC_ or CLAUDE_CODE_, or is one of %s",
                         visible(n), joined(ExtraEnv)));
    // Ahead of the reserved names, so a name that matches both is told about the Token field.
    if (carriesCredentials(n)) return Fail(Errorf(CodeInvalid, "put the token in the Token field, not in %s", n));
    if (among(proto::ReservedEnv, n))
      return Fail(Errorf(CodeInvalid, "%s cannot be set: the address and Token fields say where requests go and how they sign in", n));
    if (!seen.insert(n).second) return Fail(Errorf(CodeInvalid, "%s is set twice", n));
    if (e.Value.empty() || e.Value.size() > MaxValueBytes || api::HasControl(e.Value))
      return Fail(Errorf(CodeInvalid, "%s needs a value of one line, at most %d KB", n, MaxValueBytes / 1024));
  }
  return {};
}

// Works on its own copy: the caller's record stays as it was, and the trimmed, completed one
// exists just in the result.
Result<Provider> checked(Provider p) {
  p.Name = std::string(base::TrimSpace(p.Name));
  p.Model = std::string(base::TrimSpace(p.Model));
  p.ModelsURL = std::string(base::TrimSpace(p.ModelsURL));
  std::string_view base = base::TrimSpace(p.BaseURL);
  while (base.ends_with("/")) base.remove_suffix(1);
  p.BaseURL = std::string(base);

  if (!ValidName(p.Name))
    return Fail(Errorf(CodeInvalid, "a name is 1 to %d visible characters on one line", MaxNameBytes));
  // Kept apart from the next test because ValidModel accepts the empty name.
  if (p.Model.empty()) return Fail(Errorf(CodeInvalid, "name the model the server runs"));
  if (!ValidModel(p.Model)) return Fail(Errorf(CodeInvalid, "that is not a model name"));
  if (p.Token.size() > MaxTokenBytes || api::HasControl(p.Token))
    return Fail(Errorf(CodeInvalid, "a token is one line of at most %d KB", MaxTokenBytes / 1024));
  if (!p.ModelsURL.empty() && !webURL(p.ModelsURL))
    return Fail(Errorf(CodeInvalid, "the models address must start with http:// or https://"));
  if (auto st = checkEnv(p.Env); !st) return Fail(st.error());
  // The kind is examined last, so a record with several mistakes hears about the shared fields
  // first. The built-in kind ends in the refusal below and cannot be saved.
  if (p.Kind == proto::KindCustom) {
    if (auto st = checkService(p); !st) return Fail(st.error());
  } else if (p.Kind == proto::KindOllama) {
    if (auto st = checkLocal(p); !st) return Fail(st.error());
  } else {
    return Fail(Errorf(CodeInvalid, "a provider is an Anthropic-compatible service or a local Ollama"));
  }
  return p;
}

// Token, name, model and paths may differ without making it another server; for a local one, so
// may the tuning values, but not the port, which is part of the address.
bool sameServer(const Provider& a, const Provider& b) {
  return a.Kind == b.Kind && origin(a.Address()) == origin(b.Address()) &&
         origin(a.ModelsAddress()) == origin(b.ModelsAddress()) && a.Env == b.Env;
}

std::vector<std::string> ClaudeEnv(std::string_view address, std::string_view model, const Provider& p) {
  std::vector<std::string> out;
  if (p.IsDefault()) return out;
  // The last value for a name wins and moves to the end. The "=" belongs to the prefix so that
  // setting ANTHROPIC_MODEL leaves a longer name beginning the same way alone.
  auto add = [&out](std::string_view name, std::string_view value) {
    std::string prefix = std::string(name) + "=";
    std::erase_if(out, [&](const std::string& e) { return e.starts_with(prefix); });
    out.push_back(prefix + std::string(value));
  };
  add("ANTHROPIC_BASE_URL", address);
  add("ANTHROPIC_AUTH_TOKEN", p.Token.empty() ? NoToken : std::string_view(p.Token));
  // Six variables receive one model, so no choice among them names a model other than the one
  // given.
  for (auto n : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                 "ANTHROPIC_DEFAULT_HAIKU_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL", "ANTHROPIC_CUSTOM_MODEL_OPTION"})
    add(n, model);
  add("CLAUDE_CODE_ATTRIBUTION_HEADER", "0");
  add("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  add("CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS", "1");
  add("MAX_THINKING_TOKENS", "0");
  add("API_TIMEOUT_MS", "1800000");
  add("CLAUDE_CODE_MAX_OUTPUT_TOKENS", "16000");
  if (p.Kind == proto::KindOllama) add("CLAUDE_CODE_MAX_CONTEXT_TOKENS", std::to_string(p.ContextLength));
  // Must stay last: this is how a provider's own API_TIMEOUT_MS replaces the 1800000 above.
  for (const auto& e : p.Env) add(e.Name, e.Value);
  return out;
}

std::optional<std::map<std::string, std::string>> SettingsEnv(std::string_view address, std::string_view model,
                                                              const Provider& p) {
  if (p.IsDefault()) return std::nullopt;
  std::map<std::string, std::string> out;
  // Blanks go in first and are then overwritten where ClaudeEnv has a value; the other order would
  // erase such values.
  for (auto n : proto::ClearedEnv) out[std::string(n)] = "";
  for (const auto& e : ClaudeEnv(address, model, p)) {
    // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c". add puts one in
    // each entry.
    auto eq = e.find('=');
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

Result<Choice> Choose(const Finder& find, const std::string& askedProvider, const std::string& askedModel,
                      const std::string& roleProvider, const std::string& roleModel,
                      const std::string& projectProvider, const std::string& projectModel) {
  std::string id = !askedProvider.empty()   ? askedProvider
                   : !roleProvider.empty()  ? roleProvider
                   : !projectProvider.empty() ? projectProvider
                                              : std::string(BuiltinID);
  // A chosen provider that cannot be found is an error; there is no falling back to Anthropic.
  auto found = find(id);
  if (!found) return Fail(found.error());
  Choice c{std::move(*found), {}};
  // A role's or project's model counts just with Anthropic. With role model "r" and a project
  // provider whose own model is "c", the session runs "c". For Anthropic the result may stay
  // empty.
  if (!askedModel.empty()) c.model = askedModel;
  else if (c.provider.IsDefault()) c.model = !roleModel.empty() ? roleModel : projectModel;
  else c.model = c.provider.Model;
  return c;
}

}  // namespace qm::provider
