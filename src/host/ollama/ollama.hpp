// The local model runtime: one Ollama server per provider of kind "ollama", run
// by the host itself ("ollama serve" with the provider's settings on its own
// loopback port, in a session of its own). A server is started at its provider's
// first session or download, its model loaded only when free memory allows and
// only when it sits wholly in GPU memory, watched and started again when it stops
// by itself, stopped after an idle time with no session, and stopped with the
// host. Providers is the provider service's door to it: sessions, statuses and
// model downloads by provider record, failures worded as refusals.
//
// Threads and locks: the runtime's lock guards its servers and whether it is
// closing; each server's lock guards that server's fields; each server's
// preparation slot serialises its bring-ups, the start of its downloads, its
// restarts, idle stops and close. A slot is taken before its server's lock,
// never after, and the runtime's lock is never held with a slot. No lock but a
// slot is held across a request to Ollama, a start of a process or a wait.
// Changed runs with the server's lock held and must not call back in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "host/api/module.hpp"
#include "host/api/server.hpp"
#include "host/api/timers.hpp"
#include "host/ollama/api.hpp"
#include "host/ollama/spec.hpp"
#include "host/provider/service.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/tasks.hpp"

namespace qm::ollama {

inline constexpr uint64_t DefaultMemoryFloor = 6ull << 30;
inline constexpr std::string_view DefaultTrayURL = "http://127.0.0.1:11434";
inline constexpr Duration DefaultStartTimeout = std::chrono::seconds(30);
inline constexpr Duration DefaultLoadTimeout = std::chrono::seconds(600);

// Free memory of the machine.
class Memory {
 public:
  virtual ~Memory() = default;
  virtual Result<uint64_t> Free() = 0;
};

// The machine's own figure (the kernel's available memory).
class SystemMemory final : public Memory {
 public:
  Result<uint64_t> Free() override;
};

// "ollama" on the host's PATH (absolute folders only), looked up at every start.
Result<std::string> Find();

// The folder Ollama keeps its models in: OLLAMA_MODELS, else ~/.ollama/models.
std::string ModelsDir();

struct Options {
  std::function<Result<std::string>()> program{};  // none: Find
  std::shared_ptr<ollama::Memory> memory{};      // none: SystemMemory
  uint64_t memoryFloor = 0;                      // 0: 6 GiB
  std::string trayURL{};                         // empty: the desktop app's own address
  api::AfterFunc afterFunc{};                    // none: timers of the runtime's own
  Duration startTimeout{0};                      // 0: 30 s
  Duration loadTimeout{0};                       // 0: 600 s
  std::function<void(const std::string& id, const Status&)> changed{};
  ollama::Client client{};                                    // none: http::Do
  std::function<Result<uint64_t>(const std::string&)> diskFree{};  // none: store::Free
  std::string modelsDir{};                                    // empty: ModelsDir()
  const base::Clock* clock = nullptr;  // when the last restart was; none: the system's
};

namespace detail {
struct Server;
struct Process;
}  // namespace detail

class Runtime {
 public:
  explicit Runtime(Options opts);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Serves the provider's model on its server for one more session; the base
  // address sessions use.
  Result<std::string> Prepare(const Ctx& ctx, const Spec& spec);
  // One session fewer on the server of the provider's id.
  void Release(const Spec& spec);
  // A copy of the server's status; "stopped" for an id without one.
  Status StatusOf(const std::string& id);
  // Downloads the provider's model through its server; progress may be none.
  qm::Status Pull(const Ctx& ctx, const Progress& progress, const Spec& spec);
  // Cancels a running transfer of the provider's download.
  qm::Status CancelPull(const std::string& id);
  // Stops every server at once and waits for their tasks.
  void Close();

  const Options& options() const { return opts_; }

 private:
  friend struct detail::Server;
  using ServerPtr = std::shared_ptr<detail::Server>;

  // A caller's context that also ends with the runtime; ended when dropped.
  struct Op {
    Ctx ctx;
    CancelFunc cancel;
    base::Registration link;
    ~Op();
  };
  Op opContext(const Ctx& caller);
  Result<ServerPtr> server(const Spec& spec);
  ServerPtr lookup(const std::string& id);

  Options opts_;
  std::unique_ptr<api::Timers> ownTimers_;
  const base::Clock* clock_ = nullptr;
  std::shared_ptr<guard::Tasks> tasks_;
  Ctx life_{Ctx::Background()};
  CancelFunc end_;
  std::vector<std::string> env_;  // the host's environment, read once
  base::Mutex mu_;
  std::map<std::string, ServerPtr> servers_ QM_GUARDED_BY(mu_);
  bool closed_ QM_GUARDED_BY(mu_) = false;
};

// The provider service's runtime of kind "ollama".
class Providers final : public provider::Server {
 public:
  using Find = std::function<Result<provider::Provider>(const std::string& id)>;

  // notes: the folder of download notes ("downloads"); changed gets every status.
  Providers(std::string notes, std::function<void(const proto::ProviderStatus&)> changed, Logger* log, Options opts);
  ~Providers() override;

  Result<std::string> Prepare(const Ctx& ctx, const provider::Provider& p, const std::string& model) override;
  void Release(const provider::Provider& p) override;
  proto::ProviderStatus Status(const provider::Provider& p) override;
  qm::Status Download(const provider::Provider& p) override;
  qm::Status CancelDownload(const provider::Provider& p) override;
  // Goes on with the downloads whose notes remain from an earlier run.
  void Resume(const Find& find);
  // Stops the downloads, then the runtime.
  void Close();

  ollama::Runtime& runtime() { return *rt_; }
  // The note of a provider's download; empty for an id that cannot have one.
  std::string NotePath(const std::string& id) const;

 private:
  void noteDownload(const provider::Provider& p);
  void dropNote(const std::string& id);

  std::unique_ptr<ollama::Runtime> rt_;
  Logger* log_;
  Ctx ctx_{Ctx::Background()};
  CancelFunc cancel_;
  std::string notes_;
  base::Mutex mu_;
  std::set<std::string> pulling_ QM_GUARDED_BY(mu_);
  guard::Tasks tasks_;  // the downloads
  bool closed_ = false;  // Close ran; touched by the owner's thread only
};

// The host's adapter: the runtime with the status callback and the host's log.
std::shared_ptr<Providers> ForProviders(std::string notes, std::function<void(const proto::ProviderStatus&)> changed,
                                        Logger* log, Options opts);

// The local model runtime as a module of the host: the runtime for the
// providers of kind "ollama", download notes in the data folder's "downloads",
// each status pushed as "provider.status". Closing it stops the downloads, then
// the servers.
class Module final : public api::Module {
 public:
  struct Deps {
    std::string dataDir{};
    Logger* log = nullptr;
    api::Notifier<"provider.status"> status{};
    Options options{};
  };
  static std::unique_ptr<Module> New(Deps d);
  void Close() override { local_->Close(); }

  // For the model providers, opened after it.
  const std::shared_ptr<Providers>& local() const { return local_; }

 private:
  explicit Module(std::shared_ptr<Providers> p) : local_(std::move(p)) {}
  std::shared_ptr<Providers> local_;
};

// The refusal a session or a test reads for a failure of the runtime.
Error Refusal(const std::string& model, const Error& err, const provider::Provider& p);

}  // namespace qm::ollama
