// Records: one description per record drives both its writer and its reader.
//
//   struct PathParams : CheckoutParams {
//     std::string Path;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::Embed<CheckoutParams>(), json::Field("path", &PathParams::Path)};
//     }
//   };
//
// Writing: fields in description order; OmitEmpty leaves out empty texts, zeros,
// false, empty lists and maps, and absent optionals; an embedded record's keys stand
// at the outer level. Map keys come out sorted.
// Reading is lenient: unknown keys are ignored, keys match fields whatever their
// letter case (an exact match wins), missing keys leave fields as they are. A value
// of the wrong type is recorded and the other fields are still filled, as Go's
// decoder does.
//
// Types a field may have: std::string, bool, integers, double, std::vector, std::map
// with text keys, std::optional, RawJSON, another record, or any type with ADL
// functions JsonWrite(Writer&, const T&) / JsonRead(const Value&, T&, ReadState&)
// (and optionally JsonEmpty(const T&)).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"
#include "lib/base/text.hpp"
#include "lib/json/writer.hpp"

namespace qm::json {

using Value = nlohmann::ordered_json;

inline constexpr unsigned OmitEmpty = 1;

// JSON text kept as it is; empty means null.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

template <class C, class M>
struct FieldDesc {
  std::string_view key;
  M C::*ptr;
  unsigned opts;
};

template <class B>
struct EmbedDesc {
  using base_type = B;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view key, M C::*p, unsigned opts = 0) {
  return {key, p, opts};
}

template <class B>
constexpr EmbedDesc<B> Embed() {
  return {};
}

template <class T>
concept Record = requires { T::JsonFields(); };

// The state of one read: the first type mismatch, and where it was.
struct ReadState {
  Error err;
  std::string field;
  void Mismatch(const Value& v, std::string_view type);
};

// ---- emptiness ----
template <class T> bool IsEmpty(const T& v);

namespace detail {
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class V, class C, class A> struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept HasJsonWrite = requires(Writer& w, const T& t) { JsonWrite(w, t); };
template <class T>
concept HasJsonRead = requires(const Value& v, T& t, ReadState& st) { JsonRead(v, t, st); };
template <class T>
concept HasJsonEmpty = requires(const T& t) { { JsonEmpty(t) } -> std::convertible_to<bool>; };

std::string_view TypeName(const Value& v);
}  // namespace detail

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (detail::HasJsonEmpty<T>) return JsonEmpty(v);
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) return v.empty();
  else if constexpr (detail::IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, RawJSON>) return v.text.empty();
  else return false;  // records are never empty
}

// ---- writing ----
template <class T> void Write(Writer& w, const T& v);

namespace detail {
template <class R> void WriteFields(Writer& w, const R& r);

template <class R, class D>
void WriteOne(Writer& w, const R& r, const D& d) {
  if constexpr (requires { d.ptr; }) {
    const auto& m = r.*(d.ptr);
    if ((d.opts & OmitEmpty) && IsEmpty(m)) return;
    w.Key(d.key);
    Write(w, m);
  } else {
    using B = typename std::remove_cvref_t<D>::base_type;
    WriteFields(w, static_cast<const B&>(r));
  }
}

template <class R>
void WriteFields(Writer& w, const R& r) {
  std::apply([&](const auto&... d) { (WriteOne(w, r, d), ...); }, R::JsonFields());
}
}  // namespace detail

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (detail::HasJsonWrite<T>) JsonWrite(w, v);
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) w.String(v);
  else if constexpr (std::is_same_v<T, bool>) w.Bool(v);
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) w.Int(int64_t(v));
  else if constexpr (std::is_integral_v<T>) w.Uint(uint64_t(v));
  else if constexpr (std::is_floating_point_v<T>) w.Double(double(v));
  else if constexpr (std::is_same_v<T, RawJSON>) w.Raw(v.text);
  else if constexpr (detail::IsOptional<T>::value) {
    if (v) Write(w, *v);
    else w.Null();
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (detail::IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    w.BeginObject();
    detail::WriteFields(w, v);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type");
  }
}

// Compact JSON of a value.
template <class T>
std::string Encode(const T& v) {
  Writer w(false);
  Write(w, v);
  return w.Take();
}

// Two-space indented JSON (state files), no final newline.
template <class T>
std::string EncodeIndent(const T& v) {
  Writer w(true);
  Write(w, v);
  return w.Take();
}

// ---- reading ----
template <class T> void Read(const Value& j, T& v, ReadState& st);

