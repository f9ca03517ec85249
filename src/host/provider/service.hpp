// The provider service: the host's one keeper of model providers. It loads the
// stored providers once, answers look-ups by id and by name, adds, edits and
// removes providers under the rules of provider.hpp, and stands between its
// callers and the runtime of each kind: a reachability check for "custom", the
// local runtime for "ollama", nothing for Anthropic.
//
// Threads: one mutex guards the list. Find, Lookup, List, Set and Remove hold it
// while they read or replace the list; Set and Remove also while the store
// writes, so the file always matches the list. Rules are checked and namedBy is
// asked before the lock is taken. Runtime and probe calls run without the lock on
// copies, from any number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/provider/provider.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"
#include "proto/provider_records.hpp"

namespace qm::provider {

inline constexpr size_t MaxProviders = 50;

// Loads and saves the stored providers.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::vector<Provider>> Load() = 0;
  virtual Status Save(const std::vector<Provider>& list) = 0;
};

// Asks an Anthropic-compatible service (or an Ollama server) at a models address.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual Result<std::vector<std::string>> Models(const Ctx& ctx, const std::string& address,
                                                  const std::string& token) = 0;
  // Success when the service answers below 500; ErrTokenRefused for 401 and 403.
  virtual Status Reach(const Ctx& ctx, const std::string& address, const std::string& token) = 0;
};

// Makes a provider ready for sessions. Every successful Prepare is matched by one
// Release from the caller.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // The base address Claude Code must use; an empty model means the provider's own.
  virtual Result<std::string> Prepare(const Ctx& ctx, const Provider& p, const std::string& model) = 0;
  virtual void Release(const Provider& p) = 0;
};

// A runtime that also downloads models and reports a status.
class Server : public Runtime {
 public:
  virtual qm::Status CancelDownload(const Provider& p) = 0;
  virtual qm::Status Download(const Provider& p) = 0;
  virtual proto::ProviderStatus Status(const Provider& p) = 0;
};

// The things that use a provider, each "the project X" or "the role Y".
using NamedBy = std::function<std::vector<std::string>(const std::string& id)>;

// The "unavailable" error of a provider that cannot be reached or refused its
// token; cause is the probe's error.
Error Unreachable(const Provider& p, const Error& cause);

class Service {
 public:
  // Loads the list; fails only when the store fails to load. local is the runtime
  // of kind "ollama" (none: such providers prepare like Anthropic's).
  static Result<std::unique_ptr<Service>> New(std::shared_ptr<Store> store, std::shared_ptr<Probe> probe,
                                              std::shared_ptr<Runtime> local, NamedBy namedBy);

  // Client views of the built-in record and every stored one; the presets.
  proto::ProviderList List() const;
  Result<Provider> Find(const std::string& id) const;
  Result<Provider> Lookup(const std::string& idOrName) const;
  Result<Provider> Set(const proto::ProviderSetParams& params);
  Result<Provider> Remove(const std::string& id);

  Result<std::string> Prepare(const Ctx& ctx, const Provider& p, const std::string& model);
  void Release(const Provider& p);

  qm::Status Test(const Ctx& ctx, const std::string& id);
  Result<proto::ProviderStatus> Status(const std::string& id);
  qm::Status Download(const std::string& id);
  qm::Status CancelDownload(const std::string& id);
  Result<std::vector<std::string>> Models(const Ctx& ctx, const std::string& id);

 private:
  Service() = default;
  Runtime* runtimeOf(const ProviderKind& kind) const;
  Server* serverOf(const ProviderKind& kind) const;

  std::shared_ptr<Store> store_;
  std::shared_ptr<Probe> probe_;
  std::map<ProviderKind, std::shared_ptr<Runtime>> runtimes_;
  NamedBy namedBy_;
  mutable base::Mutex mu_;
  std::vector<Provider> list_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::provider
