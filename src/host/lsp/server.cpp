/*
 * Shapes both directions of the talk with a language server and keeps no state between calls.
 * Going out, WorkspaceFolders looks for repositories, InitParams puts such a list into the opening
 * request, and FoldersChange compares two of them later. Coming in, JSON is read member by member
 * and a member of the wrong type mostly counts as absent, though ReadCapabilities refuses a few
 * shapes outright. Paths cross the border through ToURI and FromURI, and Relative tests the
 * decoded, cleaned path against the folder, not the URI's text.
 */
#include "host/lsp/server.hpp"

#include <algorithm>
#include <cctype>

#include "host/api/text.hpp"
#include "host/files/checkout.hpp"
#include "host/files/confine.hpp"
#include "lib/base/escape.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

namespace qm::lsp {

namespace {

// A provider may be given as true or as an options object, so even an empty {} counts as offered.
bool offered(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>());
}

// The pointer leads into o and holds while o lives unchanged. A missing member and one of another
// type both give null.
const json::Value* object(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? &*it : nullptr;
}

// A trailing slash would give an empty name, so the path should be cleaned first.
std::string lastElement(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Capabilities> ReadCapabilities(std::string_view raw) {
  // Empty text reads as null and so as a server without capabilities, not as a parse error.
  auto v = json::Parse(raw.empty() ? std::string_view("null") : raw);
  if (!v) return Fail(v.error());
  Capabilities c;
  if (v->is_null()) return c;
  if (!v->is_object()) return Fail(base::New("the server's capabilities are not an object"));
  const json::Value& o = *v;
  c.formatting = offered(o, "documentFormattingProvider");
  c.rangeFormatting = offered(o, "documentRangeFormattingProvider");
  c.folding = offered(o, "foldingRangeProvider");
  c.symbols = offered(o, "documentSymbolProvider");
  // A plain true here means renaming without the prepare step: object() gives null for it and the
  // flag stays false.
  if (auto* r = object(o, "renameProvider")) {
    auto p = r->find("prepareProvider");
    c.prepareRename = p != r->end() && p->is_boolean() && p->get<bool>();
  }
  c.signatureHelp = offered(o, "signatureHelpProvider");
  c.inlayHints = offered(o, "inlayHintProvider");
  c.selectionRange = offered(o, "selectionRangeProvider");
  c.implementation = offered(o, "implementationProvider");
  c.typeDefinition = offered(o, "typeDefinitionProvider");
  c.callHierarchy = offered(o, "callHierarchyProvider");
  c.typeHierarchy = offered(o, "typeHierarchyProvider");
  if (auto w = o.find("workspace"); w != o.end() && !w->is_null()) {
    // A wrong type fails the whole read here, while a wrong "fileOperations" or "workspaceFolders"
    // inside is passed over.
    if (!w->is_object()) return Fail(base::New("the server's workspace capabilities are not an object"));
    if (auto* f = object(*w, "fileOperations")) {
      c.willRename = offered(*f, "willRename");
      c.didRename = offered(*f, "didRename");
    }
    // The protocol allows a registration id string here as well as a boolean, and offered() takes
    // both.
    if (auto* f = object(*w, "workspaceFolders")) c.folderChanges = offered(*f, "changeNotifications");
  }
  if (auto* comp = object(o, "completionProvider")) {
    if (auto r = comp->find("resolveProvider"); r != comp->end() && !r->is_null()) {
      if (!r->is_boolean()) return Fail(base::New("the server's resolveProvider is not a boolean"));
      c.resolveCompletion = r->get<bool>();
    }
  }
  return c;
}

std::vector<WorkspaceFolder> WorkspaceFolders(const std::string& folder) {
  std::vector<WorkspaceFolder> out;
  // An empty path stands for the folder itself and is passed over: paths "", "a" and "b/c" give
  // two entries, named "a" and "b/c".
  for (const auto& r : files::Repos(folder))
    if (!r.Path.empty()) out.push_back({ToURI(base::Join({folder, r.Path})), r.Path});
  // The list thus has at least one entry, which InitParams then announces.
  if (out.empty()) out.push_back({ToURI(folder), lastElement(base::Clean(folder))});
  return out;
}

std::optional<json::Value> FoldersChange(const std::vector<WorkspaceFolder>& was,
                                         const std::vector<WorkspaceFolder>& now) {
  // Gives the entries of the first list that the second lacks. Both URI and name are compared, so
  // a folder that changed just its name is reported as removed and added.
  auto missing = [](const std::vector<WorkspaceFolder>& from, const std::vector<WorkspaceFolder>& in) {
    json::Value out = json::Value::array();
    for (const auto& f : from)
      if (std::find(in.begin(), in.end(), f) == in.end()) out.push_back({{"uri", f.URI}, {"name", f.Name}});
    return out;
  };
  // From a, b to b, c this adds c and removes a. A mere change of order finds nothing on either
  // side.
  json::Value added = missing(now, was), removed = missing(was, now);
  if (added.empty() && removed.empty()) return std::nullopt;
  json::Value p = json::Value::object();
  // Both lists are sent even when one is empty, as the protocol requires both members.
  p["event"]["added"] = std::move(added);
  p["event"]["removed"] = std::move(removed);
  return p;
}

json::Value InitParams(const std::string& folder, const Language& l, const std::string& program,
                       const std::vector<WorkspaceFolder>& folders) {
  using V = json::Value;
  // Languages without a branch below send an empty object as their options.
  V init = V::object();
  if (l.name == "ruff") {
    init = V::parse(R"({"settings":{"lint":{"enable":false},"format":{"backend":"internal"}}})");
  } else if (l.name == "typescript") {
    init["disableAutomaticTypingAcquisition"] = true;
    // When no path is found the member is left out, so the server is not handed an empty one.
    if (std::string ts = TSServer(program); !ts.empty()) init["tsserver"]["path"] = ts;
  }
  V kinds = V::array();
  for (auto k : ActionKinds) kinds.push_back(std::string(k));
  V docs = V::parse(R"({
    "synchronization": {},
    "publishDiagnostics": {"versionSupport": true},
    "hover": {"contentFormat": ["markdown", "plaintext"]},
    "definition": {},
    "references": {},
    "rename": {"prepareSupport": true},
    "signatureHelp": {"signatureInformation": {"documentationFormat": ["plaintext", "markdown"],
                                               "parameterInformation": {"labelOffsetSupport": true}}},
    "inlayHint": {},
    "formatting": {},
    "rangeFormatting": {},
    "foldingRange": {"lineFoldingOnly": true},
    "selectionRange": {},
    "documentSymbol": {"hierarchicalDocumentSymbolSupport": true},
    "callHierarchy": {},
    "completion": {"completionItem": {"snippetSupport": false, "documentationFormat": ["plaintext", "markdown"],
                                      "resolveSupport": {"properties": ["documentation", "detail"]}}},
    "codeAction": {"codeActionLiteralSupport": {"codeActionKind": {"valueSet": []}},
                   "resolveSupport": {"properties": ["edit"]}, "dataSupport": true}
  })");
  // The empty list in the text above is a slot filled from ActionKinds, which keeps the kinds in
  // one place.
  docs["codeAction"]["codeActionLiteralSupport"]["codeActionKind"]["valueSet"] = kinds;
  V caps = V::object();
  caps["general"] = V::parse(R"({"positionEncodings":["utf-16"]})");
  caps["textDocument"] = std::move(docs);
  // What is announced here invites requests from the server: configuration, workspace folders and
  // dynamic registration come back through ServeCall, so the two must change together.
  caps["workspace"] = V::parse(R"({"configuration": true, "workspaceFolders": true,
    "didChangeWatchedFiles": {"dynamicRegistration": true}, "workspaceEdit": {"documentChanges": true},
    "fileOperations": {"willRename": true, "didRename": true}, "symbol": {}})");
  V wf = V::array();
  for (const auto& f : folders) wf.push_back({{"uri", f.URI}, {"name", f.Name}});
  V p = V::object();
  // Null gives the server no parent process to watch, so it will not exit on that ground.
  p["processId"] = nullptr;
  // The root is the folder itself even when the workspace folders name just the repositories below
  // it.
  p["rootUri"] = ToURI(folder);
  p["workspaceFolders"] = std::move(wf);
  p["initializationOptions"] = std::move(init);
  p["capabilities"] = std::move(caps);
  return p;
}

