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
  std::string Session;
  std::string ProjectID;
  std::string Checkout;
  std::string Run;
  std::string State;  // "starting", "running", "stopped" or "ended"
  int64_t Thread = 0;
  std::string Reason;
  std::string Path;
  int Line = 0;
  std::string Error;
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
  bool operator==(const DebugState&) const = default;
};

struct DebugStarted {
  std::string Session;
  Terminal Term;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("session", &DebugStarted::Session), json::Field("terminal", &DebugStarted::Term)};
  }
};

struct DebugAdapters {
  std::string JSDebug;    // the js-debug command, its words joined by blanks
  std::string NoJSDebug;  // why Node.js programs cannot be debugged
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("jsDebug", &DebugAdapters::JSDebug, json::OmitEmpty),
                      json::Field("noJSDebug", &DebugAdapters::NoJSDebug, json::OmitEmpty)};
  }
  bool operator==(const DebugAdapters&) const = default;
};

struct DebugStartParams : CheckoutParams {
  std::string ID;       // the run configuration
  std::string Command;  // as the client showed it
  int Cols = 0;
  int Rows = 0;
  std::string Replace;  // a terminal to close first
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("id", &DebugStartParams::ID),
                      json::Field("command", &DebugStartParams::Command), json::Field("cols", &DebugStartParams::Cols),
                      json::Field("rows", &DebugStartParams::Rows),
                      json::Field("replace", &DebugStartParams::Replace, json::OmitEmpty)};
  }
};

struct DebugStartTestParams : CheckoutParams {
  std::string Dir;
  std::string Test;
  std::string ID;
  std::string File;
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

struct DebugSessionParams {
  std::string Session;
  static constexpr auto JsonFields() { return std::tuple{json::Field("session", &DebugSessionParams::Session)}; }
};

struct DebugBreakpoint {
  int Line = 0;
  std::string Condition;
  std::string Hits;
  std::string Log;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("line", &DebugBreakpoint::Line),
                      json::Field("condition", &DebugBreakpoint::Condition, json::OmitEmpty),
                      json::Field("hits", &DebugBreakpoint::Hits, json::OmitEmpty),
                      json::Field("log", &DebugBreakpoint::Log, json::OmitEmpty)};
  }
  bool operator==(const DebugBreakpoint&) const = default;
};

// A stored line the running adapter could not place, with its reason.
struct DebugUnplaced {
  int Line = 0;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("line", &DebugUnplaced::Line),
                      json::Field("message", &DebugUnplaced::Message, json::OmitEmpty)};
  }
  bool operator==(const DebugUnplaced&) const = default;
};

struct DebugFileBreakpoints {
  std::string Path;
  std::vector<DebugBreakpoint> Breakpoints;
  std::vector<DebugUnplaced> Unplaced;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &DebugFileBreakpoints::Path),
                      json::Field("breakpoints", &DebugFileBreakpoints::Breakpoints),
                      json::Field("unplaced", &DebugFileBreakpoints::Unplaced, json::OmitEmpty)};
  }
  bool operator==(const DebugFileBreakpoints&) const = default;
};

struct DebugBreakpoints {
  std::vector<DebugFileBreakpoints> Files;
  static constexpr auto JsonFields() { return std::tuple{json::Field("files", &DebugBreakpoints::Files)}; }
  bool operator==(const DebugBreakpoints&) const = default;
};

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

}  // namespace qm::proto
