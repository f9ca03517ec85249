// Reading a project's stored conversations for the client: the earlier ones no
// running session holds, the search over them, a conversation page by page and
// its export. It needs only the stored conversations, the project list and the
// session list, and keeps no state of its own. Inside the package only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/claude/claude.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "proto/session_records.hpp"

namespace qm::claude {

class Stored;

class Transcripts {
 public:
  // sessions: public copies of the manager's sessions; called without its lock held.
  Transcripts(Stored& stored, const Projects* projects, std::function<std::vector<proto::Session>()> sessions)
      : stored_(stored), projects_(projects), sessions_(std::move(sessions)) {}

  Result<proto::EarlierList> Earlier(const std::string& projectId);
  Result<proto::SessionSearchResult> Search(const Ctx& ctx, const std::string& projectId, const std::string& query);
  Result<proto::TurnsPage> Turns(const std::string& projectId, const std::string& conversationId, int64_t after);
  Result<Manager::Export> Transcript(const std::string& projectId, const std::string& conversationId);

 private:
  Stored& stored_;
  const Projects* const projects_;
  const std::function<std::vector<proto::Session>()> sessions_;
};

}  // namespace qm::claude