RPC::Answer ServeCall(const json::Value& settings, const std::function<std::vector<WorkspaceFolder>()>& folders,
                      const std::string& method, const json::RawJSON& params) {
  // The protocol matches values to items by position, so an item that is malformed or unknown
  // still gets its null. Items past the cap get no entry: 120 asked give 100 values. Parameters
  // that do not read give an empty list. A section is looked up as one whole key, so "a.b" is not
  // split at the dot.
  if (method == "workspace/configuration") {
    json::Value out = json::Value::array();
    auto p = json::Parse(params.text.empty() ? std::string_view("null") : std::string_view(params.text));
    if (p && p->is_object())
      if (auto items = p->find("items"); items != p->end() && items->is_array())
        for (size_t i = 0; i < items->size() && i < MaxConfigurationItems; ++i) {
          const json::Value& item = (*items)[i];
          json::Value v;  // null
          if (item.is_object() && settings.is_object())
            if (auto s = item.find("section"); s != item.end() && s->is_string())
              if (auto e = settings.find(s->get<std::string>()); e != settings.end()) v = *e;
          out.push_back(std::move(v));
        }
    return {out.dump(), std::nullopt};
  }
  if (method == "workspace/workspaceFolders") return {json::Encode(folders ? folders() : std::vector<WorkspaceFolder>{}), std::nullopt};
  // The server's own edits are turned down in a regular answer, not with an error.
  if (method == "workspace/applyEdit") return {R"({"applied":false})", std::nullopt};
  // These are acknowledged with null and nothing is recorded, so a registration has no effect
  // here.
  if (method == "client/registerCapability" || method == "client/unregisterCapability" ||
      method == "window/showMessageRequest" || method == "window/workDoneProgress/create")
    return {"null", std::nullopt};
  // This is JSON-RPC's code for a method that was not found.
  return {"", RPCError{-32601, "not supported"}};
}

