// The records of the debug.* methods and events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"
#include "proto/term_records.hpp"

namespace qm::proto {

// A project's debug state. "debug.status" answers every field; the event
// "debug.state" carries only session, projectId, run and state.
struct DebugState {
  // Session, projectId, run and state are the four keys written whatever they hold; the rest are
  // left out at their defaults. An event that sets just those four therefore encodes to exactly
  // the short form.
  std::string Session;
  std::string ProjectID;
  std::string Checkout;
  std::string Run;
  std::string State;  // "starting", "running", "stopped" or "ended"
  // 64 bits wide because a thread id is qualified, as described at DebugThreadParams. A 0 is left
  // out of the JSON.
  int64_t Thread = 0;
  std::string Reason;
  std::string Path;
  // 0 stands for no line and is left out.
  int Line = 0;
  std::string Error;
  // Optional, so that a program that ended with code 0 differs from one that has no exit code.
  std::optional<int> ExitCode;
  // What a program does under a debugger is the owner's alone.
  bool OwnersOnly() const { return true; }
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("session", &DebugState::Session), json::Field("projectId", &DebugState::ProjectID),
                      json::Field("checkout", &DebugState::Checkout, json::OmitEmpty),
                      json::Field("run", &DebugState::Run), json::Field("state", &DebugState::State),
                      json::Field("thread", &DebugState::Thread, json::OmitEmpty),
                      json::Field("reason", &DebugState::Reason, json::OmitEmpty),
                      json::Field("path", &DebugState::Path, json::OmitEmpty),
                      json::Field("line", &DebugState::Line, json::OmitEmpty),
                      json::Field("error", &DebugState::Error, json::OmitEmpty),
                      json::Field("exitCode", &DebugState::ExitCode, json::OmitEmpty)};
  }
  // Compares every field, so a full status and the event for the same state differ as soon as,
  // say, Thread is set.
  bool operator==(const DebugState&) const = default;
};

// Ties a debug session to its terminal, so a client learns both from one record. Note that the
// member Term travels under the key "terminal".
struct DebugStarted {
  std::string Session;
  Terminal Term;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("session", &DebugStarted::Session), json::Field("terminal", &DebugStarted::Term)};
  }
};

// Either text is left out when empty, and with both empty the record is just {}. Nothing here
// forces exactly one of them to be set.
struct DebugAdapters {
  // The joining cannot be undone when a word itself contains a blank, so this text does not
  // reliably split back into arguments.
  std::string JSDebug;    // the js-debug command, its words joined by blanks
  std::string NoJSDebug;  // why Node.js programs cannot be debugged
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("jsDebug", &DebugAdapters::JSDebug, json::OmitEmpty),
                      json::Field("noJSDebug", &DebugAdapters::NoJSDebug, json::OmitEmpty)};
  }
  bool operator==(const DebugAdapters&) const = default;
};

// This JsonFields hides the one inherited from CheckoutParams, so the Embed entry is what keeps
// the checkout's members in the JSON. A new params record derived from CheckoutParams needs the
// same entry.
struct DebugStartParams : CheckoutParams {
  std::string ID;       // the run configuration
  std::string Command;  // as the client showed it
  // The record sets no bounds on Cols and Rows, and a 0 is written out like any other number.
  int Cols = 0;
  int Rows = 0;
  // Empty means that no terminal is to be closed, and the key is then left out.
  std::string Replace;  // a terminal to close first
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("id", &DebugStartParams::ID),
                      json::Field("command", &DebugStartParams::Command), json::Field("cols", &DebugStartParams::Cols),
                      json::Field("rows", &DebugStartParams::Rows),
                      json::Field("replace", &DebugStartParams::Replace, json::OmitEmpty)};
  }
};

// Unlike DebugStartParams it has no command, and its id may be absent. The members that describe
// the test are each left out when empty, so with just Dir and Test set the JSON holds the
// checkout's members, dir, test, cols and rows. The record does not enforce which combinations
// make sense.
struct DebugStartTestParams : CheckoutParams {
  std::string Dir;
  std::string Test;
  std::string ID;
  std::string File;
  // An array in JSON, so the parts keep their order and need no separator that one of them might
  // contain.
  std::vector<std::string> Name;
  int Cols = 0;
  int Rows = 0;
  std::string Replace;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CheckoutParams>(),
                      json::Field("dir", &DebugStartTestParams::Dir, json::OmitEmpty),
                      json::Field("test", &DebugStartTestParams::Test, json::OmitEmpty),
                      json::Field("id", &DebugStartTestParams::ID, json::OmitEmpty),
                      json::Field("file", &DebugStartTestParams::File, json::OmitEmpty),
                      json::Field("name", &DebugStartTestParams::Name, json::OmitEmpty),
                      json::Field("cols", &DebugStartTestParams::Cols), json::Field("rows", &DebugStartTestParams::Rows),
                      json::Field("replace", &DebugStartTestParams::Replace, json::OmitEmpty)};
  }
};

