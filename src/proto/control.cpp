/*
 * Turns the text of a control payload into a Request, and turns an old answer plus a Patch into
 * the new answer, working on JSON text so that untouched values are never reparsed. ApplyPatch
 * splits the old object into members, sends the spliced arrays through ApplySplices, lays Set and
 * Unset over the result, then puts the joined text in canonical form and compares its digest.
 * Until that join the pieces are views into the old text, the patch and locally built arrays, so
 * all three have to stay alive and unmoved.
 */
#include "proto/control.hpp"

#include <deque>

#include "lib/base/gofmt.hpp"
#include "proto/digest.hpp"

namespace qm::proto {

base::Error Error::ToError() const { return base::Coded(Code, Message, Detail, Reason); }

namespace {

// The first byte is enough to tell the kind, as the value has already passed the scanner. An id of
// -1 reports the value "number -1", the field "Request.id" and the type "uint64".
base::Error typeError(std::string_view raw, std::string_view field, std::string_view type) {
  auto n = std::make_shared<base::JSONTypeError>();
  char c = raw.empty() ? 'n' : raw[0];
  if (c == '"') n->value = "string";
  else if (c == '{') n->value = "object";
  else if (c == '[') n->value = "array";
  else if (c == 't' || c == 'f') n->value = "bool";
  else n->value = "number " + std::string(raw);
  n->field = "Request." + std::string(field);
  n->type = std::string(type);
  return base::Error(std::move(n));
}

// Which field of Request a key names: exact first, then in any letter case.
int requestField(std::string_view key) {
  // The position here is the case number ReadRequest switches on, so a reordering has to be made
  // in both places.
  static constexpr std::string_view Keys[] = {"id", "method", "params", "have"};
  for (int i = 0; i < 4; ++i)
    if (key == Keys[i]) return i;
  for (int i = 0; i < 4; ++i)
    if (base::EqualFoldASCII(key, Keys[i])) return i;
  return -1;
}

}  // namespace

Result<Request> ReadRequest(std::string_view payload) {
  auto members = ScanObject(payload);
  if (!members) return Fail(members.error());
  Request r;
  for (const auto& m : *members) {
    const std::string_view v = m.Value;
    const int field = requestField(m.Key);
    // With "id":5 followed by "id":null the id stays 5. Params is let through, which keeps a sent
    // null apart from absent params.
    if (v == "null" && field != 2) continue;  // null leaves a field as it is
    switch (field) {
      case 0: {
        // A whole number: digits only (the scanner has checked the JSON grammar).
        uint64_t id = 0;
        bool ok = !v.empty();
        for (char c : v) {
          // The limit is tested before multiplying, so id cannot wrap. At the last digit of
          // 18446744073709551616, id is 1844674407370955161 and the limit (UINT64_MAX - 6) / 10 is
          // 1844674407370955160, so it is refused; a last digit of 5 just fits.
          if (c < '0' || c > '9' || id > (UINT64_MAX - uint64_t(c - '0')) / 10) {
            ok = false;
            break;
          }
          id = id * 10 + uint64_t(c - '0');
        }
        if (!ok) return Fail(typeError(v, "id", "uint64"));
        r.ID = id;
        break;
      }
      case 1:
      case 3: {
        if (v[0] != '"') return Fail(typeError(v, field == 1 ? "method" : "have", "string"));
        auto s = ScanString(v);
        if (!s) return Fail(s.error());
        (field == 1 ? r.Method : r.Have) = std::move(*s);
        break;
      }
      case 2:
        r.Params.text = std::string(v);
        break;
      default:
        break;
    }
  }
  // Checked after the loop, so a missing id, a null one and a 0 all end here, and for a repeated
  // key just the final value counts.
  if (r.ID == 0) return Fail(base::New("proto: a request needs an id other than 0"));
  if (r.Method.empty()) return Fail(base::New("proto: a request needs a method"));
  return r;
}

const base::Error& ErrBadPatch() {
  static const base::Error e = base::New("proto: patch does not apply");
  return e;
}

// Old [a,b,c,d] with {at 1, del 1, ins x} and {at 3, ins y}: copy a, skip b, add x; copy c, add y;
// then the rest, giving [a,x,c,y,d].
Result<std::vector<std::string_view>> ApplySplices(const std::vector<std::string_view>& old,
                                                   const std::vector<proto::Splice>& splices) {
  std::vector<std::string_view> out;
  out.reserve(old.size());
  size_t read = 0;
  for (const auto& sp : splices) {
    // The sign tests come first because the casts below would turn a negative number into a huge
    // one.
    if (sp.At < 0 || sp.Del < 0 || uint64_t(sp.At) < out.size())
      return Fail(base::Errorf("%w: a splice at %d lies before the %d elements already built", ErrBadPatch(), sp.At,
                               out.size()));
    uint64_t copy = uint64_t(sp.At) - out.size();
    // Comparing with what remains, rather than adding up, keeps huge values from wrapping. The
    // first test also guarantees that the last subtraction stays at 0 or above.
    if (copy > old.size() - read || uint64_t(sp.Del) > old.size() - read - copy)
      return Fail(base::Errorf("%w: a splice at %d runs past the %d old elements", ErrBadPatch(), sp.At, old.size()));
    out.insert(out.end(), old.begin() + std::ptrdiff_t(read), old.begin() + std::ptrdiff_t(read + copy));
    read += copy + uint64_t(sp.Del);
    for (const auto& e : sp.Ins) out.push_back(e.text.empty() ? std::string_view("null") : std::string_view(e.text));
  }
  out.insert(out.end(), old.begin() + std::ptrdiff_t(read), old.end());
  return out;
}

Result<std::string> ApplyPatch(std::string_view old, const proto::Patch& patch) {
  auto members = ScanObject(old);
  if (!members) return Fail(base::Errorf("%w: the old answer is not an object: %w", ErrBadPatch(), members.error()));
  std::map<std::string, std::string_view> m;
  for (const auto& e : *members) m[e.Key] = e.Value;  // the last of a repeated name wins
  // A deque, because emplace_back leaves earlier strings where they are. In a vector, growth could
  // move short strings and leave the views in m dangling.
  std::deque<std::string> made;
  for (const auto& [key, splices] : patch.Splice) {
    auto it = m.find(key);
    if (it == m.end()) return Fail(base::Errorf("%w: no member %q to splice", ErrBadPatch(), key));
    auto elems = ScanArray(it->second);
    if (!elems) return Fail(base::Errorf("%w: member %q is not an array", ErrBadPatch(), key));
    auto spliced = ApplySplices(*elems, splices);
    if (!spliced) return Fail(spliced.error());
    std::string& a = made.emplace_back("[");
    for (size_t i = 0; i < spliced->size(); ++i) {
      if (i) a += ',';
      a.append((*spliced)[i]);
    }
    a += ']';
    it->second = a;
  }
  // Set follows the splices and Unset follows Set, so a key named in both ends up removed.
  for (const auto& [key, v] : patch.Set) m[key] = v.text.empty() ? std::string_view("null") : std::string_view(v.text);
  for (const auto& key : patch.Unset) m.erase(key);
  std::string text = "{";
  for (const auto& [key, v] : m) {
    if (text.size() > 1) text += ',';
    json::AppendString(text, key);
    text += ':';
    text.append(v);
  }
  text += '}';
  auto canon = Canonical(text);
  if (!canon) return Fail(base::Errorf("%w: %w", ErrBadPatch(), canon.error()));
  std::string got = Digest(*canon);
  // This also catches a well-formed patch applied to the wrong old answer.
  if (got != patch.Check)
    return Fail(base::Errorf("%w: the patched answer has the digest %s, not %s", ErrBadPatch(), got, patch.Check));
  return std::move(*canon);
}

}  // namespace qm::proto