std::optional<Published> ReadPublished(const json::RawJSON& params) {
  Published p;
  // DecodeInto yields an error when it fails, so a true value here means failure and the
  // half-filled record is dropped.
  if (params.text.empty() || json::DecodeInto(params.text, p)) return std::nullopt;
  return p;
}

proto::LSPFileDiagnostics FileDiagnostics(const proto::CheckoutParams& at, const std::string& language,
                                          const std::string& path, const std::vector<RawDiagnostic>& list) {
  proto::LSPFileDiagnostics e;
  // Assigning through the base class copies the checkout's fields in one go and leaves the event's
  // own fields alone.
  static_cast<proto::CheckoutParams&>(e) = at;
  e.Language = language;
  e.Path = path;
  // A diagnostic without a severity holds 0 and so becomes 1; 7 becomes 1 too, while 3 stays 3.
  for (const auto& d : list)
    e.Diagnostics.push_back({d.Range, d.Severity >= 1 && d.Severity <= 4 ? d.Severity : 1, Cut(d.Message, MessageBytes),
                             Cut(d.Source, SourceBytes)});
  return e;
}

std::string Cut(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // The dots come on top of n: a text of 61 bytes cut at 60 can give 63.
  return api::Clip(text, n) + "...";
}

std::string HoverText(std::string_view raw) {
  auto v = json::Parse(raw.empty() ? std::string_view("null") : raw);
  if (!v) return {};
  // A std::function, because the lambda calls itself for the elements of a list. Null, numbers and
  // booleans fall through to empty text.
  std::function<std::string(const json::Value&)> text = [&](const json::Value& x) -> std::string {
    if (x.is_string()) return x.get<std::string>();
    if (x.is_object()) {
      auto str = [&](const char* k) {
        auto it = x.find(k);
        return it != x.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      std::string lang = str("language"), value = str("value");
      if (!lang.empty()) return "```" + lang + "\n" + value + "\n```";
      return value;
    }
    if (x.is_array()) {
      std::string out;
      for (const auto& e : x) {
        std::string t = text(e);
        // Empty parts are dropped before the separator is added, so "a", "" and "b" give two
        // paragraphs with one blank line between them.
        if (t.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += t;
      }
      return out;
    }
    return {};
  };
  return text(*v);
}

json::Value DidOpenParams(const std::string& uri, const std::string& languageId, int64_t version,
                          const std::string& text) {
  json::Value p = json::Value::object();
  p["textDocument"] = {{"uri", uri}, {"languageId", languageId}, {"version", version}, {"text", text}};
  return p;
}

std::string ToURI(std::string_view path) {
  std::string out = "file://";
  if (path.empty() || path[0] != '/') out += '/';
  return out + base::PercentEscape(path, "-_.~$&+,/:;=@");
}

std::optional<std::string> FromURI(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) {
    // The cast matters because isalnum is undefined for negative char values. Schemes ignore case,
    // so FILE: is accepted as well.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "file") return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  // Fragment and query are cut before decoding, so an escaped %23 or %3F stays part of the file
  // name.
  if (size_t h = rest.find('#'); h != rest.npos) rest = rest.substr(0, h);
  if (size_t q = rest.find('?'); q != rest.npos) rest = rest.substr(0, q);
  std::string_view path;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (size_t at = host.rfind('@'); at != host.npos) host = host.substr(at + 1);
    if (!host.empty() && host != "localhost") return std::nullopt;
    path = slash == rest.npos ? std::string_view() : rest.substr(slash);
  } else if (rest.starts_with("/")) {
    path = rest;
  }
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    // Two digits must follow the sign: "/a%2" has 4 characters and the sign at 2, so 4 >= 4 gives
    // none.
    if (i + 2 >= path.size()) return std::nullopt;
    int a = hexValue(path[i + 1]), b = hexValue(path[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    // Decoding goes byte by byte: %20 is 2 * 16 + 0 = 32, a space, and a multi-byte character is
    // rebuilt from its separate escapes.
    decoded += char(a * 16 + b);
    i += 2;
  }
  // A NUL would end the path early wherever it is used: such a URI names no file.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  // Cleaning comes after decoding, so dots written as %2E are resolved like plain ones.
  return base::Clean(decoded);
}

std::pair<std::string, bool> Relative(const std::string& folder, std::string_view uri) {
  auto p = FromURI(uri);
  // A URI that names no local file is handed back unchanged, so the caller still has something to
  // show.
  if (!p) return {std::string(uri), false};
  auto rel = files::Inside(folder, *p);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) return {*p, false};
  return {*rel, true};
}

}  // namespace qm::lsp