namespace detail {
template <class R>
bool ReadMember(const std::string& key, const Value& j, R& r, ReadState& st, bool exact);

template <class R, class D>
bool ReadOneMember(const std::string& key, const Value& j, R& r, ReadState& st, bool exact, const D& d) {
  if constexpr (requires { d.ptr; }) {
    if (exact ? key != d.key : !base::EqualFoldASCII(key, d.key)) return false;
    std::string saved = st.field;
    if (st.field.empty()) st.field = std::string(d.key);
    Read(j, r.*(d.ptr), st);
    st.field = saved;
    return true;
  } else {
    using B = typename std::remove_cvref_t<D>::base_type;
    return ReadMember(key, j, static_cast<B&>(r), st, exact);
  }
}

template <class R>
bool ReadMember(const std::string& key, const Value& j, R& r, ReadState& st, bool exact) {
  return std::apply([&](const auto&... d) { return (ReadOneMember(key, j, r, st, exact, d) || ...); }, R::JsonFields());
}

template <class I>
void ReadInt(const Value& j, I& v, ReadState& st) {
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u <= uint64_t(std::numeric_limits<I>::max())) {
      v = I(u);
      return;
    }
  } else if (j.is_number_integer()) {
    auto s = j.get<int64_t>();
    if constexpr (std::is_signed_v<I>) {
      if (s >= int64_t(std::numeric_limits<I>::min()) && s <= int64_t(std::numeric_limits<I>::max())) {
        v = I(s);
        return;
      }
    } else if (s >= 0 && uint64_t(s) <= uint64_t(std::numeric_limits<I>::max())) {
      v = I(s);
      return;
    }
  }
  st.Mismatch(j, "integer");
}
}  // namespace detail

template <class T>
void Read(const Value& j, T& v, ReadState& st) {
  if constexpr (detail::HasJsonRead<T>) {
    JsonRead(j, v, st);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    v.text = j.is_null() ? std::string() : j.dump(-1, ' ', false, Value::error_handler_t::replace);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    typename T::value_type e{};
    Read(j, e, st);
    v = std::move(e);
  } else {
    if (j.is_null()) return;  // null leaves the field as it is
    if constexpr (std::is_same_v<T, std::string>) {
      if (j.is_string()) v = j.get_ref<const std::string&>();
      else st.Mismatch(j, "string");
    } else if constexpr (std::is_same_v<T, bool>) {
      if (j.is_boolean()) v = j.get<bool>();
      else st.Mismatch(j, "bool");
    } else if constexpr (std::is_integral_v<T>) {
      detail::ReadInt(j, v, st);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (j.is_number()) v = T(j.get<double>());
      else st.Mismatch(j, "number");
    } else if constexpr (detail::IsVector<T>::value) {
      if (!j.is_array()) {
        st.Mismatch(j, "array");
        return;
      }
      v.clear();
      v.resize(j.size());
      for (size_t i = 0; i < j.size(); ++i) Read(j[i], v[i], st);
    } else if constexpr (detail::IsMap<T>::value) {
      if (!j.is_object()) {
        st.Mismatch(j, "object");
        return;
      }
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type e{};
        Read(it.value(), e, st);
        v[it.key()] = std::move(e);
      }
    } else if constexpr (Record<T>) {
      if (!j.is_object()) {
        st.Mismatch(j, "object");
        return;
      }
      for (auto it = j.begin(); it != j.end(); ++it)
        if (!detail::ReadMember(it.key(), it.value(), v, st, true)) detail::ReadMember(it.key(), it.value(), v, st, false);
    } else {
      static_assert(sizeof(T) == 0, "no JSON reader for this type");
    }
  }
}

// The deepest nesting the reader takes.
inline constexpr size_t MaxDepth = 10000;

// What the reader takes of text, the one rule for every JSON file and message: a
// byte-order mark at the start is skipped, and nesting deeper than MaxDepth is a
// syntax error. Scanners that read JSON by byte ranges apply it first.
Result<std::string_view> Admit(std::string_view text);

// Parses JSON text after Admit. Invalid UTF-8 and unpaired surrogate escapes
// read as U+FFFD, as Go's decoder reads them.
Result<Value> Parse(std::string_view text);

namespace detail {
struct FlatMember {
  std::string key;
  Value value;
};
// The members of text when it is one flat object of plain values, as most
// requests' parameters are: strings without escapes, true, false, null and
// whole numbers of up to 18 digits, each key once, valid UTF-8. None for any
// other text, which the document reader then takes; both read the same.
std::optional<std::vector<FlatMember>> FlatObject(std::string_view text);
}  // namespace detail

// Reads text into v: a syntax error leaves v untouched; a type mismatch still
// fills the other fields and returns the first mismatch.
template <class T>
Error DecodeInto(std::string_view text, T& v) {
  if constexpr (Record<T>) {
    // No document is built for a flat object.
    if (auto flat = detail::FlatObject(text)) {
      ReadState st;
      for (const auto& m : *flat)
        if (!detail::ReadMember(m.key, m.value, v, st, true)) detail::ReadMember(m.key, m.value, v, st, false);
      return st.err;
    }
  }
  auto j = Parse(text);
  if (!j) return j.error();
  ReadState st;
  Read(*j, v, st);
  return st.err;
}

template <class T>
Result<T> Decode(std::string_view text) {
  T v{};
  if (auto e = DecodeInto(text, v)) return Fail(e);
  return v;
}

}  // namespace qm::json

