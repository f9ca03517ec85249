// Wire records of the language servers: positions and spans in a document (zero-
// based lines, UTF-16 columns), a server slot's state ("lsp.status") and a file's
// diagnostics ("lsp.diagnostics"), and the records of the lsp.* methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::proto {

// Character counts UTF-16 units, not bytes or code points: after "a" and one emoji outside the
// basic plane it is 3, since the emoji takes two units.
struct LSPPosition {
  int64_t Line = 0;
  int64_t Character = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("line", &LSPPosition::Line), json::Field("character", &LSPPosition::Character)};
  }
  bool operator==(const LSPPosition&) const = default;
};

// In LSP the end is exclusive: from 0:4 to 0:7 covers three units of the first line, and equal
// ends mark a bare position. A default range is therefore 0:0 to 0:0, a real place and not a sign
// of "none".
struct LSPRange {
  LSPPosition Start, End;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("start", &LSPRange::Start), json::Field("end", &LSPRange::End)};
  }
  bool operator==(const LSPRange&) const = default;
};

struct LSPDiagnostic {
  LSPRange Range;
  // The default 0 lies outside the four levels and is still written, so a reader must be ready for
  // it.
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
  // An empty list keeps its key, so the record can say that a file has no diagnostics left.
  std::vector<LSPDiagnostic> Diagnostics;
  static constexpr auto JsonFields() {
    using R = LSPFileDiagnostics;
    // Embed brings in the base's fields, so keys added to CheckoutParams need no change here.
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("language", &R::Language), json::Field("path", &R::Path),
                      json::Field("diagnostics", &R::Diagnostics)};
  }
  // A defaulted comparison also compares the base, so equal diagnostics of two different checkouts
  // are not equal records.
  bool operator==(const LSPFileDiagnostics&) const = default;
};

// A server slot: "stopped", "starting", "running", "failed" or "missing".
struct LSPServer : CheckoutParams {
  // Together with the checkout fields of the base this tells one slot from another;
  // LSPRestartParams carries the same pair.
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

// Both lists are flat. A file's entry is matched to its server by the checkout fields and Language
// that each entry carries, not by its index.
struct LSPStatusResult {
  std::vector<LSPServer> Servers;
  std::vector<LSPFileDiagnostics> Files;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("servers", &LSPStatusResult::Servers), json::Field("files", &LSPStatusResult::Files)};
  }
  bool operator==(const LSPStatusResult&) const = default;
};

// ---- requests ----

struct LSPPositionParams : PathParams {
  int64_t Line = 0;
  int64_t Character = 0;
  static constexpr auto JsonFields() {
    using R = LSPPositionParams;
    return std::tuple{json::Embed<PathParams>(), json::Field("line", &R::Line), json::Field("character", &R::Character)};
  }
  bool operator==(const LSPPositionParams&) const = default;
};

// Unlike the position above, the range is a nested object under "range".
struct LSPRangeParams : PathParams {
  LSPRange Range;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<PathParams>(), json::Field("range", &LSPRangeParams::Range)};
  }
  bool operator==(const LSPRangeParams&) const = default;
};

// Builds on the position request in two steps: LSPPositionParams embeds PathParams in turn, so
// path, line and character all arrive through the one Embed.
struct LSPHierarchyParams : LSPPositionParams {
  std::string Kind;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<LSPPositionParams>(), json::Field("kind", &LSPHierarchyParams::Kind)};
  }
  bool operator==(const LSPHierarchyParams&) const = default;
};

// The same position fields as LSPHierarchyParams, with the new name always written, even when
// empty; the record itself does not reject an empty name.
struct LSPRenameParams : LSPPositionParams {
  std::string NewName;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<LSPPositionParams>(), json::Field("newName", &LSPRenameParams::NewName)};
  }
  bool operator==(const LSPRenameParams&) const = default;
};

// A document's whole current text.
struct LSPSyncParams : PathParams {
  // Written even when empty, since an emptied document is a valid state. The record holds no
  // version number and no list of changes, so the text has to stand on its own.
  std::string Text;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<PathParams>(), json::Field("text", &LSPSyncParams::Text)};
  }
  bool operator==(const LSPSyncParams&) const = default;
};

struct LSPCompletionDocParams : PathParams {
  // List repeats the number from LSPCompletion and Item the Resolve number of one of its items.
  // Item counts from 1, so the default 0 names no item.
  int64_t List = 0;
  int64_t Item = 0;
  static constexpr auto JsonFields() {
    using R = LSPCompletionDocParams;
    return std::tuple{json::Embed<PathParams>(), json::Field("list", &R::List), json::Field("item", &R::Item)};
  }
  bool operator==(const LSPCompletionDocParams&) const = default;
};

