// Wire records of Claude Code sessions, the account's usage and its usage
// limits: the public session record (also each entry of "sessions.json", with
// the runtime keys emptied), what "claude.status" tells of the program and the
// account, the usage meter's record and the limit state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::proto {

// A session's state.
namespace state {
inline constexpr std::string_view Starting = "starting";
inline constexpr std::string_view Working = "working";
inline constexpr std::string_view Waiting = "waiting";
inline constexpr std::string_view Idle = "idle";
inline constexpr std::string_view Finished = "finished";
inline constexpr std::string_view Limited = "limited";
inline constexpr std::string_view Exited = "exited";
inline constexpr std::string_view Unknown = "unknown";
}  // namespace state

// What became of a request card.
namespace outcome {
inline constexpr std::string_view Open = "open";
inline constexpr std::string_view Sent = "sent";
inline constexpr std::string_view DeniedSent = "deniedSent";
inline constexpr std::string_view Confirmed = "confirmed";
inline constexpr std::string_view Unknown = "unknown";
inline constexpr std::string_view Unused = "unused";
inline constexpr std::string_view AnsweredAtDesk = "answeredAtDesk";
inline constexpr std::string_view TimedOut = "timedOut";
inline constexpr std::string_view Expired = "expired";
}  // namespace outcome

// One write of a session, with its time (RFC 3339).
struct FileWrite {
  std::string Path;
  std::string At;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &FileWrite::Path), json::Field("at", &FileWrite::At)};
  }
  bool operator==(const FileWrite&) const = default;
};

// The usage limit a session ran into.
struct SessionLimit {
  std::string Reason;    // "rate_limit", "billing" or "usage"
  int64_t ResetsAt = 0;  // Unix seconds; 0: not known
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("reason", &SessionLimit::Reason),
                      json::Field("resetsAt", &SessionLimit::ResetsAt, json::OmitEmpty)};
  }
  bool operator==(const SessionLimit&) const = default;
};

// The public record of one Claude Code session.
struct Session {
  std::string ID;              // a random version-4 UUID, also the first conversation id
  std::string ConversationID;  // the conversation the session continues
  std::string ProjectID;
  std::string Checkout;        // absolute path of the folder the session runs in
  std::string Name;            // 1 to 60 characters on one line
  std::string RoleID;
  std::string Model;
  std::string Provider;        // empty or "anthropic": Anthropic
  std::string PermissionMode;
  std::string Effort;
  std::string ForkOf;
  std::string ParentID;        // a helper's parent session
  std::string State;           // see proto::state
  std::string WaitingFor;      // why a waiting session waits; empty in every other state
  std::optional<int64_t> ExitCode;  // of the last process, once it ended
  std::string StateSince;      // RFC 3339, seconds and zone offset
  std::string Tool;            // the tool running right now
  int64_t Background = 0;      // sub-agents and other background tasks
  std::string StartedBy;       // "user" or "session"
  std::string LaunchID;        // empty when not running
  int64_t PID = 0;
  std::string TermID;
  std::vector<std::string> FilesTouched;
  std::vector<FileWrite> Writes;
  std::string Mode;            // the permission mode Claude Code last reported
  bool Pinned = false;
  std::string Queued;          // a prompt waiting to be typed
  std::vector<std::string> Worktrees;
  std::string Notice;          // what the host did to the session, one sentence
  bool Resuming = false;       // never stored: marked to be started again, project open
  std::optional<SessionLimit> Limit;
  std::string MovedFrom;
  std::string StuckSince;
  bool StuckLong = false;

