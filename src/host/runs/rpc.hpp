// The run configurations as RPC methods: "runs.list" (watch connections see
// every configuration without its command and variables), "runs.told",
// "runs.save", "runs.delete" and "runs.start", which types a stored command
// into a new terminal of the project only when it is the command the client
// showed. Saves and removals are followed by "runs.changed".
//
// Threads: the handlers run on the RPC server's workers, many at once; the book
// orders its own changes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/module.hpp"
#include "host/api/server.hpp"
#include "host/files/checkouts.hpp"
#include "host/runs/book.hpp"
#include "lib/base/ctx.hpp"
#include "proto/term_records.hpp"

namespace qm::runs {

// What a start needs of the terminals.
class Terminals {
 public:
  virtual ~Terminals() = default;
  // A new terminal of the project in folder, titled, with the entries after the
  // host's terminal environment; the command and a carriage return typed in.
  virtual Result<proto::Terminal> Run(const std::string& project, const std::string& folder, const std::string& title,
                                      const std::string& command, const std::vector<std::string>& env, int cols,
                                      int rows) = 0;
  // Closes the project's terminal; an unknown one, or another project's, stays.
  virtual void Close(const std::string& project, const std::string& id) = 0;
};

// Terminals over the terminal runner (or anything with its Run and Close).
template <class R>
class TerminalsOf final : public Terminals {
 public:
  explicit TerminalsOf(R r) : r_(std::move(r)) {}
  Result<proto::Terminal> Run(const std::string& project, const std::string& folder, const std::string& title,
                              const std::string& command, const std::vector<std::string>& env, int cols,
                              int rows) override {
    return r_.Run(project, folder, title, command, env, cols, rows);
  }
  void Close(const std::string& project, const std::string& id) override { r_.Close(project, id); }

 private:
  R r_;
};

// Notes a successful action and its target in the audit trail; the caller is
// taken from the request's context.
using Recorder = std::function<void(const Ctx& ctx, std::string_view action, std::string_view target)>;

struct Deps {
  const files::Checkouts* checkouts = nullptr;  // a project's working folders
  std::shared_ptr<Terminals> terminals{};
  Recorder record{};
  api::Notifier<"runs.changed"> changed{};
};

// Binds the five runs.* methods.
void Register(api::Server& srv, std::shared_ptr<Book> book, Deps d);

// The run configurations as a module of the host.
class Module final : public api::Module {
 public:
  struct Deps {
    std::string dataDir{};
    const files::Checkouts* checkouts = nullptr;
    std::shared_ptr<Terminals> terminals{};
    Recorder record{};
  };
  // Opens the book on "runs.json" in the data folder; fails when the file can
  // be neither read nor set aside.
  static Result<std::unique_ptr<Module>> Open(Deps d);
  void Register(api::Server& srv) override;

  // For the debugger and the test runner, and the forgetting of projects.
  const std::shared_ptr<Book>& book() const { return book_; }

 private:
  Module(std::shared_ptr<Book> b, Deps d) : book_(std::move(b)), d_(std::move(d)) {}
  std::shared_ptr<Book> book_;
  Deps d_;
};

}  // namespace qm::runs
