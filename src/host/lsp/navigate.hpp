// What the reading requests share: the client's caps on their answers, symbol
// kinds as words, the one-line previews of the places a server names, and the
// outline of a document made from a server's documentSymbol answer.
//
// Threads: a Previews belongs to one request; the rest is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/lsp/manager.hpp"
#include "proto/lsp_records.hpp"

namespace qm::lsp {

inline constexpr size_t HoverBytes = 8000;
inline constexpr size_t PreviewBytes = 200;
inline constexpr int64_t PreviewReads = 16 << 20;  // disk bytes one request's previews may read
inline constexpr size_t MaxLocations = 200;
inline constexpr size_t AnswerBudget = 819200;  // bytes, as each list counts them
inline constexpr size_t LocationCost = 150;     // counted for each place besides its path and preview
inline constexpr size_t MaxFolds = 5000;
inline constexpr size_t MaxSelectionRanges = 64;
inline constexpr size_t MaxOutline = 2000;
inline constexpr size_t SymbolTextBytes = 200;  // a symbol's name, detail and container
inline constexpr size_t MaxQueryBytes = 200;
inline constexpr int64_t MaxSearchLimit = 100;
inline constexpr size_t SearchCost = 200;
inline constexpr std::chrono::seconds SearchWithin{10};
inline constexpr size_t MaxHierarchyItems = 200;

// A server's answer as JSON; null when there is none or it does not parse.
json::Value Answer(std::string_view raw);
// The range under the key of an object, when there is one that reads.
std::optional<proto::LSPRange> RangeIn(const json::Value& v, std::string_view key);
// {"textDocument": {"uri": …}} of a document key in the folder.
json::Value TextDocument(const std::string& folder, const std::string& key);

// A symbol kind's word; empty for a number the protocol does not name.
std::string_view KindName(int64_t kind);

// The places one server names in one request, with the line each points at.
class Previews {
 public:
  Previews(Manager& m, std::shared_ptr<Manager::Slot> s);
  // A file inside the folder by its relative path and a preview of the start
  // line; a file outside by its absolute path, remembered for "lsp.external";
  // anything else by the URI itself.
  proto::LSPLocation Location(std::string_view uri, const proto::LSPRange& r);
  int64_t read() const { return read_; }

 private:
  const std::vector<std::string_view>& linesOf(const std::string& path);

  Manager& m_;
  std::shared_ptr<Manager::Slot> s_;
  std::map<std::string, std::string> texts_;  // open documents, then files read
  std::map<std::string, std::vector<std::string_view>> lines_;
  int64_t read_ = 0;
};

// A hierarchy item as the client sees it: name and detail cut, the kind's
// word, the place of its selection.
proto::LSPHierarchyItem ItemOf(Previews& pv, const std::string& name, int64_t kind, const std::string& detail,
                               const std::string& uri, const proto::LSPRange& selection);

// A documentSymbol answer (the tree or the flat list) as the outline of the
// document key in the folder.
proto::LSPDocumentSymbols Outline(std::string_view raw, const std::string& folder, const std::string& key);

}  // namespace qm::lsp