  static constexpr auto JsonFields() {
    using S = Session;
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("id", &S::ID),
                      json::Field("conversationId", &S::ConversationID),
                      json::Field("projectId", &S::ProjectID),
                      json::Field("checkout", &S::Checkout),
                      json::Field("name", &S::Name),
                      json::Field("roleId", &S::RoleID, O),
                      json::Field("model", &S::Model, O),
                      json::Field("provider", &S::Provider, O),
                      json::Field("permissionMode", &S::PermissionMode, O),
                      json::Field("effort", &S::Effort, O),
                      json::Field("forkOf", &S::ForkOf, O),
                      json::Field("parentId", &S::ParentID, O),
                      json::Field("state", &S::State),
                      json::Field("waitingFor", &S::WaitingFor, O),
                      json::Field("exitCode", &S::ExitCode, O),
                      json::Field("stateSince", &S::StateSince),
                      json::Field("tool", &S::Tool, O),
                      json::Field("background", &S::Background),
                      json::Field("startedBy", &S::StartedBy),
                      json::Field("launchId", &S::LaunchID),
                      json::Field("pid", &S::PID, O),
                      json::Field("termId", &S::TermID, O),
                      json::Field("filesTouched", &S::FilesTouched, O),
                      json::Field("writes", &S::Writes, O),
                      json::Field("mode", &S::Mode, O),
                      json::Field("pinned", &S::Pinned, O),
                      json::Field("queued", &S::Queued, O),
                      json::Field("worktrees", &S::Worktrees, O),
                      json::Field("notice", &S::Notice, O),
                      json::Field("resuming", &S::Resuming, O),
                      json::Field("limit", &S::Limit, O),
                      json::Field("movedFrom", &S::MovedFrom, O),
                      json::Field("stuckSince", &S::StuckSince, O),
                      json::Field("stuckLong", &S::StuckLong, O)};
  }
  bool operator==(const Session&) const = default;
};

struct SessionList {
  std::vector<Session> Sessions;
  static constexpr auto JsonFields() { return std::tuple{json::Field("sessions", &SessionList::Sessions)}; }
  bool operator==(const SessionList&) const = default;
};

struct SessionPinParams {
  std::string ID;
  bool Pinned = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &SessionPinParams::ID), json::Field("pinned", &SessionPinParams::Pinned)};
  }
  bool operator==(const SessionPinParams&) const = default;
};

// The data of "session.exited": a launch's process ended, or (ended) the user
// ended the session and it is gone from the list.
struct SessionExited {
  std::string ID;
  int64_t ExitCode = 0;
  bool Ended = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &SessionExited::ID), json::Field("exitCode", &SessionExited::ExitCode),
                      json::Field("ended", &SessionExited::Ended, json::OmitEmpty)};
  }
  bool operator==(const SessionExited&) const = default;
};

struct ClaudeStatusParams {
  std::string ProjectID;  // may be absent
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &ClaudeStatusParams::ProjectID, json::OmitEmpty)};
  }
  bool operator==(const ClaudeStatusParams&) const = default;
};

// What the host can tell of Claude Code and the account it signs in with.
struct ClaudeStatus {
  bool Installed = false;
  std::string Version;            // the first word "--version" printed
  std::optional<bool> SignedIn;   // absent: not known
  bool APIKey = false;            // an API key, token or key helper is set up
  std::string Provider;           // the project's provider when it is not Anthropic
  std::string Needs;              // the least version needed, when this one is older
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("installed", &ClaudeStatus::Installed),
                      json::Field("version", &ClaudeStatus::Version, O),
                      json::Field("signedIn", &ClaudeStatus::SignedIn, O),
                      json::Field("apiKey", &ClaudeStatus::APIKey, O),
                      json::Field("provider", &ClaudeStatus::Provider, O),
                      json::Field("needs", &ClaudeStatus::Needs, O)};
  }
  bool operator==(const ClaudeStatus&) const = default;
};

// One usage window of the account, as the usage meter shows it.
struct UsageWindow {
  std::string Name;      // "five_hour", "seven_day"
  int64_t Percent = 0;   // 0 to 100
  int64_t ResetsAt = 0;  // Unix seconds; 0: not known
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &UsageWindow::Name), json::Field("percent", &UsageWindow::Percent),
                      json::Field("resetsAt", &UsageWindow::ResetsAt, json::OmitEmpty)};
  }
  bool operator==(const UsageWindow&) const = default;
};

// One session's figures.
struct SessionUsage {
  std::string ID;                         // the host's session id
  std::optional<int64_t> ContextPercent;  // absent: not known (0 is shown)
  double CostUSD = 0;                     // rounded to cents; 0: not known
  std::string Model;
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("id", &SessionUsage::ID),
                      json::Field("contextPercent", &SessionUsage::ContextPercent, O),
                      json::Field("costUsd", &SessionUsage::CostUSD, O), json::Field("model", &SessionUsage::Model, O)};
  }
  bool operator==(const SessionUsage&) const = default;
};

