// The manager's own record of a session and the entry "sessions.json" keeps of
// it. Inside the package only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/claude/claude.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/sync.hpp"
#include "lib/json/record.hpp"
#include "lib/procstat/procstat.hpp"
#include "proto/session_records.hpp"

namespace qm::claude::detail {

// Anthropic's own service, named or by default.
inline bool isDefaultProvider(const std::string& id) { return id.empty() || id == "anthropic"; }

// The provider a launch holds.
struct Held {
  Provider p;
  std::string base;       // the address it was prepared at
  bool prepared = false;  // its runtime was readied, and must be released
  std::vector<std::string> env;                 // for Claude Code's environment
  std::map<std::string, std::string> settings;  // the settings file's "env"
};

// The CPU watch of a quiet working session.
struct IdleWatch {
  pid_t pid = 0;
  base::SysTime since{};  // the tree has used no CPU since
  base::SysTime at{};     // the last sample
  std::map<pid_t, procstat::Metric> procs;
};

// The one body a held hook is to send: empty sends no decision.
class Reply {
 public:
  // Keeps the first body only; wakes the waiting hook.
  void put(std::string body) {
    base::CancelFunc w;
    {
      base::Lock l(mu_);
      if (body_) return;
      body_ = std::move(body);
      w = wake_;
    }
    w();
  }
  std::optional<std::string> take() {
    base::Lock l(mu_);
    return std::exchange(body_, std::nullopt);
  }
  // The hook waits on the context the function cancels; a body already there wakes it at once.
  void wakeWith(base::CancelFunc w) {
    bool now;
    {
      base::Lock l(mu_);
      wake_ = w;
      now = body_.has_value();
    }
    if (now) w();
  }

 private:
  base::Mutex mu_;
  std::optional<std::string> body_ QM_GUARDED_BY(mu_);
  base::CancelFunc wake_ QM_GUARDED_BY(mu_);
};

// A request card as the manager keeps it.
struct Request {
  proto::PendingRequest pub;
  std::string key;    // the fingerprint of the tool call
  std::string agent;  // the sub-agent that asked; empty for the main one
  std::string input;  // the raw tool input, unless the card was cut
  std::shared_ptr<Reply> reply;
  bool done = false;  // no later event of the call matches it
};

struct Session : std::enable_shared_from_this<Session> {
  proto::Session pub;
  std::shared_ptr<Terminal> term;  // of the latest launch, kept after its end
  size_t filesSent = 0;            // FilesTouched entries the last change carried
  std::set<std::string> agents;    // sub-agents running
  int64_t shells = 0;              // other background tasks running
  bool named = false;              // the name was chosen, not made up
  bool busy = false;               // claimed by a restart, move, resume or end
  std::string queuedIn;            // the conversation a queued prompt belongs to
  std::string finalMessage;        // the last assistant message
  bool resume = false;             // to be started again
  bool cut = false;                // the host stopped during this session's turn
  base::SysTime exitedAt{};
  bool projectGone = false;
  std::string prompt;              // the first prompt, until Claude Code has it
  std::vector<std::string> images;
  bool said = false;               // the first prompt was delivered
  bool keyed = false;              // runs on a key of its own, not the account
  std::optional<Held> held;

  base::SysTime lastSign{};     // the last sign of life of the launch
  std::optional<IdleWatch> idle;
  base::SysTime stuckAt{};      // when it was first seen stuck
  bool typing = false;          // a typing attempt of the queued prompt is armed
  bool stopped = false;         // Claude Code ended its turn
  bool cards = false;           // the launch answers permission requests through the host
  bool deskRan = false;         // the user approved a tool at the terminal
  int asking = 0;               // open helper-start questions
  bool ranOut = false;          // the account was limited at the last event
  bool screenLost = false;
  std::string launchNotice;     // the notice the next launch shows
  std::vector<base::SysTime> revived;  // automatic starts after unexpected ends
  Event begun;                  // set by the launch's first event
  std::shared_ptr<const proto::Session> shown;  // the public copy last told
};

// What one launch runs: the command line and the provider it holds.
struct Launch {
  std::string id;        // the session id, also the conversation id of a fresh start
  std::string resumeId;  // a stored conversation to resume, or empty
  bool asFork = false;   // resume it under the new id
  std::string model, permissionMode, effort;
  std::string prompt;
  std::vector<std::string> images;
  std::string roleId;
  std::optional<Held> held;
};

// One entry of "sessions.json": the public record's keys at the top level, the
// runtime ones emptied, then what the next host start needs.
struct Saved : proto::Session {
  bool Live = false;    // to be started again at the next host start
  std::string Prompt;
  std::vector<std::string> Images;
  bool Said = false;
  bool Keyed = false;
  bool InTurn = false;  // it was in a turn when the host stopped
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Embed<proto::Session>(),     json::Field("live", &Saved::Live, O),
                      json::Field("prompt", &Saved::Prompt, O), json::Field("images", &Saved::Images, O),
                      json::Field("said", &Saved::Said, O),     json::Field("keyed", &Saved::Keyed, O),
                      json::Field("inTurn", &Saved::InTurn, O)};
  }
};

}  // namespace qm::claude::detail
