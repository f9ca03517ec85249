// The editing help the servers give, turned into the client's records: their
// workspace edits as plain text edits per file of the checkout, parameter spans
// of signatures, hint labels, and the paths and parameters of file moves. The
// host never applies an edit nor runs a server's command; a workspace edit that
// would make, move or delete a file, or reach outside the folder or into git's
// own files, is refused whole.
//
// Threads: pure, but for FileEdits and MovePaths (they look at the disk); any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/json/record.hpp"
#include "proto/lsp_records.hpp"

namespace qm::lsp {

// The largest answer of an editing request, as JSON.
inline constexpr size_t MaxEditAnswer = 819200;
// Completion: items of one list, the bytes of one item's text, of one
// documentation and of all of a list's, and the largest item kept to resolve.
inline constexpr size_t MaxCompletionItems = 100;
inline constexpr size_t MaxCompletionText = 1000;
inline constexpr size_t CompletionDocBytes = 1000;
inline constexpr size_t CompletionDocsBytes = 65536;
inline constexpr size_t MaxResolvable = 16384;
inline constexpr size_t MaxActions = 20;
inline constexpr size_t MaxSignatures = 10;
inline constexpr size_t MaxHints = 2000;
// Labels, details and titles; a signature's label and documentation; a kind.
inline constexpr size_t LabelBytes = 200, SignatureBytes = 1000, SignatureDocBytes = 2000, KindBytes = 100;

// A document's edits in "documentChanges"; a non-empty kind is a file operation.
struct DocumentChange {
  std::string Kind;
  struct Doc {
    std::string URI;
    static constexpr auto JsonFields() { return std::tuple{json::Field("uri", &Doc::URI)}; }
  } TextDocument;
  std::vector<proto::LSPTextEdit> Edits;
  static constexpr auto JsonFields() {
    using R = DocumentChange;
    return std::tuple{json::Field("kind", &R::Kind), json::Field("textDocument", &R::TextDocument),
                      json::Field("edits", &R::Edits)};
  }
};

struct WorkspaceEdit {
  std::optional<std::map<std::string, std::vector<proto::LSPTextEdit>>> Changes;
  std::optional<std::vector<DocumentChange>> DocumentChanges;
  static constexpr auto JsonFields() {
    using R = WorkspaceEdit;
    return std::tuple{json::Field("changes", &R::Changes), json::Field("documentChanges", &R::DocumentChanges)};
  }
};

// A workspace edit read from JSON; none when it does not read.
std::optional<WorkspaceEdit> ReadWorkspaceEdit(const json::Value& v);

// The edit's text edits per file of the folder, sorted by path, each file's in
// the server's order; none when the edit makes, moves or deletes a file,
// reaches outside the folder or into a git folder, or names no file.
std::optional<std::vector<proto::LSPFileEdit>> FileEdits(const std::string& folder, const WorkspaceEdit& e);

// A parameter's place in a signature label, in UTF-16 code units: from a pair
// of offsets, or the first place its text stands; none when it is neither.
std::optional<proto::LSPSpan> ParamSpan(std::string_view label, const json::Value& raw);

// An inlay hint's label: a string, or the values of its parts joined.
std::string HintLabel(const json::Value& raw);

// The moved and the new path of a move inside the folder, cleaned; refuses the
// folder itself, paths outside it and git's own files.
Result<std::pair<std::string, std::string>> MovePaths(const std::string& folder, std::string_view from,
                                                      std::string_view to);
// The "workspace/willRenameFiles" and "workspace/didRenameFiles" parameters.
json::Value MoveFiles(const std::string& folder, const std::string& from, const std::string& to);

}  // namespace qm::lsp