// The usage meter's record: whether the status line is on, the account's
// windows and each session's figures (both always arrays).
struct Usage {
  bool StatusLine = false;
  std::vector<UsageWindow> Windows;
  std::vector<SessionUsage> Sessions;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("statusLine", &Usage::StatusLine), json::Field("windows", &Usage::Windows),
                      json::Field("sessions", &Usage::Sessions)};
  }
  bool operator==(const Usage&) const = default;
};

struct UsageSetParams {
  bool On = false;
  static constexpr auto JsonFields() { return std::tuple{json::Field("on", &UsageSetParams::On)}; }
  bool operator==(const UsageSetParams&) const = default;
};

// Why the account is limited.
namespace limitreason {
inline constexpr std::string_view RateLimit = "rate_limit";
inline constexpr std::string_view Billing = "billing";
inline constexpr std::string_view Usage = "usage";  // a usage window is full
}  // namespace limitreason

// Whether the account is limited, why, and until when.
struct Limits {
  bool Limited = false;
  std::string Reason;
  int64_t ResetsAt = 0;  // Unix seconds; 0: not known
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("limited", &Limits::Limited), json::Field("reason", &Limits::Reason, json::OmitEmpty),
                      json::Field("resetsAt", &Limits::ResetsAt, json::OmitEmpty)};
  }
  bool operator==(const Limits&) const = default;
};

// What a start asks for: where (the checkout, or a new branch's worktree or
// worktree set), how the session is called, its first prompt, and how Claude
// Code runs.
struct SessionStartParams : CheckoutParams {
  std::string Name;
  std::string Prompt;
  std::string Model;
  std::string Provider;
  std::string PermissionMode;
  std::string Effort;
  std::string NewBranch;
  std::vector<std::string> Repos;   // the repositories of a new branch's worktree set
  std::string RoleID;
  std::vector<std::string> Images;  // absolute paths of attached images
  int64_t Cols = 0;                 // 0: the terminal's default
  int64_t Rows = 0;
  bool StartAnyway = false;         // past the memory check
  static constexpr auto JsonFields() {
    using S = SessionStartParams;
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Embed<CheckoutParams>(),
                      json::Field("name", &S::Name, O),
                      json::Field("prompt", &S::Prompt, O),
                      json::Field("model", &S::Model, O),
                      json::Field("provider", &S::Provider, O),
                      json::Field("permissionMode", &S::PermissionMode, O),
                      json::Field("effort", &S::Effort, O),
                      json::Field("newBranch", &S::NewBranch, O),
                      json::Field("repos", &S::Repos, O),
                      json::Field("roleId", &S::RoleID, O),
                      json::Field("images", &S::Images, O),
                      json::Field("cols", &S::Cols, O),
                      json::Field("rows", &S::Rows, O),
                      json::Field("startAnyway", &S::StartAnyway, O)};
  }
  bool operator==(const SessionStartParams&) const = default;
};

// The command line a start would run, and why it might not.
struct SessionPreview {
  std::string Command;
  std::string Note;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("command", &SessionPreview::Command),
                      json::Field("note", &SessionPreview::Note, json::OmitEmpty)};
  }
  bool operator==(const SessionPreview&) const = default;
};

// One running session's processes: how many, their resident bytes, and the
// CPU they used since the last look (100 is one busy core; absent: not known).
struct SessionStats {
  std::string ID;
  int64_t Processes = 0;
  int64_t Memory = 0;
  std::optional<int64_t> CPUPercent;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &SessionStats::ID), json::Field("processes", &SessionStats::Processes),
                      json::Field("memory", &SessionStats::Memory),
                      json::Field("cpuPercent", &SessionStats::CPUPercent, json::OmitEmpty)};
  }
  bool operator==(const SessionStats&) const = default;
};

struct SessionStatsList {
  std::vector<SessionStats> Stats;
  static constexpr auto JsonFields() { return std::tuple{json::Field("stats", &SessionStatsList::Stats)}; }
  bool operator==(const SessionStatsList&) const = default;
};

// A project's default model for its sessions; empty clears it.
struct ModelParams {
  std::string ProjectID;
  std::string Model;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &ModelParams::ProjectID), json::Field("model", &ModelParams::Model)};
  }
  bool operator==(const ModelParams&) const = default;
};

