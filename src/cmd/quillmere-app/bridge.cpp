/*
 * Turns the page's text messages into checked values and builds the scripts that answer it,
 * without keeping state between calls. readMessage accepts a fixed set of texts and prefixes,
 * decodes the payload and passes an address to open through webAddress; whatever fails on the way
 * comes back as no message. fromPage compares a sender with the page and is separate, so the
 * caller has to ask it as well. folderReply builds its JSON and wraps it with pageEvent.
 */
#include "cmd/quillmere-app/bridge.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

#include "lib/json/writer.hpp"

namespace qm::app {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return o;
}

// The code point of the valid sequence at s[i] of length n.
char32_t codePoint(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return char32_t(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    // The lead byte gives its low bits and each following byte six more: C3 A9 becomes (0x03 << 6)
    // | 0x29 = 0xE9.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Characters an address handed to another program never holds: controls,
// what a shell would read, blanks, and what is invisible or turns text around.
bool refused(char32_t c) {
  if (c < 0x20 || c == 0x7F || c == 0x85) return true;
  switch (c) {
    case ';': case '|': case '`': case '$': case '\\': case '<': case '>': case ' ':
      return true;
    default: break;
  }
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF || (c >= 0x2060 && c <= 0x2064) || (c >= 0x206A && c <= 0x206F) ||
         (c >= 0xFFF0 && c <= 0xFFFF);
}

struct origin {
  std::string scheme, hostPort;
};

// Gives nothing for a relative reference, a scheme other than http and https, or a missing host,
// so about:blank and file addresses have no origin here. Scheme and host are lowered, since both
// compare without regard to case.
std::optional<origin> originOf(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u || !u->has_scheme()) return std::nullopt;
  std::string scheme = lower(u->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  return origin{scheme, lower(u->encoded_host_and_port())};
}

}  // namespace

std::optional<pageMessage> readMessage(std::string_view text) {
  pageMessage m;
  if (text == MsgChooseFolder || text == MsgReady || text == MsgNotifyTest) {
    m.kind = std::string(text);
    return m;
  }
  if (startsWith(text, MsgNotify)) {
    m.kind = MsgNotify;
    // sizeof counts the closing zero of the array, hence the - 1. DecodeInto's result is true on
    // failure.
    if (json::DecodeInto(text.substr(sizeof MsgNotify - 1), m.prefs)) return std::nullopt;
    return m;
  }
  if (startsWith(text, MsgMenu)) {
    m.kind = MsgMenu;
    auto rest = text.substr(sizeof MsgMenu - 1);
    // A null decodes into an empty list; only an array is the page's actions.
    auto j = json::Parse(rest);
    if (!j || !j->is_array()) return std::nullopt;
    if (json::DecodeInto(rest, m.menu)) return std::nullopt;
    return m;
  }
  if (startsWith(text, MsgOpen)) {
    auto rest = text.substr(sizeof MsgOpen - 1);
    auto j = json::Parse(rest);
    if (!j || !j->is_string()) return std::nullopt;
    auto url = webAddress(j->get_ref<const std::string&>());
    if (!url) return std::nullopt;
    m.kind = MsgOpen;
    m.url = *url;
    return m;
  }
  return std::nullopt;
}

bool fromPage(std::string_view origin, std::string_view page) {
  auto o = originOf(origin);
  auto p = originOf(page);
  // Two addresses without an origin do not match: both sides must be there before they are
  // compared.
  return o && p && o->scheme == p->scheme && o->hostPort == p->hostPort;
}

std::optional<std::string> webAddress(std::string_view text) {
  std::string ascii;
  for (size_t i = 0; i < text.size();) {
    size_t n = json::UTF8SeqLen(text, i);
    // A length of 0 marks bytes that are not UTF-8. It must end the loop, since i would not move
    // on.
    if (n == 0 || refused(codePoint(text, i, n))) return std::nullopt;
    if (n == 1) {
      ascii += text[i];
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      // Bytes outside ASCII are percent-encoded, as parse_uri accepts only ASCII: C3 A9 becomes
      // %C3%A9.
      for (size_t k = 0; k < n; ++k) {
        auto c = static_cast<unsigned char>(text[i + k]);
        ascii += '%';
        ascii += hex[c >> 4];
        ascii += hex[c & 15];
      }
    }
    i += n;
  }
  auto r = boost::urls::parse_uri(ascii);
  if (!r) return std::nullopt;
  std::string scheme = lower(r->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!r->has_authority() || r->encoded_host().empty() || r->has_userinfo()) return std::nullopt;
  boost::urls::url u(*r);
  u.normalize();
  std::string out(u.buffer());
  // Normalising decodes only unreserved characters, so nothing refused comes back.
  for (char c : out)
    if (refused(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

// detailJSON goes into the script as it stands, so it must already be complete JSON; name is
// quoted here.
std::string pageEvent(std::string_view name, std::string_view detailJSON) {
  std::string s = "window.dispatchEvent(new CustomEvent(";
  json::AppendString(s, name);
  s += ",{detail:";
  s += detailJSON;
  s += "}))";
  return s;
}

std::string folderReply(std::string_view path, std::optional<std::string> err) {
  json::Writer w;
  w.BeginObject();
  // An error passed in wins over the path; a path that cannot be written as JSON text becomes an
  // error.
  if (!err && !path.empty() && !json::ValidUTF8(path)) err = "the folder's name is not valid text";
  if (err) {
    w.Key("error");
    w.String(*err);
  } else if (!path.empty()) {
    w.Key("path");
    w.String(path);
  }
  w.EndObject();
  return pageEvent(EventFolder, w.Take());
}

std::vector<command> waiting(std::vector<command> queue, const std::string& kind, const std::string& id,
                             const std::string& page) {
  if (page.empty()) return queue;
  // Erasing before appending puts the newest at the end: session a, quit, then session b leaves
  // quit, session b.
  std::erase_if(queue, [&](const command& c) { return c.Kind == kind; });
  queue.push_back(command{kind, id});
  return queue;
}

}  // namespace qm::app