struct LSPFormatParams : PathParams {
  // Optional because a default LSPRange is the real, empty span 0:0 to 0:0 and could not be told
  // from "the whole file".
  std::optional<LSPRange> Range;  // none: the whole file
  // The default 0 is written as it stands, so the sender has to set a usable width.
  int64_t TabSize = 0;
  bool InsertSpaces = false;
  static constexpr auto JsonFields() {
    using R = LSPFormatParams;
    return std::tuple{json::Embed<PathParams>(), json::Field("range", &R::Range, json::OmitEmpty),
                      json::Field("tabSize", &R::TabSize), json::Field("insertSpaces", &R::InsertSpaces)};
  }
  bool operator==(const LSPFormatParams&) const = default;
};

struct LSPWorkspaceSymbolsParams : CheckoutParams {
  std::string Query;
  // Left out at 0, so a limit of zero and no limit given look the same to the receiver.
  int64_t Limit = 0;
  static constexpr auto JsonFields() {
    using R = LSPWorkspaceSymbolsParams;
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("query", &R::Query),
                      json::Field("limit", &R::Limit, json::OmitEmpty)};
  }
  bool operator==(const LSPWorkspaceSymbolsParams&) const = default;
};

struct LSPRestartParams : CheckoutParams {
  std::string Language;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("language", &LSPRestartParams::Language)};
  }
  bool operator==(const LSPRestartParams&) const = default;
};

// An absolute path a server pointed to.
struct LSPExternalParams {
  std::string Path;
  static constexpr auto JsonFields() { return std::tuple{json::Field("path", &LSPExternalParams::Path)}; }
  bool operator==(const LSPExternalParams&) const = default;
};

// ---- results ----

struct LSPSyncResult {
  LSPServer Server;
  static constexpr auto JsonFields() { return std::tuple{json::Field("server", &LSPSyncResult::Server)}; }
  bool operator==(const LSPSyncResult&) const = default;
};

struct LSPHover {
  std::string Text;
  // Absent when no span is given; a default range would wrongly point at the start of the file.
  std::optional<LSPRange> Range;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("text", &LSPHover::Text), json::Field("range", &LSPHover::Range, json::OmitEmpty)};
  }
  bool operator==(const LSPHover&) const = default;
};

// A place in a file of the checkout, or (external) an absolute path outside it.
struct LSPLocation {
  std::string Path;
  // Decides how Path is to be read, so check it before joining Path to the checkout's folder. It
  // is written even when false.
  bool External = false;
  LSPRange Range;
  std::string Preview;
  static constexpr auto JsonFields() {
    using R = LSPLocation;
    return std::tuple{json::Field("path", &R::Path), json::Field("external", &R::External),
                      json::Field("range", &R::Range), json::Field("preview", &R::Preview)};
  }
  bool operator==(const LSPLocation&) const = default;
};

struct LSPLocations {
  std::vector<LSPLocation> Locations;
  // Travels beside the list so that a shortened result is not taken for the full one.
  bool Truncated = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("locations", &LSPLocations::Locations), json::Field("truncated", &LSPLocations::Truncated)};
  }
  bool operator==(const LSPLocations&) const = default;
};

struct LSPExternalFile {
  std::string Text;
  static constexpr auto JsonFields() { return std::tuple{json::Field("text", &LSPExternalFile::Text)}; }
  bool operator==(const LSPExternalFile&) const = default;
};

struct LSPHierarchyItem {
  std::string Name;
  std::string Kind;
  std::string Detail;
  // Kind and Detail may be missing from the JSON, but name and location are always there.
  LSPLocation Location;
  static constexpr auto JsonFields() {
    using R = LSPHierarchyItem;
    return std::tuple{json::Field("name", &R::Name), json::Field("kind", &R::Kind, json::OmitEmpty),
                      json::Field("detail", &R::Detail, json::OmitEmpty), json::Field("location", &R::Location)};
  }
  bool operator==(const LSPHierarchyItem&) const = default;
};

struct LSPHierarchy {
  // The item asked about, kept apart from the Items found for it. Without one the key is left out,
  // while "items" stays, so the two cases of no item and an item with no relations remain
  // distinct.
  std::optional<LSPHierarchyItem> Item;
  std::vector<LSPHierarchyItem> Items;
  bool Truncated = false;
  static constexpr auto JsonFields() {
    using R = LSPHierarchy;
    return std::tuple{json::Field("item", &R::Item, json::OmitEmpty), json::Field("items", &R::Items),
                      json::Field("truncated", &R::Truncated)};
  }
  bool operator==(const LSPHierarchy&) const = default;
};

// An empty range makes the edit an insertion, and an empty NewText makes it a deletion. For
// example, the range 2:0 to 2:4 with an empty text removes the first four units of the third line.
struct LSPTextEdit {
  LSPRange Range;
  std::string NewText;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("range", &LSPTextEdit::Range), json::Field("newText", &LSPTextEdit::NewText)};
  }
  bool operator==(const LSPTextEdit&) const = default;
};

