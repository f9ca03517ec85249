// What the host tells a language server and how it reads what the server says
// on its own: the "initialize" parameters (capabilities announced, workspace
// folders, per-language options), the server's capabilities as flags, the
// workspace folders and their changes, the answers to the server's requests,
// published diagnostics and the event made of them, "textDocument/didOpen",
// hover markup flattened into text, and paths as file URIs. Positions are
// UTF-16 code units, the only encoding announced.
//
// Threads: pure, but for WorkspaceFolders (reads the disk); any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/lsp/languages.hpp"
#include "host/lsp/rpc.hpp"
#include "lib/json/record.hpp"
#include "proto/lsp_records.hpp"

namespace qm::lsp {

// What a server offers; an entry counts when present and neither false nor null.
struct Capabilities {
  bool formatting = false, rangeFormatting = false, folding = false, symbols = false, prepareRename = false,
       signatureHelp = false, inlayHints = false, selectionRange = false, implementation = false,
       typeDefinition = false, callHierarchy = false, typeHierarchy = false, willRename = false, didRename = false,
       resolveCompletion = false, folderChanges = false;
};
// The "capabilities" object of an "initialize" answer. Fails on text that is
// not JSON, a "resolveProvider" that is not a boolean, or a "workspace" that is
// not an object.
Result<Capabilities> ReadCapabilities(std::string_view raw);

struct WorkspaceFolder {
  std::string URI, Name;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("uri", &WorkspaceFolder::URI), json::Field("name", &WorkspaceFolder::Name)};
  }
  bool operator==(const WorkspaceFolder&) const = default;
};
// The folder's repositories below it, or the folder itself when it is one (or holds none).
std::vector<WorkspaceFolder> WorkspaceFolders(const std::string& folder);
// The "workspace/didChangeWorkspaceFolders" parameters, or none when nothing changed.
std::optional<json::Value> FoldersChange(const std::vector<WorkspaceFolder>& was,
                                         const std::vector<WorkspaceFolder>& now);

// The code-action kinds asked for.
inline constexpr std::string_view ActionKinds[] = {"quickfix", "refactor", "source.organizeImports"};

// The "initialize" parameters for a server of the language in the folder.
json::Value InitParams(const std::string& folder, const Language& l, const std::string& program,
                       const std::vector<WorkspaceFolder>& folders);

// The answer to a server's request: settings are what configure gave (null for
// none), folders computes the workspace folders afresh.
RPC::Answer ServeCall(const json::Value& settings, const std::function<std::vector<WorkspaceFolder>()>& folders,
                      const std::string& method, const json::RawJSON& params);
inline constexpr size_t MaxConfigurationItems = 100;

// A diagnostic as a server publishes it (kept whole for code actions).
struct RawDiagnostic {
  proto::LSPRange Range;
  int64_t Severity = 0;
  json::RawJSON Code;
  std::string Source;
  std::string Message;
  json::RawJSON Data;
  static constexpr auto JsonFields() {
    using R = RawDiagnostic;
    return std::tuple{json::Field("range", &R::Range),       json::Field("severity", &R::Severity, json::OmitEmpty),
                      json::Field("code", &R::Code, json::OmitEmpty), json::Field("source", &R::Source, json::OmitEmpty),
                      json::Field("message", &R::Message),   json::Field("data", &R::Data, json::OmitEmpty)};
  }
  bool operator==(const RawDiagnostic&) const = default;
};
// "textDocument/publishDiagnostics"' parameters; none when they do not read.
struct Published {
  std::string URI;
  std::optional<int64_t> Version;
  std::vector<RawDiagnostic> Diagnostics;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("uri", &Published::URI), json::Field("version", &Published::Version),
                      json::Field("diagnostics", &Published::Diagnostics)};
  }
};
std::optional<Published> ReadPublished(const json::RawJSON& params);
inline constexpr size_t MaxDiagnosticsPerFile = 200;
inline constexpr size_t MaxFilesWithDiagnostics = 2000;
// The event of a file's diagnostics: severities outside 1 to 4 read 1 (an error),
// messages and sources cut, codes and data left out.
proto::LSPFileDiagnostics FileDiagnostics(const proto::CheckoutParams& at, const std::string& language,
                                          const std::string& path, const std::vector<RawDiagnostic>& list);
inline constexpr size_t MessageBytes = 1000, SourceBytes = 60;

// At most n bytes, cut at a character boundary and ended with "..." when longer.
std::string Cut(std::string_view text, size_t n);
// A hover's contents (a string, markup or a language-tagged string, or a list of
// them) as text; a tagged value becomes a fenced block.
std::string HoverText(std::string_view raw);

// "textDocument/didOpen"' parameters.
json::Value DidOpenParams(const std::string& uri, const std::string& languageId, int64_t version,
                          const std::string& text);

// A path as a file URI; the URI's path, cleaned, when it names a local file.
std::string ToURI(std::string_view path);
std::optional<std::string> FromURI(std::string_view uri);
// The URI's path relative to the folder, and whether it is a file inside it.
std::pair<std::string, bool> Relative(const std::string& folder, std::string_view uri);
// The relative path as the disk spells it. This file system tells names apart
// by case, so a path is the disk's own spelling: "Main.go" and "main.go" are two files.
inline constexpr bool CaseInsensitive = false;
inline std::string OnDisk(const std::string&, const std::string& path) { return path; }

}  // namespace qm::lsp
