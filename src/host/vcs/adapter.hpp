// The method adapter: every version-control method reaches its body through
// handle, which for each call
//   - resolves the addressed checkout to a folder (a refusal ends the call:
//     no budget, no git run, no event);
//   - applies the rules for connections that may only watch: a byte budget held
//     for the whole read, and no path inside ".git" (watchRead);
//   - for a change (a method registered with a touches rule): runs the rule and
//     the body on a context the request cannot cancel, inside a git run of the
//     local history that keeps the named files' versions before and every kept
//     file's version after, and pushes "vcs.changed" with the checkout's
//     canonical address when the call ends, also after a failure;
//   - hides the operation details of a status from connections that only watch.
// When the call ends: the history's end function, then the event, then the
// budget's release.
//
// Also here: the collaborators the registrations receive at start-up (History,
// GitRuns, PullModes, Audit) with their defaults, the touch kinds, and the
// helpers other methods share (canonical, Main, within, GitRun, watchTop,
// sendFile, output).
//
// Threads: the adapter keeps no state between calls and holds no lock; calls
// run on the request workers side by side, and two changes to one checkout are
// not serialised here (they meet in git). Collaborators must be safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/api/conn.hpp"
#include "host/api/server.hpp"
#include "host/files/checkout_method.hpp"
#include "host/files/checkouts.hpp"
#include "host/vcs/branch_records.hpp"
#include "host/vcs/common.hpp"
#include "host/vcs/diff_records.hpp"
#include "host/vcs/history_records.hpp"
#include "host/vcs/log_records.hpp"
#include "host/vcs/records.hpp"
#include "host/vcs/touched.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

// ---- collaborators ----

// The address of a working tree to its absolute folder.
using files::Checkouts;

// Git runs of the local history: Git opens one for the folder, naming the slash
// paths (relative to it) the run may change; the caller calls the returned end
// function exactly once, after git has finished.
class GitRuns {
 public:
  virtual ~GitRuns() = default;
  virtual std::function<void()> Git(const std::string& folder, const std::vector<std::string>& paths) = 0;
};

// The local history as version control sees it; also the source of the session
// that made a commit (empty when none did).
class History : public GitRuns {
 public:
  virtual std::string CommitSession(const std::string& commit) = 0;
};

// A project's pull mode: "merge", "rebase", or empty (ask), also for an unknown project.
class PullModes {
 public:
  virtual ~PullModes() = default;
  virtual std::string PullMode(const std::string& projectId) = 0;
};

// Records one audit entry: (request context, action word, target).
using Audit = std::function<void(const Ctx&, std::string_view kind, std::string_view detail)>;

// Records nothing, names no session.
History& noHistory();
// Answers empty for every project.
PullModes& noPullModes();

// ---- shared helpers ----

// The address "vcs.changed" carries: repo spelled as the resolver found it on
// disk, relative to the project root. Never fails; a doubt leaves p as given.
proto::CheckoutParams canonical(const Checkouts& checkouts, const proto::CheckoutParams& p);
// The folder of the main checkout of the repository that holds the folder.
Result<std::string> Main(const Checkouts& checkouts, const proto::CheckoutParams& p, const std::string& folder);
// Whether path (links resolved where they can be) lies in folder or is folder.
bool within(const std::string& folder, const std::string& path);
// Opens the history's git run; a repository nested inside the project root
// keeps its history at the root, with the paths made relative to it.
std::function<void()> GitRun(GitRuns& runs, const Checkouts& checkouts, const std::string& projectId,
                             const std::string& folder, const std::vector<std::string>& paths);

// ---- the rules for connections that only watch ----

inline constexpr int64_t MiB = 1048576;