struct LSPFileEdit {
  std::string Path;
  // In LSP the ranges of one list all refer to the text before any edit. Applying them from the
  // last to the first keeps the earlier positions valid.
  std::vector<LSPTextEdit> Edits;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &LSPFileEdit::Path), json::Field("edits", &LSPFileEdit::Edits)};
  }
  bool operator==(const LSPFileEdit&) const = default;
};

// Carries its edits in full, grouped by file, so one action can change several files. The list is
// written even when empty.
struct LSPAction {
  std::string Title;
  std::string Kind;
  std::vector<LSPFileEdit> Files;
  static constexpr auto JsonFields() {
    using R = LSPAction;
    return std::tuple{json::Field("title", &R::Title), json::Field("kind", &R::Kind, json::OmitEmpty),
                      json::Field("files", &R::Files)};
  }
  bool operator==(const LSPAction&) const = default;
};

struct LSPActions {
  std::vector<LSPAction> Actions;
  static constexpr auto JsonFields() { return std::tuple{json::Field("actions", &LSPActions::Actions)}; }
  bool operator==(const LSPActions&) const = default;
};

// The range marks the text to be renamed and the placeholder is the text to offer for editing; the
// new name then goes out in LSPRenameParams.
struct LSPPrepareRename {
  LSPRange Range;
  std::string Placeholder;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("range", &LSPPrepareRename::Range),
                      json::Field("placeholder", &LSPPrepareRename::Placeholder)};
  }
  bool operator==(const LSPPrepareRename&) const = default;
};

// A parameter's place in a signature's label.
struct LSPSpan {
  int64_t Start = 0;
  int64_t End = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("start", &LSPSpan::Start), json::Field("end", &LSPSpan::End)};
  }
  bool operator==(const LSPSpan&) const = default;
};

struct LSPSignature {
  std::string Label;
  std::string Doc;
  // Holds only places, not names: the text of a parameter is cut out of Label, so changing Label
  // means computing these again.
  std::vector<LSPSpan> Params;
  static constexpr auto JsonFields() {
    using R = LSPSignature;
    return std::tuple{json::Field("label", &R::Label), json::Field("doc", &R::Doc, json::OmitEmpty),
                      json::Field("params", &R::Params)};
  }
  bool operator==(const LSPSignature&) const = default;
};

struct LSPSignatureHelp {
  std::vector<LSPSignature> Signatures;
  // Active is an index into Signatures and Parameter one into the parameters of that signature,
  // both from 0. With an empty list they are still 0, so check the sizes before using either.
  int64_t Active = 0;
  int64_t Parameter = 0;
  static constexpr auto JsonFields() {
    using R = LSPSignatureHelp;
    return std::tuple{json::Field("signatures", &R::Signatures), json::Field("active", &R::Active),
                      json::Field("parameter", &R::Parameter)};
  }
  bool operator==(const LSPSignatureHelp&) const = default;
};

// A hint has a position and not a range, because it is shown between characters and replaces none.
// Padding flags are left out when false.
struct LSPInlayHint {
  LSPPosition Position;
  std::string Label;
  std::string Kind;
  bool PadLeft = false;
  bool PadRight = false;
  static constexpr auto JsonFields() {
    using R = LSPInlayHint;
    return std::tuple{json::Field("position", &R::Position), json::Field("label", &R::Label),
                      json::Field("kind", &R::Kind, json::OmitEmpty), json::Field("padLeft", &R::PadLeft, json::OmitEmpty),
                      json::Field("padRight", &R::PadRight, json::OmitEmpty)};
  }
  bool operator==(const LSPInlayHint&) const = default;
};

struct LSPInlayHints {
  std::vector<LSPInlayHint> Hints;
  static constexpr auto JsonFields() { return std::tuple{json::Field("hints", &LSPInlayHints::Hints)}; }
  bool operator==(const LSPInlayHints&) const = default;
};

struct LSPCompletionItem {
  std::string Label;
  std::string Detail;
  std::string Doc;
  std::string Text;
  // When present, gives the exact range to replace along with its text; when absent, only Text is
  // at hand. The key is left out in that case.
  std::optional<LSPTextEdit> Edit;
  // Counting from 1 frees 0 to mean "nothing to resolve", which OmitEmpty then drops. If only the
  // first and third of three items can be resolved, their numbers are 1, 0 and 2, so this is not
  // the index in Items.
  int64_t Resolve = 0;  // its number in the list's resolvable items, from 1
  static constexpr auto JsonFields() {
    using R = LSPCompletionItem;
    return std::tuple{json::Field("label", &R::Label),   json::Field("detail", &R::Detail, json::OmitEmpty),
                      json::Field("doc", &R::Doc, json::OmitEmpty), json::Field("text", &R::Text),
                      json::Field("edit", &R::Edit, json::OmitEmpty), json::Field("resolve", &R::Resolve, json::OmitEmpty)};
  }
  bool operator==(const LSPCompletionItem&) const = default;
};

