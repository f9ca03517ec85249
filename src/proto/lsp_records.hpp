// Wire records of the language servers: positions and spans in a document (zero-
// based lines, UTF-16 columns), a server slot's state ("lsp.status") and a file's
// diagnostics ("lsp.diagnostics").
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::proto {

struct LSPPosition {
  int64_t Line = 0;
  int64_t Character = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("line", &LSPPosition::Line), json::Field("character", &LSPPosition::Character)};
  }
  bool operator==(const LSPPosition&) const = default;
};

struct LSPRange {
  LSPPosition Start, End;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("start", &LSPRange::Start), json::Field("end", &LSPRange::End)};
  }
  bool operator==(const LSPRange&) const = default;
};

struct LSPDiagnostic {
  LSPRange Range;
  int64_t Severity = 0;  // 1 error, 2 warning, 3 information, 4 hint
  std::string Message;
  std::string Source;
  static constexpr auto JsonFields() {
    using R = LSPDiagnostic;
    return std::tuple{json::Field("range", &R::Range), json::Field("severity", &R::Severity),
                      json::Field("message", &R::Message), json::Field("source", &R::Source, json::OmitEmpty)};
  }
  bool operator==(const LSPDiagnostic&) const = default;
};

// A file's diagnostics, its path relative to the server's folder.
struct LSPFileDiagnostics : CheckoutParams {
  std::string Language;
  std::string Path;
  std::vector<LSPDiagnostic> Diagnostics;
  static constexpr auto JsonFields() {
    using R = LSPFileDiagnostics;
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("language", &R::Language), json::Field("path", &R::Path),
                      json::Field("diagnostics", &R::Diagnostics)};
  }
  bool operator==(const LSPFileDiagnostics&) const = default;
};

// A server slot: "stopped", "starting", "running", "failed" or "missing".
struct LSPServer : CheckoutParams {
  std::string Language;
  std::string State;
  std::string Server;   // the program's command
  std::string Message;  // why it failed or is missing
  static constexpr auto JsonFields() {
    using R = LSPServer;
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("language", &R::Language), json::Field("state", &R::State),
                      json::Field("server", &R::Server), json::Field("message", &R::Message, json::OmitEmpty)};
  }
  bool operator==(const LSPServer&) const = default;
};

struct LSPStatusResult {
  std::vector<LSPServer> Servers;
  std::vector<LSPFileDiagnostics> Files;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("servers", &LSPStatusResult::Servers), json::Field("files", &LSPStatusResult::Files)};
  }
  bool operator==(const LSPStatusResult&) const = default;
};

}  // namespace qm::proto