// "sessions.queue": the prompt to queue (empty removes it), and the one the
// device last saw, when the change depends on it.
struct SessionQueueParams {
  std::string ID;
  std::string Text;
  std::optional<std::string> Was;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &SessionQueueParams::ID), json::Field("text", &SessionQueueParams::Text),
                      json::Field("was", &SessionQueueParams::Was, json::OmitEmpty)};
  }
};

// A permission or question request of a session, as a card.
struct PendingRequest {
  std::string ID;
  std::string SessionID;
  std::string Kind;  // "permission", "question" or "plan"
  std::string ToolName;
  json::RawJSON ToolInput;  // always an object
  bool Truncated = false;   // too large to show whole: only a denial answers it
  std::string OpenedAt;
  std::string Outcome;
  static constexpr auto JsonFields() {
    using R = PendingRequest;
    return std::tuple{json::Field("id", &R::ID),
                      json::Field("sessionId", &R::SessionID),
                      json::Field("kind", &R::Kind),
                      json::Field("toolName", &R::ToolName),
                      json::Field("toolInput", &R::ToolInput),
                      json::Field("truncated", &R::Truncated, json::OmitEmpty),
                      json::Field("openedAt", &R::OpenedAt),
                      json::Field("outcome", &R::Outcome)};
  }
};

struct RequestList {
  std::vector<PendingRequest> Requests;
  static constexpr auto JsonFields() { return std::tuple{json::Field("requests", &RequestList::Requests)}; }
};

struct RequestAnswerParams {
  std::string ID;
  std::string Decision;  // "allow", "deny", "choice", "dismiss" or "approvePlan"
  std::string Reason;
  std::string Choice;
  bool Typed = false;  // the choice is the user's own text
  std::map<std::string, std::string> Answers;
  static constexpr auto JsonFields() {
    using R = RequestAnswerParams;
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("id", &R::ID),          json::Field("decision", &R::Decision),
                      json::Field("reason", &R::Reason, O), json::Field("choice", &R::Choice, O),
                      json::Field("typed", &R::Typed, O),   json::Field("answers", &R::Answers, O)};
  }
};

// A stored conversation of a project that no running session holds.
struct EarlierConversation {
  std::string ConversationID;
  std::string Title;
  std::string UpdatedAt;  // RFC 3339, UTC, to the second
  static constexpr auto JsonFields() {
    using R = EarlierConversation;
    return std::tuple{json::Field("conversationId", &R::ConversationID), json::Field("title", &R::Title),
                      json::Field("updatedAt", &R::UpdatedAt)};
  }
  bool operator==(const EarlierConversation&) const = default;
};

struct EarlierList {
  std::vector<EarlierConversation> Conversations;
  static constexpr auto JsonFields() { return std::tuple{json::Field("conversations", &EarlierList::Conversations)}; }
  bool operator==(const EarlierList&) const = default;
};

struct SessionSearchParams {
  std::string ProjectID;
  std::string Query;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &SessionSearchParams::ProjectID),
                      json::Field("query", &SessionSearchParams::Query)};
  }
  bool operator==(const SessionSearchParams&) const = default;
};

// One conversation that holds the searched text, with up to three snippets.
struct ConversationMatch {
  std::string ConversationID;
  std::string Title;
  std::string UpdatedAt;
  std::string SessionID;  // a session of the project that uses the conversation
  std::vector<std::string> Snippets;
  static constexpr auto JsonFields() {
    using R = ConversationMatch;
    return std::tuple{json::Field("conversationId", &R::ConversationID), json::Field("title", &R::Title),
                      json::Field("updatedAt", &R::UpdatedAt), json::Field("sessionId", &R::SessionID, json::OmitEmpty),
                      json::Field("snippets", &R::Snippets)};
  }
  bool operator==(const ConversationMatch&) const = default;
};

struct SessionSearchResult {
  std::vector<ConversationMatch> Matches;
  bool More = false;  // the search stopped before it looked at everything
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("matches", &SessionSearchResult::Matches),
                      json::Field("more", &SessionSearchResult::More, json::OmitEmpty)};
  }
  bool operator==(const SessionSearchResult&) const = default;
};

struct TurnsParams {
  std::string ProjectID;
  std::string ConversationID;
  int64_t After = 0;  // byte offset in the transcript where the page starts
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &TurnsParams::ProjectID),
                      json::Field("conversationId", &TurnsParams::ConversationID),
                      json::Field("after", &TurnsParams::After, json::OmitEmpty)};
  }
  bool operator==(const TurnsParams&) const = default;
};