struct LSPCompletion {
  std::vector<LSPCompletionItem> Items;
  bool Incomplete = false;
  // Goes back in LSPCompletionDocParams to say which list an item number belongs to. At 0 it is
  // left out.
  int64_t List = 0;
  static constexpr auto JsonFields() {
    using R = LSPCompletion;
    return std::tuple{json::Field("items", &R::Items), json::Field("incomplete", &R::Incomplete),
                      json::Field("list", &R::List, json::OmitEmpty)};
  }
  bool operator==(const LSPCompletion&) const = default;
};

// Both fields can be missing at once, so an answer without any keys is valid and means there is
// nothing to add.
struct LSPCompletionDoc {
  std::string Doc;
  std::string Detail;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("doc", &LSPCompletionDoc::Doc, json::OmitEmpty),
                      json::Field("detail", &LSPCompletionDoc::Detail, json::OmitEmpty)};
  }
  bool operator==(const LSPCompletionDoc&) const = default;
};

// Edits without a path: they apply to one file, which the receiver knows from its own request.
// LSPFileEdit is the form that names its file.
struct LSPEdits {
  std::vector<LSPTextEdit> Edits;
  static constexpr auto JsonFields() { return std::tuple{json::Field("edits", &LSPEdits::Edits)}; }
  bool operator==(const LSPEdits&) const = default;
};

// Whole lines only, with no columns, so the record cannot say where in a line a fold begins.
struct LSPFold {
  int64_t StartLine = 0;
  int64_t EndLine = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("startLine", &LSPFold::StartLine), json::Field("endLine", &LSPFold::EndLine)};
  }
  bool operator==(const LSPFold&) const = default;
};

struct LSPFolds {
  std::vector<LSPFold> Folds;
  static constexpr auto JsonFields() { return std::tuple{json::Field("folds", &LSPFolds::Folds)}; }
  bool operator==(const LSPFolds&) const = default;
};

// A flat list in place of LSP's chain of nested parents. The type does not enforce any order or
// nesting of the ranges.
struct LSPSelectionRanges {
  std::vector<LSPRange> Ranges;
  static constexpr auto JsonFields() { return std::tuple{json::Field("ranges", &LSPSelectionRanges::Ranges)}; }
  bool operator==(const LSPSelectionRanges&) const = default;
};

struct LSPDocumentSymbol {
  std::string Name;
  std::string Kind;
  std::string Detail;
  LSPRange Range;
  // In LSP this is the part to select, such as the name, and lies within Range, which spans the
  // whole symbol.
  LSPRange Selection;
  // A vector may hold the type still being defined, which a plain or optional member could not.
  // Copying and comparing go down the whole tree, so their depth follows the nesting. A leaf
  // leaves the key out.
  std::vector<LSPDocumentSymbol> Children;
  static constexpr auto JsonFields() {
    using R = LSPDocumentSymbol;
    return std::tuple{json::Field("name", &R::Name),           json::Field("kind", &R::Kind),
                      json::Field("detail", &R::Detail, json::OmitEmpty), json::Field("range", &R::Range),
                      json::Field("selection", &R::Selection), json::Field("children", &R::Children, json::OmitEmpty)};
  }
  bool operator==(const LSPDocumentSymbol&) const = default;
};

struct LSPDocumentSymbols {
  std::vector<LSPDocumentSymbol> Symbols;
  // One flag for the whole tree: it does not tell which level lost symbols.
  bool Truncated = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("symbols", &LSPDocumentSymbols::Symbols),
                      json::Field("truncated", &LSPDocumentSymbols::Truncated)};
  }
  bool operator==(const LSPDocumentSymbols&) const = default;
};

struct LSPSymbol {
  std::string Name;
  std::string Kind;
  // Symbols found across the workspace come as a flat list, so the enclosing scope is given by
  // name here and not by nesting as in LSPDocumentSymbol.
  std::string Container;
  LSPLocation Location;
  static constexpr auto JsonFields() {
    using R = LSPSymbol;
    return std::tuple{json::Field("name", &R::Name), json::Field("kind", &R::Kind),
                      json::Field("container", &R::Container, json::OmitEmpty), json::Field("location", &R::Location)};
  }
  bool operator==(const LSPSymbol&) const = default;
};

struct LSPWorkspaceSymbols {
  std::vector<LSPSymbol> Symbols;
  bool Truncated = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("symbols", &LSPWorkspaceSymbols::Symbols),
                      json::Field("truncated", &LSPWorkspaceSymbols::Truncated)};
  }
  bool operator==(const LSPWorkspaceSymbols&) const = default;
};

}  // namespace qm::proto