// What a watch connection is metered for, by the exact params type, and the
// paths tested against ".git". Params types of reads add a specialisation; any
// other type is metered for nothing.
template <class P>
struct watchRule {
  static constexpr int64_t budget = 0;
  static std::vector<std::string> paths(const P&) { return {}; }
};
template <>
struct watchRule<proto::PathsParams> {
  static constexpr int64_t budget = 16 * MiB;
  static std::vector<std::string> paths(const proto::PathsParams& p) { return p.Paths; }
};
template <>
struct watchRule<proto::PathParams> {
  static constexpr int64_t budget = 16 * MiB;
  static std::vector<std::string> paths(const proto::PathParams& p) { return {p.Path}; }
};
template <>
struct watchRule<FileAtParams> {
  static constexpr int64_t budget = 5 * MiB;
  static std::vector<std::string> paths(const FileAtParams& p) { return {p.Path}; }
};
template <>
struct watchRule<DiffParams> {
  static constexpr int64_t budget = 16 * MiB;
  static std::vector<std::string> paths(const DiffParams& p) { return {p.Path}; }
};
// The path is tested also when empty: the checkout folder itself.
template <>
struct watchRule<LogParams> {
  static constexpr int64_t budget = 4 * MiB;
  static std::vector<std::string> paths(const LogParams& p) { return {p.Path}; }
};
template <>
struct watchRule<ShowParams> {
  static constexpr int64_t budget = 4 * MiB;
  static std::vector<std::string> paths(const ShowParams&) { return {}; }
};
template <>
struct watchRule<LineLogParams> {
  static constexpr int64_t budget = 4 * MiB;
  static std::vector<std::string> paths(const LineLogParams& p) { return {p.Path}; }
};
template <>
struct watchRule<CompareBranchesParams> {
  static constexpr int64_t budget = 8 * MiB;
  static std::vector<std::string> paths(const CompareBranchesParams&) { return {}; }
};
template <>
struct watchRule<WorktreeDiffParams> {
  static constexpr int64_t budget = 4 * MiB;
  static std::vector<std::string> paths(const WorktreeDiffParams&) { return {}; }
};

using files::Release;
template <class P>
Result<Release> watchRead(api::Conn& c, const std::string& folder, const P& p) {
  return files::watchRead<watchRule>(c, folder, p);
}

// For a watch connection reading by the repository's top: the params with the
// path made relative to the checkout folder; a path outside it is refused.
Result<FileAtParams> watchTop(const Ctx& ctx, api::Conn& c, const std::string& folder, const FileAtParams& p);

// Sends a file's content on a stream of its own, held against the connection's
// budget until the stream ends; fills stream and size.
qm::Status sendFile(const Ctx& ctx, api::Conn& c, std::string content, FileAtResult& result);

// What a connection that only watches may not see of a status.
void trimStatus(StatusResult& s);

// ---- touch kinds ----

template <class P>
using Touches = std::function<std::vector<std::string>(const Ctx&, const std::string& folder, const P&)>;

// A change that names no files.
template <class P>
std::vector<std::string> none(const Ctx&, const std::string&, const P&) {
  return {};
}
template <class P>
std::vector<std::string> noFiles(const Ctx&, const std::string&, const P&) {
  return {};
}

// The files a change names by its params; a byName method's params type needs a
// specialisation (no rule compiles to nothing).
template <class P>
struct named;
template <>
struct named<proto::PathsParams> {
  static std::vector<std::string> of(const proto::PathsParams& p) { return p.Paths; }
};
template <>
struct named<proto::CheckoutParams> {
  static std::vector<std::string> of(const proto::CheckoutParams&) { return {}; }
};
template <class P>
std::vector<std::string> byName(const Ctx&, const std::string&, const P& p) {
  return named<P>::of(p);
}

// The checkout's present changes, as the status lists them (at most 500).
template <class P>
std::vector<std::string> changed(const Ctx& ctx, const std::string& folder, const P&) {
  return Touched(ctx, folder, {});
}

// ---- the adapter ----

using files::Target;
template <class P, class R>
using Body = std::function<Result<R>(const Ctx&, const std::string& folder, const P&)>;

// The checkout a params record addresses.
template <class P>
proto::CheckoutParams target(const P& p) {
  return p.Target();
}