// Names a session and nothing finer; the records below add a thread, a frame or a reference where
// one is needed.
struct DebugSessionParams {
  std::string Session;
  static constexpr auto JsonFields() { return std::tuple{json::Field("session", &DebugSessionParams::Session)}; }
};

struct DebugBreakpoint {
  int Line = 0;
  std::string Condition;
  // Text and not a number, so the record itself puts no check on what it holds.
  std::string Hits;
  std::string Log;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("line", &DebugBreakpoint::Line),
                      json::Field("condition", &DebugBreakpoint::Condition, json::OmitEmpty),
                      json::Field("hits", &DebugBreakpoint::Hits, json::OmitEmpty),
                      json::Field("log", &DebugBreakpoint::Log, json::OmitEmpty)};
  }
  // Two breakpoints on the same line with different conditions are unequal; to find the one at a
  // place, compare Line alone.
  bool operator==(const DebugBreakpoint&) const = default;
};

// A stored line the running adapter could not place, with its reason.
struct DebugUnplaced {
  int Line = 0;
  // Left out when empty, so a client has to cope with a line that comes without a reason.
  std::string Message;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("line", &DebugUnplaced::Line),
                      json::Field("message", &DebugUnplaced::Message, json::OmitEmpty)};
  }
  bool operator==(const DebugUnplaced&) const = default;
};

// One file's stored breakpoints, with those the adapter could not place listed separately. The two
// lists are related by line number, not by position. The breakpoints key is written even for an
// empty list, while an empty unplaced is left out.
struct DebugFileBreakpoints {
  std::string Path;
  std::vector<DebugBreakpoint> Breakpoints;
  std::vector<DebugUnplaced> Unplaced;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &DebugFileBreakpoints::Path),
                      json::Field("breakpoints", &DebugFileBreakpoints::Breakpoints),
                      json::Field("unplaced", &DebugFileBreakpoints::Unplaced, json::OmitEmpty)};
  }
  // The lists are compared in order, so the same breakpoints in a different order count as a
  // change.
  bool operator==(const DebugFileBreakpoints&) const = default;
};

// An object around the list instead of a bare array: ApplyPatch accepts just an object as the old
// answer and splices arrays that are its members.
struct DebugBreakpoints {
  std::vector<DebugFileBreakpoints> Files;
  static constexpr auto JsonFields() { return std::tuple{json::Field("files", &DebugBreakpoints::Files)}; }
  bool operator==(const DebugBreakpoints&) const = default;
};

// Addressed by project and file, with no session member, so breakpoints can be described without
// naming a running program. The list is written even when empty, which lets a client state that a
// file has none.
struct DebugSetBreakpointsParams {
  std::string ProjectID;
  std::string Path;
  std::vector<DebugBreakpoint> Breakpoints;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &DebugSetBreakpointsParams::ProjectID),
                      json::Field("path", &DebugSetBreakpointsParams::Path),
                      json::Field("breakpoints", &DebugSetBreakpointsParams::Breakpoints)};
  }
};

// A thread of a session; ids are qualified (the program above, the adapter's id below).
struct DebugThreadParams {
  std::string Session;
  // Takes an id as DebugThread::ID or DebugState::Thread gives it; the adapter's bare id would
  // lack the part that names the program.
  int64_t Thread = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("session", &DebugThreadParams::Session),
                      json::Field("thread", &DebugThreadParams::Thread)};
  }
};

// Carries no thread, so the frame id has to identify the frame within the session by itself.
struct DebugFrameParams {
  std::string Session;
  int64_t Frame = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("session", &DebugFrameParams::Session),
                      json::Field("frame", &DebugFrameParams::Frame)};
  }
};

// Path has the same base as DebugFrame::Path, so a frame's path and line can be used here
// unchanged. A frame outside the checkout has an empty path and so gives no target.
struct DebugRunToParams {
  std::string Session;
  int64_t Thread = 0;
  std::string Path;  // relative to the checkout
  int Line = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("session", &DebugRunToParams::Session),
                      json::Field("thread", &DebugRunToParams::Thread), json::Field("path", &DebugRunToParams::Path),
                      json::Field("line", &DebugRunToParams::Line)};
  }
};

struct DebugEvaluateParams {
  std::string Session;
  // Written even when it is 0, so a request without a frame says so openly.
  int64_t Frame = 0;  // 0: none
  std::string Expression;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("session", &DebugEvaluateParams::Session),
                      json::Field("frame", &DebugEvaluateParams::Frame),
                      json::Field("expression", &DebugEvaluateParams::Expression)};
  }
};

