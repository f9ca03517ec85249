// The leading members of a large JSON object, for reading a record's fields
// from the start of a file without reading the rest (a shelf's header before
// its patch): Lead finds where the members the record needs end, and hands
// them back as an object text of their own for Parse or DecodeInto.
//
// The cut falls before the first member whose key the record does not hold
// (letter case ignored, as the reader matches keys), once every key the record
// always writes has been met; members before it are kept whatever they hold.
// A record's members that follow the cut are not seen, so this fits files in
// which the record's fields come first, each key once, as Encode writes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record.hpp"

namespace qm::json {

// A key Lead looks for; always: the record writes it even when empty.
struct LeadKey {
  std::string_view key;
  bool always = false;
};

// The keys of a record, embedded records' included, in description order.
template <Record T>
std::vector<LeadKey> LeadKeys();

struct Lead {
  enum Found {
    cut,   // object holds the members before the cut
    more,  // the text ends (or the object closes) before the cut: read on, or read the whole
    bad,   // the text is no JSON object
  } found = more;
  std::string object;  // "{", the leading members, "}"
};

// Where text, the start of a JSON object (Admit's rules), is cut for keys.
// Only the members' boundaries are scanned here: Parse of the object checks
// what they hold.
Lead LeadOf(std::string_view text, const std::vector<LeadKey>& keys);

// An object's member: its key, decoded, and its value's text as it stands.
struct Member {
  std::string key;
  std::string_view raw;
};

// The members of an object whose large values are kept as text and never
// parsed (an envelope around a large answer): only the boundaries of the
// members are scanned, so a value is checked by whoever parses it. Fails on a
// text that is no single object.
Result<std::vector<Member>> Members(std::string_view text);

namespace detail {
template <class R>
void AddLeadKeys(std::vector<LeadKey>& out) {
  std::apply(
      [&](const auto&... d) {
        auto one = [&](const auto& f) {
          if constexpr (requires { f.ptr; }) out.push_back({f.key, !(f.opts & OmitEmpty)});
          else AddLeadKeys<typename std::remove_cvref_t<decltype(f)>::base_type>(out);
        };
        (one(d), ...);
      },
      R::JsonFields());
}
}  // namespace detail

template <Record T>
std::vector<LeadKey> LeadKeys() {
  std::vector<LeadKey> out;
  detail::AddLeadKeys<T>(out);
  return out;
}

}  // namespace qm::json
