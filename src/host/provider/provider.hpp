// Model providers: the record the host keeps for each (with its token, so it never
// leaves the host) and the client's view of it, the built-in Anthropic record and
// the presets, the rules a provider must pass before it is saved, the test that
// decides whether an edit still points at the same server, the choice of provider
// and model for a session, and the environment that points Claude Code at a
// provider other than Anthropic.
//
// Plain functions over values: no state, any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/json/record.hpp"
#include "proto/provider_records.hpp"

namespace qm::provider {

using proto::EnvPair;
using proto::ProviderKind;

inline constexpr std::string_view BuiltinID = "anthropic";
inline constexpr std::string_view BuiltinName = "Anthropic";

inline constexpr size_t MaxNameBytes = 40;
inline constexpr size_t MaxTokenBytes = 4096;
inline constexpr size_t MaxEnvPairs = 50;
inline constexpr size_t MaxModelBytes = 100;

// Defaults and limits of a local Ollama server.
inline constexpr int64_t DefaultContextLength = 65536;
inline constexpr int64_t MinContextLength = 2048;
inline constexpr int64_t MaxContextLength = 1048576;
inline constexpr std::string_view DefaultKVCacheType = "q8_0";
inline constexpr int64_t DefaultParallel = 1;
inline constexpr std::string_view DefaultIdleTimeout = "10m";
inline constexpr int64_t DefaultPort = 11435;
inline constexpr int64_t OllamaAppPort = 11434;

// Sent as the bearer token to a provider that has none, so the variable is never
// empty (Claude Code would otherwise look for an account of its own).
inline constexpr std::string_view NoToken = "none";

// One provider as "providers.json" keeps it.
struct Provider {
  std::string ID{};  // 16 lowercase hex digits; "anthropic" only for the built-in record
  std::string Name{};
  ProviderKind Kind{};
  std::string BaseURL{};    // "custom": without "/v1" and without a trailing "/"
  std::string Token{};      // may be empty
  std::string Model{};      // the model it runs by default
  std::string ModelsURL{};  // empty: the default path under the address
  std::vector<EnvPair> Env{};
  int64_t ContextLength = 0;  // "ollama" only, as are the four below
  std::string KVCacheType{};
  int64_t Parallel = 0;
  std::string IdleTimeout{};
  int64_t Port = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Provider::ID),
                      json::Field("name", &Provider::Name),
                      json::Field("kind", &Provider::Kind),
                      json::Field("baseUrl", &Provider::BaseURL, json::OmitEmpty),
                      json::Field("token", &Provider::Token, json::OmitEmpty),
                      json::Field("model", &Provider::Model, json::OmitEmpty),
                      json::Field("modelsUrl", &Provider::ModelsURL, json::OmitEmpty),
                      json::Field("env", &Provider::Env, json::OmitEmpty),
                      json::Field("contextLength", &Provider::ContextLength, json::OmitEmpty),
                      json::Field("kvCacheType", &Provider::KVCacheType, json::OmitEmpty),
                      json::Field("parallel", &Provider::Parallel, json::OmitEmpty),
                      json::Field("idleTimeout", &Provider::IdleTimeout, json::OmitEmpty),
                      json::Field("port", &Provider::Port, json::OmitEmpty)};
  }
  bool operator==(const Provider&) const = default;

  // The base address requests go to: the loopback port for "ollama", else BaseURL.
  std::string Address() const;
  // The model list's address: ModelsURL, else Address and the kind's default path.
  std::string ModelsAddress() const;
  // The client's view: every field but the token, HasToken in its place, BaseURL
  // as Address.
  proto::Provider View() const;
  bool IsDefault() const { return Kind == proto::KindAnthropic; }
};

// True for the empty id and "anthropic".
bool IsDefaultID(std::string_view id);

// The built-in record: id "anthropic", name "Anthropic", kind "anthropic". Never stored.
Provider Builtin();

// The two starting points offered for a new provider: "ollama", then "service".
std::vector<proto::ProviderPreset> Presets();

// A failure to make a provider ready that the user can fix: two sentences, each
// with a capital letter and no final stop. Reads "Why. Fix".
struct Refusal : base::ErrorNode {
  std::string Why, Fix;
  std::string Text() const override { return Why + ". " + Fix; }
};
Error Refuse(std::string why, std::string fix);
const Refusal* AsRefusal(const Error& e);

// The one error the probe gives for an answer of 401 or 403; recognised by identity.
const Error& ErrTokenRefused();

// The one-line name rule of providers (and agent roles): after trimming, 1 to 40
// bytes of UTF-8 with no invisible character.
bool ValidName(std::string_view trimmed);

// Every rule of a provider about to be saved, the first broken one as an
// "invalid" error; on success the record trimmed, with the local-server defaults
// filled in. The caller trims the token.
Result<Provider> checked(Provider p);
// The rules of a provider's own variables.
Status checkEnv(const std::vector<EnvPair>& env);
// An unchecked name for a refusal: cut to at most 80 bytes on a character
// boundary, then quoted.
std::string visible(std::string_view name);
// An absolute http or https address with a host, no user information, no query
// and no fragment.
bool webURL(std::string_view text);
// Whether an edited provider still points at the same server (kind, the scheme and
// host of its address and of its model list, the same variables in order).
bool sameServer(const Provider& a, const Provider& b);

// The model-name rule: at most 100 bytes, not starting with "-", letters, digits
// and "-._:/[]@"; the empty name is valid.
bool ValidModel(std::string_view name);

// "NAME=value" entries that point Claude Code at the provider; none for Anthropic.
std::vector<std::string> ClaudeEnv(std::string_view address, std::string_view model, const Provider& p);
// The same for the "env" object of a session's settings file, the seven cleared
// names set empty first; none for Anthropic.
std::optional<std::map<std::string, std::string>> SettingsEnv(std::string_view address, std::string_view model,
                                                              const Provider& p);

using Finder = std::function<Result<Provider>(const std::string& id)>;
struct Choice {
  Provider provider;
  std::string model{};
};
// The provider and model a session runs on: the first of the asked, the role's and
// the project's provider (else Anthropic), found with find; the asked model, else
// for Anthropic the role's or the project's, else the provider's own.
Result<Choice> Choose(const Finder& find, const std::string& askedProvider, const std::string& askedModel,
                      const std::string& roleProvider, const std::string& roleModel,
                      const std::string& projectProvider, const std::string& projectModel);

}  // namespace qm::provider