// Asks for the children behind a reference, all of them or a part. Start and Count are left out at
// 0, so a request for every child is just the session and the ref.
struct DebugVariablesParams {
  std::string Session;
  // A value received as DebugScope::Ref or DebugVariable::Ref.
  int64_t Ref = 0;
  int Start = 0;
  int Count = 0;  // 0: every child
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("session", &DebugVariablesParams::Session),
                      json::Field("ref", &DebugVariablesParams::Ref),
                      json::Field("start", &DebugVariablesParams::Start, json::OmitEmpty),
                      json::Field("count", &DebugVariablesParams::Count, json::OmitEmpty)};
  }
};

// DebugVariable carries no id of its own, so the variable to change is named by Ref and Name
// together.
struct DebugSetVariableParams {
  std::string Session;
  int64_t Ref = 0;
  std::string Name;
  // Sent as text without a type, so its meaning is left to the receiving side. An empty value is
  // still written, which keeps it apart from a missing one.
  std::string Value;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("session", &DebugSetVariableParams::Session),
                      json::Field("ref", &DebugSetVariableParams::Ref),
                      json::Field("name", &DebugSetVariableParams::Name),
                      json::Field("value", &DebugSetVariableParams::Value)};
  }
};

struct DebugThread {
  // The qualified id that DebugThreadParams and DebugRunToParams take back.
  int64_t ID = 0;
  std::string Name;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &DebugThread::ID), json::Field("name", &DebugThread::Name)};
  }
  bool operator==(const DebugThread&) const = default;
};

struct DebugThreads {
  std::vector<DebugThread> Threads;
  static constexpr auto JsonFields() { return std::tuple{json::Field("threads", &DebugThreads::Threads)}; }
};

// A frame inside the checkout has a path, and one outside it falls back on source; whichever is
// empty is left out. Line and col are written even at 0.
struct DebugFrame {
  int64_t ID = 0;
  std::string Name;
  std::string Path;    // relative to the checkout; empty outside it
  std::string Source;  // the source's name, when there is no path
  int Line = 0;
  int Col = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &DebugFrame::ID), json::Field("name", &DebugFrame::Name),
                      json::Field("path", &DebugFrame::Path, json::OmitEmpty),
                      json::Field("source", &DebugFrame::Source, json::OmitEmpty),
                      json::Field("line", &DebugFrame::Line), json::Field("col", &DebugFrame::Col)};
  }
  bool operator==(const DebugFrame&) const = default;
};

// A frame has no depth member, so the order of this list is what tells a client how the calls
// nest; keep it when copying or filtering.
struct DebugStack {
  std::vector<DebugFrame> Frames;
  static constexpr auto JsonFields() { return std::tuple{json::Field("frames", &DebugStack::Frames)}; }
};

struct DebugScope {
  std::string Name;
  // Always written, even at 0, whereas DebugVariable leaves a 0 out. A client should treat a
  // missing ref and a 0 alike.
  int64_t Ref = 0;  // 0: nothing to expand
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &DebugScope::Name), json::Field("ref", &DebugScope::Ref)};
  }
  bool operator==(const DebugScope&) const = default;
};

struct DebugScopes {
  std::vector<DebugScope> Scopes;
  static constexpr auto JsonFields() { return std::tuple{json::Field("scopes", &DebugScopes::Scopes)}; }
};

// A number without children might read {"name":"n","value":"3","type":"number"}. One that can be
// expanded also carries a ref, which goes back in DebugVariablesParams to fetch the next level, so
// a tree is loaded step by step.
struct DebugVariable {
  std::string Name;
  std::string Value;
  std::string Type;
  int64_t Ref = 0;
  // Lets a client plan its Start and Count before fetching a long array. It counts indexed
  // children alone, so it need not equal the number of all children.
  int64_t Indexed = 0;  // the adapter's count of indexed children
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &DebugVariable::Name), json::Field("value", &DebugVariable::Value),
                      json::Field("type", &DebugVariable::Type, json::OmitEmpty),
                      json::Field("ref", &DebugVariable::Ref, json::OmitEmpty),
                      json::Field("indexed", &DebugVariable::Indexed, json::OmitEmpty)};
  }
  bool operator==(const DebugVariable&) const = default;
};

// Holds neither the start nor a total, so a client that asked for a part has to remember which
// part this answers.
struct DebugVariables {
  std::vector<DebugVariable> Variables;
  static constexpr auto JsonFields() { return std::tuple{json::Field("variables", &DebugVariables::Variables)}; }
};

}  // namespace qm::proto
