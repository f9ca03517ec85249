// The wire records of the model providers: a provider as clients see it (never
// its token), the presets for new ones, the list, the parameters of the provider
// methods, a model list and a provider's runtime status. The list and the status
// are data for owners only: their events never reach a watch-only connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::proto {

// "anthropic", "custom" or "ollama".
using ProviderKind = std::string;
inline constexpr std::string_view KindAnthropic = "anthropic";
inline constexpr std::string_view KindCustom = "custom";
inline constexpr std::string_view KindOllama = "ollama";

// One extra environment variable for Claude Code.
struct EnvPair {
  std::string Name{};
  std::string Value{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &EnvPair::Name), json::Field("value", &EnvPair::Value)};
  }
  bool operator==(const EnvPair&) const = default;
};

// A provider as a client sees it: whether it has a token, never the token.
struct Provider {
  std::string ID{};
  std::string Name{};
  ProviderKind Kind{};
  std::string BaseURL{};
  std::string Model{};
  std::string ModelsURL{};
  std::vector<EnvPair> Env{};
  bool HasToken = false;
  int64_t ContextLength = 0;
  std::string KVCacheType{};
  int64_t Parallel = 0;
  std::string IdleTimeout{};
  int64_t Port = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Provider::ID),
                      json::Field("name", &Provider::Name),
                      json::Field("kind", &Provider::Kind),
                      json::Field("baseUrl", &Provider::BaseURL, json::OmitEmpty),
                      json::Field("model", &Provider::Model, json::OmitEmpty),
                      json::Field("modelsUrl", &Provider::ModelsURL, json::OmitEmpty),
                      json::Field("env", &Provider::Env, json::OmitEmpty),
                      json::Field("hasToken", &Provider::HasToken, json::OmitEmpty),
                      json::Field("contextLength", &Provider::ContextLength, json::OmitEmpty),
                      json::Field("kvCacheType", &Provider::KVCacheType, json::OmitEmpty),
                      json::Field("parallel", &Provider::Parallel, json::OmitEmpty),
                      json::Field("idleTimeout", &Provider::IdleTimeout, json::OmitEmpty),
                      json::Field("port", &Provider::Port, json::OmitEmpty)};
  }
  bool operator==(const Provider&) const = default;
};

// A starting point for the form of a new provider.
struct ProviderPreset {
  std::string ID{};
  std::string Name{};
  proto::Provider Provider{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &ProviderPreset::ID), json::Field("name", &ProviderPreset::Name),
                      json::Field("provider", &ProviderPreset::Provider)};
  }
  bool operator==(const ProviderPreset&) const = default;
};

// The built-in Anthropic record first, then the stored ones in order; the presets.
struct ProviderList {
  std::vector<proto::Provider> Providers{};
  std::vector<ProviderPreset> Presets{};
  bool OwnersOnly() const { return true; }
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("providers", &ProviderList::Providers),
                      json::Field("presets", &ProviderList::Presets)};
  }
  bool operator==(const ProviderList&) const = default;
};

// Adds (empty id) or edits a provider. An edit that sends no token keeps the
// stored one while the provider stays on the same server, unless clearToken.
struct ProviderSetParams {
  proto::Provider Provider{};
  std::string Token{};
  bool ClearToken = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("provider", &ProviderSetParams::Provider),
                      json::Field("token", &ProviderSetParams::Token, json::OmitEmpty),
                      json::Field("clearToken", &ProviderSetParams::ClearToken, json::OmitEmpty)};
  }
  bool operator==(const ProviderSetParams&) const = default;
};

// A project's default provider.
struct ProviderParams {
  std::string ProjectID{};
  std::string Provider{};  // a provider id; empty or "anthropic" for Anthropic
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &ProviderParams::ProjectID),
                      json::Field("provider", &ProviderParams::Provider)};
  }
  bool operator==(const ProviderParams&) const = default;
};

struct ProviderModels {
  std::vector<std::string> Models{};
  static constexpr auto JsonFields() { return std::tuple{json::Field("models", &ProviderModels::Models)}; }
  bool operator==(const ProviderModels&) const = default;
};

// What a provider's runtime is doing; only the id for a kind without one.
struct ProviderStatus {
  std::string ID{};
  std::string State{};
  int64_t VRAM = 0;
  std::string Reason{};
  std::string Code{};
  std::string Warning{};
  int64_t Completed = 0;
  int64_t Total = 0;
  bool OwnersOnly() const { return true; }
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &ProviderStatus::ID),
                      json::Field("state", &ProviderStatus::State, json::OmitEmpty),
                      json::Field("vram", &ProviderStatus::VRAM, json::OmitEmpty),
                      json::Field("reason", &ProviderStatus::Reason, json::OmitEmpty),
                      json::Field("code", &ProviderStatus::Code, json::OmitEmpty),
                      json::Field("warning", &ProviderStatus::Warning, json::OmitEmpty),
                      json::Field("completed", &ProviderStatus::Completed, json::OmitEmpty),
                      json::Field("total", &ProviderStatus::Total, json::OmitEmpty)};
  }
  bool operator==(const ProviderStatus&) const = default;
};

}  // namespace qm::proto

#define QM_PROTO_PROVIDER_RECORDS(X)                                                                    \
  X(qm::proto::EnvPair) X(qm::proto::Provider) X(qm::proto::ProviderPreset) X(qm::proto::ProviderList) \
  X(qm::proto::ProviderSetParams) X(qm::proto::ProviderParams) X(qm::proto::ProviderModels)           \
  X(qm::proto::ProviderStatus)
QM_PROTO_PROVIDER_RECORDS(QM_PROTO_DECLARE_CODEC)
