// How one provider's Ollama server runs (Spec), what the runtime reports for a
// provider (Status), the kinds of failure it recognises, and the two ways a
// failure is told: a short code and a sentence the user can act on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/provider/provider.hpp"
#include "lib/base/error.hpp"

namespace qm::ollama {

using Duration = std::chrono::nanoseconds;

inline constexpr int64_t DefaultContextLength = 65536;
inline constexpr std::string_view DefaultKVCacheType = "q8_0";
inline constexpr int64_t DefaultParallel = 1;
inline constexpr Duration DefaultIdleTimeout = std::chrono::minutes(10);
inline constexpr int64_t DefaultPort = 11435;

// The Ollama website, named in the fixes a user reads.
inline constexpr std::string_view Website = "ollama.com";
inline constexpr std::string_view ModelLibrary = "https://ollama.com/library";

struct Spec {
  std::string ID{};
  std::string Model{};
  int64_t ContextLength = 0;
  std::string KVCacheType{};
  int64_t Parallel = 0;
  Duration IdleTimeout{0};
  int64_t Port = 0;

  // Every field but the id; model names compared exactly.
  bool Same(const Spec& o) const {
    return Model == o.Model && ContextLength == o.ContextLength && KVCacheType == o.KVCacheType &&
           Parallel == o.Parallel && IdleTimeout == o.IdleTimeout && Port == o.Port;
  }
};

// The server settings with every unset field given its default.
Spec Complete(Spec s);

inline constexpr std::string_view StateStopped = "stopped";
inline constexpr std::string_view StateStarting = "starting";
inline constexpr std::string_view StateLoading = "loading";
inline constexpr std::string_view StateReady = "ready";
inline constexpr std::string_view StateDownloading = "downloading";
inline constexpr std::string_view StateRefused = "refused";

inline constexpr std::string_view CodeNotInstalled = "not_installed";
inline constexpr std::string_view CodeModelMissing = "model_missing";
inline constexpr std::string_view CodeNoGPUFit = "no_gpu_fit";
inline constexpr std::string_view CodeLowMemory = "low_memory";
inline constexpr std::string_view CodePullFailed = "pull_failed";

struct Status {
  std::string State{StateStopped};
  uint64_t VRAM = 0;  // "ready" only
  std::string Reason{};
  std::string Code{};
  std::string Warning{};  // "loading" and "ready" only
  int64_t Completed = 0;  // "downloading" only
  int64_t Total = 0;
  bool operator==(const Status&) const = default;
};

// The kinds of failure, recognised by identity anywhere in an error's chain.
const Error& ErrNotInstalled();
const Error& ErrModelMissing();
const Error& ErrDownloading();
const Error& ErrNoGPUFit();
const Error& ErrTooBig();
const Error& ErrLowMemory();
const Error& ErrNoDiskSpace();
const Error& ErrNoDownload();

// The server settings of a provider record; an idle time that is empty or does not read is 0.
Spec SpecOf(const provider::Provider& p);
// An id and a model are needed, and a port no higher than 65535.
qm::Status Validate(const Spec& s);
// The seven settings of a complete spec, in the order the server gets them.
std::vector<std::pair<std::string, std::string>> ServerSettings(const Spec& s);
// The host's environment without the seven settings, then the settings.
std::vector<std::string> ServerEnv(const std::vector<std::string>& env, const Spec& s);
// The code of the first known kind the error wraps; empty for any other.
std::string CodeOf(const Error& e);
// The error's plain wording with a capital letter, and the fix of its kind.
std::string Explain(const Error& e);
// Bytes as a user reads them: "3.2 GB".
std::string GB(uint64_t bytes);

}  // namespace qm::ollama
