// Starting Claude Code for a session: the checked request, the provider made
// ready, the session's own settings and MCP files, the command line and
// environment, on a terminal of its own. A launch again (restart, move, resume)
// ends in the same run. Inside the package only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/claude/claude.hpp"
#include "host/claude/session.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"
#include "lib/json/record.hpp"
#include "proto/session_records.hpp"

namespace qm::claude {

class Requests;

class Launcher {
 public:
  // Starts the watchers of a launch (its end and its screen).
  using Watch = std::function<void(const std::shared_ptr<detail::Session>& s, const std::shared_ptr<Terminal>& term,
                                   const std::string& launchId)>;
  // token: the hook token every launch carries.
  Launcher(detail::Core& core, const Options& o, Logger& log, const Env& env, const std::string& token,
           VersionCache& version, claude::Requests& requests, Watch watch)
      : core_(core),
        o_(o),
        log_(log),
        env_(env),
        token_(token),
        version_(version),
        requests_(requests),
        watch_(std::move(watch)) {}

  // A new session of the user (no parent) or a helper of the parent.
  Result<proto::Session> Start(const Ctx& ctx, const std::string& parent, const proto::SessionStartParams& p)
      QM_EXCLUDES(core_.mu);
  Result<proto::SessionPreview> Preview(const Ctx& ctx, const proto::SessionStartParams& p);

  // The checked program for a launch.
  Result<std::string> Program(const Ctx& ctx) { return version_.Program(ctx, o_.program); }
  Result<Provider> findProvider(const std::string& id) const;
  // The provider and model a start would run on.
  Result<Provider> choose(const proto::SessionStartParams& p, std::string* model) const;
  // Makes the provider ready for the model; a refusal ends in the hint.
  Result<detail::Held> readyProvider(const Ctx& ctx, const std::string& id, const std::string& model,
                                     std::string_view hint) const;
  // The memory check with the running sessions.
  Status roomFor() const QM_EXCLUDES(core_.mu);
  // Runs the launch on a terminal and gives the session its process.
  Status run(detail::Core& c, const std::shared_ptr<detail::Session>& s, const std::string& program, int cols, int rows,
             detail::Launch l) QM_REQUIRES(c.mu);

 private:
  Result<proto::SessionStartParams> prepare(const proto::SessionStartParams& p) const;
  Status check(const proto::SessionStartParams& p) const;
  Status writeSettings(const detail::Session& s, const std::string& mode, bool maySpawn, bool cards,
                       const std::map<std::string, std::string>& env) const;
  json::Value statusLineSetting(const std::string& id) const;
  std::vector<std::string> args(const detail::Launch& l) const;
  std::optional<claude::Role> role(const std::string& id) const;
  std::optional<std::string> checkoutOf(const std::string& id) const QM_EXCLUDES(core_.mu);
  std::string settingsPath(const std::string& id) const;
  std::string mcpPath(const std::string& id) const;
  // A valid upload of the project's home folder or of the checkout.
  bool isAttachment(const std::string& projectId, const std::string& checkout, const std::string& path) const;

  detail::Core& core_;
  const Options& o_;
  Logger& log_;
  const Env& env_;
  const std::string& token_;
  VersionCache& version_;
  claude::Requests& requests_;
  const Watch watch_;
};

}  // namespace qm::claude