// A body that ignores the params and answers f's text as GitOutput-like R.
template <class R, class P>
Body<P, R> output(std::function<Result<std::string>(const Ctx&, const std::string& folder)> f) {
  return [f = std::move(f)](const Ctx& ctx, const std::string& folder, const P&) -> Result<R> {
    auto out = f(ctx, folder);
    if (!out) return Fail(out.error());
    R r;
    r.Output = std::move(*out);
    return r;
  };
}

namespace detail {
// Runs what a change set up, in order, once, whichever way the call ends (the
// budget is released after it, by the checkout method).
class callEnd {
 public:
  ~callEnd() { run(); }
  void run() {
    if (end) std::exchange(end, nullptr)();
    if (event) std::exchange(event, nullptr)();
  }
  std::function<void()> end, event;
};

// The history's git run opened on a thread of its own while the body goes on,
// its end function handed to end once it is there (at the latest when this
// goes). wait is called from the call's own thread.
class besideRead {
 public:
  template <class Open>
  besideRead(Open open, std::function<void()>& end) : end_(end) {
    auto run = [this, open = std::move(open)]() mutable {
      try {
        got_ = open();
      } catch (...) {
        failed_ = std::current_exception();
      }
    };
    try {
      thread_ = std::jthread(std::move(run));
    } catch (const std::system_error&) {
      run();  // no thread to spare: read first, as without one
    }
  }
  ~besideRead() { finish(); }
  besideRead(const besideRead&) = delete;
  besideRead& operator=(const besideRead&) = delete;

  // Returns once the run is open; what failed opening it is thrown here, once.
  void wait() {
    finish();
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }

 private:
  void finish() {
    if (thread_.joinable()) thread_.join();
    if (got_) end_ = std::exchange(got_, nullptr);
  }

  std::function<void()>& end_;
  std::function<void()> got_;
  std::exception_ptr failed_;
  std::jthread thread_;
};
}  // namespace detail

// Registers the method N through the adapter: resolves tgt(params), applies
// the watch rules, and with a touches rule (empty: a read) wraps the body in a
// git run of the local history and announces "vcs.changed". Unordered. Beside:
// the history's versions before are read while the body makes its own reads,
// the body calling BeforeChanging before it changes anything.
template <proto::MethodName N, bool Beside = false>
void handle(api::Server& srv, const Checkouts& checkouts, GitRuns& runs,
            Touches<typename proto::method<N>::Params> touches, Target<typename proto::method<N>::Params> tgt,
            Body<typename proto::method<N>::Params, typename proto::method<N>::Result> body) {
  using P = typename proto::method<N>::Params;
  using R = typename proto::method<N>::Result;
  static_assert(!proto::method<N>::Ordered, "version-control methods run unordered");
  files::HandleCheckout<N, watchRule>(
      srv, checkouts, std::move(tgt),
      [&srv, &runs, &checkouts, touches = std::move(touches), body = std::move(body)](
          const Ctx& ctx, api::Conn& c, const files::Place& in, const P& p) -> Result<R> {
        detail::callEnd done;
        // After done: it hands its end over before done runs it.
        std::optional<detail::besideRead> reading;
        Ctx bodyCtx = ctx;
        if (touches) {
          bodyCtx = base::WithoutCancel(ctx);
          done.event = [&srv, ev = canonical(checkouts, in.at)] { srv.Broadcast<"vcs.changed">(ev); };
          auto paths = touches(bodyCtx, in.folder, p);
          if constexpr (Beside) {
            reading.emplace(
                [&runs, &checkouts, project = in.at.ProjectID, folder = in.folder, paths = std::move(paths)] {
                  return GitRun(runs, checkouts, project, folder, paths);
                },
                done.end);
            bodyCtx = bodyCtx.WithValue<BaselinesKey>([rd = &*reading] { rd->wait(); });
          } else {
            done.end = GitRun(runs, checkouts, in.at.ProjectID, in.folder, paths);
          }
        }
        Result<R> r = body(bodyCtx, in.folder, p);
        if (reading) reading->wait();
        if constexpr (std::is_same_v<R, StatusResult>)
          if (r && c.Role() != wire::Owner) trimStatus(*r);
        done.run();
        return r;
      });
}

}  // namespace qm::vcs
