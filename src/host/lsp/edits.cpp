/*
 * Turns what a language server sends for editing into the client's records. A workspace edit is
 * read from JSON, then regrouped per file of the folder, and refused whole if one part falls
 * outside. Parameter spans are counted in UTF-16 units, as the protocol does by default, while the
 * labels are held as UTF-8. For file moves, MovePaths checks and cleans both paths and MoveFiles
 * builds the parameters from a pair of them.
 */
#include "host/lsp/edits.hpp"

#include <algorithm>

#include "host/api/errors.hpp"
#include "host/files/confine.hpp"
#include "host/files/watchonly.hpp"
#include "host/lsp/server.hpp"
#include "lib/base/path.hpp"

namespace qm::lsp {

namespace {

// UTF-16 code units of UTF-8 text: four-byte characters count two.
int64_t utf16Len(std::string_view s) {
  int64_t n = 0;
  // Continuation bytes are skipped and a lead byte from F0 up counts once more: a two-byte and a
  // four-byte character give 1 + 2 = 3.
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;
  }
  return n;
}

}  // namespace

std::optional<WorkspaceEdit> ReadWorkspaceEdit(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  WorkspaceEdit e;
  json::ReadState st;
  json::Read(v, e, st);
  if (st.err) return std::nullopt;
  return e;
}

std::optional<std::vector<proto::LSPFileEdit>> FileEdits(const std::string& folder, const WorkspaceEdit& e) {
  // The map sorts by path and joins the edits of one file that come under several entries.
  std::map<std::string, std::vector<proto::LSPTextEdit>> byPath;
  auto add = [&](std::string_view uri, const std::vector<proto::LSPTextEdit>& edits) {
    auto [rel, inside] = Relative(folder, uri);
    // One false ends FileEdits with none, so edits gathered earlier are not handed out in part.
    if (!inside || files::InGit(folder, rel)) return false;
    auto& list = byPath[rel];
    list.insert(list.end(), edits.begin(), edits.end());
    return true;
  };
  if (e.Changes)
    for (const auto& [uri, edits] : *e.Changes)
      if (!add(uri, edits)) return std::nullopt;
  if (e.DocumentChanges)
    for (const auto& c : *e.DocumentChanges)
      if (!c.Kind.empty() || !add(c.TextDocument.URI, c.Edits)) return std::nullopt;
  if (byPath.empty()) return std::nullopt;
  std::vector<proto::LSPFileEdit> out;
  for (auto& [path, edits] : byPath) out.push_back({path, std::move(edits)});
  return out;
}

std::optional<proto::LSPSpan> ParamSpan(std::string_view label, const json::Value& raw) {
  int64_t len = utf16Len(label);
  if (raw.is_array() && raw.size() == 2 && raw[0].is_number_integer() && raw[1].is_number_integer()) {
    auto s = raw[0].get<int64_t>(), e = raw[1].get<int64_t>();
    // For the label "f(a, b)", 7 units long, [2, 3] is the span of a, while [2, 8] runs past the
    // end and gives none.
    if (0 <= s && s <= e && e <= len) return proto::LSPSpan{s, e};
    return std::nullopt;
  }
  if (raw.is_string()) {
    const auto& text = raw.get_ref<const std::string&>();
    // An empty text would be found at 0 and give an empty span.
    if (text.empty()) return std::nullopt;
    size_t at = label.find(text);
    if (at == std::string_view::npos) return std::nullopt;
    // find gives a byte offset, which is measured again in UTF-16 units: in "é(b)" the text b is
    // at byte 3 but starts at 2, so the span is 2 to 3.
    int64_t start = utf16Len(label.substr(0, at));
    return proto::LSPSpan{start, start + utf16Len(text)};
  }
  return std::nullopt;
}

std::string HintLabel(const json::Value& raw) {
  if (raw.is_string()) return raw.get<std::string>();
  std::string out;
  if (!raw.is_array()) return out;
  for (const auto& part : raw)
    if (part.is_object())
      if (auto v = part.find("value"); v != part.end() && v->is_string()) out += v->get_ref<const std::string&>();
  return out;
}

Result<std::pair<std::string, std::string>> MovePaths(const std::string& folder, std::string_view from,
                                                      std::string_view to) {
  std::pair<std::string, std::string> out{base::Clean(from), base::Clean(to)};
  // Both ends are checked, since a move could otherwise carry a file into .git or out of the
  // folder.
  for (const std::string* p : {&out.first, &out.second}) {
    auto clean = files::Clean(*p);
    if (!clean || *clean == ".")
      return Fail(api::Errorf(api::CodeInvalid, "a move is of a file or folder inside the open folder"));
    if (files::InGit(folder, *clean)) return Fail(api::Errorf(api::CodeInvalid, "git's own files cannot be moved here"));
  }
  return out;
}

json::Value MoveFiles(const std::string& folder, const std::string& from, const std::string& to) {
  return {{"files", json::Value::array({{{"oldUri", ToURI(folder + "/" + from)}, {"newUri", ToURI(folder + "/" + to)}}})}};
}

}  // namespace qm::lsp