// One message of a conversation: Claude's or the user's.
struct Turn {
  bool Claude = false;
  std::string Text;
  std::vector<std::string> Tools;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("claude", &Turn::Claude, json::OmitEmpty), json::Field("text", &Turn::Text),
                      json::Field("tools", &Turn::Tools, json::OmitEmpty)};
  }
  bool operator==(const Turn&) const = default;
};

struct TurnsPage {
  std::string Title;
  std::string UpdatedAt;
  std::vector<Turn> Turns;
  int64_t Next = 0;  // where the next page starts; 0: this is the last
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("title", &TurnsPage::Title), json::Field("updatedAt", &TurnsPage::UpdatedAt),
                      json::Field("turns", &TurnsPage::Turns), json::Field("next", &TurnsPage::Next, json::OmitEmpty)};
  }
  bool operator==(const TurnsPage&) const = default;
};

struct TranscriptParams {
  std::string ProjectID;
  std::string ConversationID;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &TranscriptParams::ProjectID),
                      json::Field("conversationId", &TranscriptParams::ConversationID)};
  }
  bool operator==(const TranscriptParams&) const = default;
};

// A conversation exported as Markdown, sent on the stream.
struct TranscriptResult {
  uint32_t Stream = 0;
  int64_t Size = 0;
  std::string Name;  // the file name to save it under
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("stream", &TranscriptResult::Stream), json::Field("size", &TranscriptResult::Size),
                      json::Field("name", &TranscriptResult::Name)};
  }
  bool operator==(const TranscriptResult&) const = default;
};

struct SessionResumeParams {
  std::string ProjectID;
  std::string ConversationID;
  bool Fork = false;
  int64_t Cols = 0;
  int64_t Rows = 0;
  bool StartAnyway = false;
  static constexpr auto JsonFields() {
    using R = SessionResumeParams;
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("projectId", &R::ProjectID), json::Field("conversationId", &R::ConversationID),
                      json::Field("fork", &R::Fork, O),         json::Field("cols", &R::Cols, O),
                      json::Field("rows", &R::Rows, O),         json::Field("startAnyway", &R::StartAnyway, O)};
  }
  bool operator==(const SessionResumeParams&) const = default;
};

struct SessionMoveParams {
  std::string ID;
  std::string Provider;
  bool StartAnyway = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &SessionMoveParams::ID), json::Field("provider", &SessionMoveParams::Provider),
                      json::Field("startAnyway", &SessionMoveParams::StartAnyway, json::OmitEmpty)};
  }
  bool operator==(const SessionMoveParams&) const = default;
};

// An image to upload for a project's session (or its home folder).
struct AttachImageParams {
  std::string ProjectID;
  std::string SessionID;
  std::string Name;
  int64_t Size = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &AttachImageParams::ProjectID),
                      json::Field("sessionId", &AttachImageParams::SessionID, json::OmitEmpty),
                      json::Field("name", &AttachImageParams::Name), json::Field("size", &AttachImageParams::Size)};
  }
  bool operator==(const AttachImageParams&) const = default;
};

struct AttachImageResult {
  uint32_t Stream = 0;
  std::string Path;  // the absolute path the image will have
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("stream", &AttachImageResult::Stream), json::Field("path", &AttachImageResult::Path)};
  }
  bool operator==(const AttachImageResult&) const = default;
};

}  // namespace qm::proto

#define QM_PROTO_SESSION_RECORDS(X)                                                                         \
  X(qm::proto::FileWrite) X(qm::proto::SessionLimit) X(qm::proto::Session) X(qm::proto::SessionList)         \
  X(qm::proto::SessionPinParams) X(qm::proto::SessionExited) X(qm::proto::ClaudeStatusParams)               \
  X(qm::proto::ClaudeStatus) X(qm::proto::UsageWindow) X(qm::proto::SessionUsage) X(qm::proto::Usage)        \
  X(qm::proto::UsageSetParams) X(qm::proto::Limits) X(qm::proto::SessionStartParams)                        \
  X(qm::proto::SessionPreview) X(qm::proto::SessionStats) X(qm::proto::SessionStatsList) X(qm::proto::ModelParams)
QM_PROTO_SESSION_RECORDS(QM_PROTO_DECLARE_CODEC)
