// The web client's view of the method table: TypeScript types of every record
// the table names, seen through the same description (JsonFields) that the
// record's reader and writer use, so a renamed or retyped field changes the
// client's types too. Used only by the generated program that prints
// web/src/proto.gen.ts.
//
// A field left out when empty is optional; std::optional adds "| null"; a record
// reached through a field or an embedding is named by its own C++ name, which
// must then be unique among all records. A type with its own JSON functions
// says its TypeScript type with a static member `TsType` and its reader with
// `TsRead` (a TypeScript function `(v: unknown, d: T) => T`).
//
// Each record also gets a reader, `readName(v: unknown): Name`, that gives what
// the host would hold after reading v into a fresh record, written back as the
// host writes it: unknown keys dropped, keys matched whatever their letter case,
// a missing, null or mistyped value left at the record's default (the C++
// member's initial value), an optional's null kept, and a field left out when
// empty left out when it reads empty. The readers share one generic reader
// (web/src/proto.read.ts) over a table of the records: each record's fresh
// value (or 0 where the fields alone make it) and its fields, each a key and
// how its value reads (a kind, described there).
#pragma once

#include <cxxabi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "lib/json/record.hpp"

namespace qm::proto::ts {

class View {
 public:
  void Protocol(int major, int minor) {
    major_ = major;
    minor_ = minor;
  }

  // A record the table lists: it must be a record under that name.
  template <class T>
  void Listed(std::string_view name) {
    static_assert(json::Record<T>, "a record the table lists has no JsonFields()");
    std::string got = Name<T>();
    if (got != name) fail("the table lists " + std::string(name) + " but the type is named " + got);
    Type<T>();
  }

  // A record the table names that has no C++ struct yet.
  void Raw(std::string_view name) { raw_.insert(std::string(name)); }

  void Method(std::string_view name, std::string_view need, std::string_view params, std::string_view result,
              bool ordered) {
    methods_.push_back({std::string(name), std::string(need), std::string(params), std::string(result), ordered});
  }
  void Event(std::string_view name, std::string_view data) { events_.push_back({std::string(name), std::string(data)}); }

  // Prints the file to standard output, writes it to argv[1] when its text
  // changed (so the web client's build is not redone for nothing), or with
  // "--check PATH" fails when the file at PATH is not what it would write.
  int Main(int argc, char** argv) {
    for (const auto& r : raw_)
      if (auto it = ifaces_.find(r); it != ifaces_.end())
        fail("record " + r + " is written in C++ (" + it->second.cppName + "): list it on a records line");
    if (!errors_.empty()) {
      for (const auto& e : errors_) std::fprintf(stderr, "proto.gen.ts: %s\n", e.c_str());
      return 1;
    }
    std::string text = Text();
    if (argc < 2) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      return 0;
    }
    bool check = argc == 3 && std::string_view(argv[1]) == "--check";
    std::string path = argv[check ? 2 : 1];
    {
      std::ifstream in(path, std::ios::binary);
      std::stringstream old;
      old << in.rdbuf();
      if (in && old.str() == text) return 0;
    }
    if (check) {
      std::fprintf(stderr,
                   "%s is not what the method table and its records give: run `make web-types` to write it "
                   "again, and commit it\n",
                   path.c_str());
      return 1;
    }
    std::string tmp = path + ".tmp";
    {
      std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
      o << text;
      if (!o) {
        std::fprintf(stderr, "proto.gen.ts: cannot write %s\n", tmp.c_str());
        return 1;
      }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
      std::fprintf(stderr, "proto.gen.ts: cannot write %s\n", path.c_str());
      return 1;
    }
    return 0;
  }

 private:
  struct Row {
    std::string name, need, params, result;
    bool ordered;
  };
  struct Ev {
    std::string name, data;
  };
  // One field as the reader sees it, embedded records' fields flattened in.
  struct ReadField {
    std::string key;    // as a TypeScript string literal
    std::string kind;   // how its value reads, as a TypeScript string literal
    std::string empty;  // for a field left out when empty: its empty value
  };
  struct Iface {
    std::string cppName;
    std::vector<std::string> bases;
    std::vector<std::string> fields;  // "key?: type;"
    std::string defaults;             // JSON of a fresh record
    std::vector<ReadField> reads;
  };

  template <class T>
  static std::string FullName() {
    int st = 0;
    char* d = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &st);
    std::string s = st == 0 && d ? d : typeid(T).name();
    std::free(d);
    return s;
  }
  template <class T>
  static std::string Name() {
    std::string s = FullName<T>();
    auto at = s.rfind("::");
    return at == std::string::npos ? s : s.substr(at + 2);
  }

  void fail(std::string e) { errors_.push_back(std::move(e)); }

  template <class T> struct IsVector : std::false_type {};
  template <class E, class A> struct IsVector<std::vector<E, A>> : std::true_type {};
  template <class T> struct IsMap : std::false_type {};
  template <class V, class C, class A> struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
  template <class T> struct IsOptional : std::false_type {};
  template <class E> struct IsOptional<std::optional<E>> : std::true_type {};

  static std::string Group(const std::string& t) { return t.find(' ') == std::string::npos ? t : "(" + t + ")"; }

  template <class T>
  std::string Type() {
    if constexpr (requires { T::TsType; }) return std::string(T::TsType);
    else if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_same_v<T, bool>) return "boolean";
    else if constexpr (std::is_arithmetic_v<T>) return "number";
    else if constexpr (std::is_same_v<T, json::RawJSON>) return "unknown";
    else if constexpr (IsOptional<T>::value) return Type<typename T::value_type>() + " | null";
    else if constexpr (IsVector<T>::value) return Group(Type<typename T::value_type>()) + "[]";
    else if constexpr (IsMap<T>::value) return "Record<string, " + Type<typename T::mapped_type>() + ">";
    else if constexpr (json::Record<T>) {
      std::string name = Name<T>();
      std::string full = FullName<T>();
      auto it = ifaces_.find(name);
      if (it != ifaces_.end()) {
        if (it->second.cppName != full) fail("two records are named " + name + ": " + it->second.cppName + " and " + full);
        return name;
      }
      ifaces_[name].cppName = full;  // before the fields: a record may hold itself
      Iface f;
      f.cppName = full;
      std::apply([&](const auto&... d) { (Member<T>(f, d), ...); }, T::JsonFields());
      const T fresh{};
      f.defaults = Literal(fresh);
      std::set<std::string> keys;
      Reads(f.reads, keys, fresh);
      ifaces_[name] = std::move(f);
      return name;
    } else {
      static_assert(sizeof(T) == 0, "no TypeScript type for this field: give the type a static TsType");
    }
  }

  template <class R, class D>
  void Member(Iface& f, const D& d) {
    if constexpr (requires { d.ptr; }) {
      using M = std::remove_cvref_t<decltype(std::declval<R&>().*(d.ptr))>;
      std::string key(d.key);
      bool plain = !key.empty() && (std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_');
      for (char c : key)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') plain = false;
      std::string k = plain ? key : "\"" + key + "\"";
      f.fields.push_back(k + ((d.opts & json::OmitEmpty) ? "?: " : ": ") + Type<M>() + ";");
    } else {
      using B = typename std::remove_cvref_t<D>::base_type;
      f.bases.push_back(Type<B>());
    }
  }

  static std::string Quote(std::string_view s) {
    json::Writer w(false);
    w.String(s);
    return w.Take();
  }

  // The fields a reader of R fills, in the order the writer writes them; a key
  // an embedded record repeats is read into the first field that has it.
  template <class R>
  void Reads(std::vector<ReadField>& out, std::set<std::string>& keys, const R& fresh) {
    std::apply([&](const auto&... d) { (ReadsOf(out, keys, fresh, d), ...); }, R::JsonFields());
  }
  template <class R, class D>
  void ReadsOf(std::vector<ReadField>& out, std::set<std::string>& keys, const R& fresh, const D& d) {
    if constexpr (requires { d.ptr; }) {
      using M = std::remove_cvref_t<decltype(fresh.*(d.ptr))>;
      if (!keys.insert(std::string(d.key)).second) return;
      ReadField f{Quote(d.key), Quote(Kind<M>()), ""};
      if ((d.opts & json::OmitEmpty) && !json::Record<M>) f.empty = Literal(M{});
      out.push_back(std::move(f));
    } else {
      using B = typename std::remove_cvref_t<D>::base_type;
      Reads(out, keys, static_cast<const B&>(fresh));
    }
  }

  // A value as the host writes it, as a TypeScript literal (the records' own
  // writers are compiled in their packages and would make this program slow to
  // build).
  template <class T>
  static std::string Literal(const T& v) {
    if constexpr (requires { T::TsType; }) return json::Encode(v);
    else if constexpr (std::is_same_v<T, std::string>) return Quote(v);
    else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
    else if constexpr (std::is_integral_v<T>) return std::to_string(v);
    else if constexpr (std::is_floating_point_v<T>) {
      json::Writer w(false);
      w.Double(double(v));
      return w.Take();
    } else if constexpr (std::is_same_v<T, json::RawJSON>) return v.text.empty() ? "null" : v.text;
    else if constexpr (IsOptional<T>::value) return v ? Literal(*v) : "null";
    else if constexpr (IsVector<T>::value) {
      std::string o = "[";
      for (const auto& e : v) o += (o.size() > 1 ? "," : "") + Literal(e);
      return o + "]";
    } else if constexpr (IsMap<T>::value) {
      std::string o = "{";
      for (const auto& [k, e] : v) o += (o.size() > 1 ? "," : "") + Quote(k) + ":" + Literal(e);
      return o + "}";
    } else {
      std::string o;
      LiteralFields(o, v);
      return "{" + o + "}";
    }
  }
  template <class R>
  static void LiteralFields(std::string& o, const R& r) {
    std::apply(
        [&](const auto&... d) {
          auto one = [&](const auto& f) {
            if constexpr (requires { f.ptr; }) {
              const auto& m = r.*(f.ptr);
              if ((f.opts & json::OmitEmpty) && json::IsEmpty(m)) return;
              o += (o.empty() ? "" : ",") + Quote(f.key) + ":" + Literal(m);
            } else {
              using B = typename std::remove_cvref_t<decltype(f)>::base_type;
              LiteralFields(o, static_cast<const B&>(r));
            }
          };
          (void)one;  // a record without fields
          (one(d), ...);
        },
        R::JsonFields());
  }

  // How a value of type T reads, for the generic reader: "s" text, "b" a
  // truth value, "n" a number, "iN" a whole number in the range INTS[N], "j"
  // JSON kept as it came, "?K" an optional, "*K" a list, "%K" a map, "@Name" a
  // record, "!N" a type with its own reader, CUSTOM[N].
  template <class T>
  std::string Kind() {
    if constexpr (requires { T::TsType; }) {
      static_assert(requires { T::TsRead; }, "a type with a TsType gives its reader as TsRead too");
      std::pair<std::string, std::string> c{std::string(T::TsRead), Literal(T{})};
      size_t at = 0;
      while (at < custom_.size() && custom_[at] != c) ++at;
      if (at == custom_.size()) custom_.push_back(std::move(c));
      return "!" + std::to_string(at);
    } else if constexpr (std::is_same_v<T, std::string>) return "s";
    else if constexpr (std::is_same_v<T, bool>) return "b";
    else if constexpr (std::is_integral_v<T>) {
      std::pair<std::string, std::string> r{std::to_string(std::numeric_limits<T>::min()), std::to_string(std::numeric_limits<T>::max())};
      size_t at = 0;
      while (at < ints_.size() && ints_[at] != r) ++at;
      if (at == ints_.size()) ints_.push_back(std::move(r));
      return "i" + std::to_string(at);
    } else if constexpr (std::is_floating_point_v<T>) return "n";
    else if constexpr (std::is_same_v<T, json::RawJSON>) return "j";
    else if constexpr (IsOptional<T>::value) return "?" + Kind<typename T::value_type>();
    else if constexpr (IsVector<T>::value) return "*" + Kind<typename T::value_type>();
    else if constexpr (IsMap<T>::value) return "%" + Kind<typename T::mapped_type>();
    else if constexpr (json::Record<T>) return "@" + Type<T>();
    else static_assert(sizeof(T) == 0, "no TypeScript reader for this field");
  }

  // A field's value in a fresh record when its C++ member is left as its type
  // makes it, as the generic reader makes it too.
  std::string ZeroLiteral(const std::string& kind) const {
    switch (kind[0]) {
      case 's': return "\"\"";
      case 'b': return "false";
      case 'n':
      case 'i': return "0";
      case '*': return "[]";
      case '%': return "{}";
      case '!': return custom_[std::stoul(kind.substr(1))].second;
      case '@': {
        auto it = ifaces_.find(kind.substr(1));
        return it == ifaces_.end() ? "" : it->second.defaults;
      }
      default: return "null";
    }
  }

  // A record's fresh value as its row writes it: 0 when the reader can make it
  // from the fields alone (every field as its type makes it, those left out
  // when empty left out), which holds for most records and keeps the table
  // small; the value itself otherwise.
  std::string FreshOf(const Iface& f) const {
    std::string made;
    for (const auto& r : f.reads) {
      if (!r.empty.empty()) continue;
      std::string z = ZeroLiteral(Unquote(r.kind));
      if (z.empty()) return f.defaults;
      made += (made.empty() ? "" : ",") + r.key + ":" + z;
    }
    return "{" + made + "}" == f.defaults ? "0" : f.defaults;
  }
  // The kinds are written quoted; none holds a character JSON escapes.
  static std::string Unquote(const std::string& q) { return q.substr(1, q.size() - 2); }

  void RecordRow(std::string& o, const std::string& name, const Iface& f) const {
    std::string row = "    " + Quote(name) + ": [" + FreshOf(f) + ", [";
    for (size_t i = 0; i < f.reads.size(); ++i) {
      const auto& r = f.reads[i];
      row += (i ? ", [" : "[") + r.key + ", " + r.kind + (r.empty.empty() ? "" : ", " + r.empty) + "]";
    }
    o += row + "]],\n";
  }

  std::string Text() const {
    std::string o;
    auto line = [&](const std::string& s) {
      o += s;
      o += '\n';
    };
    line("// Generated from src/proto/methods.tbl and the records it names; edit those, not this file.");
    line("/* eslint-disable */");
    line("");
    line("import * as J from \"./proto.read\";");
    line("");
    line("// The protocol the hello speaks: the major the host accepts, and the feature");
    line("// level this client was built against.");
    line("export const PROTOCOL_MAJOR = " + std::to_string(major_) + ";");
    line("export const PROTOCOL_MINOR = " + std::to_string(minor_) + ";");
    line("");
    line("// Records.");
    for (const auto& [name, f] : ifaces_) {
      if (f.fields.empty() && f.bases.empty()) {
        line("export type " + name + " = Record<string, never>;");
        continue;
      }
      std::string head = "export interface " + name;
      if (!f.bases.empty()) {
        head += " extends ";
        for (size_t i = 0; i < f.bases.size(); ++i) head += (i ? ", " : "") + f.bases[i];
      }
      if (f.fields.empty()) {
        line(head + " {}");
        continue;
      }
      line(head + " {");
      for (const auto& fl : f.fields) line("  " + fl);
      line("}");
    }
    line("");
    line("// Readers of the records: what the host would hold after reading the value,");
    line("// written back as the host writes it (see proto.read.ts). A row is the");
    line("// record's fresh value (0 where its fields make it) and its fields: the key,");
    line("// how it reads and, for a field left out when empty, its empty value.");
    std::string ints = "const INTS: J.Schema[\"ints\"] = [";
    for (size_t i = 0; i < ints_.size(); ++i) ints += (i ? ", [" : "[") + ints_[i].first + ", " + ints_[i].second + "]";
    line(ints + "];");
    std::string custom = "const CUSTOM: J.Schema[\"custom\"] = [";
    for (size_t i = 0; i < custom_.size(); ++i) custom += (i ? ", [" : "[") + custom_[i].first + ", " + custom_[i].second + "]";
    line(custom + "];");
    // The records an answer or an event is read into, with the records they
    // hold; the rest (the params the client only writes) stand in a table of
    // their own, which the bundler leaves out while no view calls their readers.
    std::set<std::string> read;
    std::vector<std::string> todo;
    for (const auto& m : methods_) todo.push_back(m.result);
    for (const auto& e : events_) todo.push_back(e.data);
    while (!todo.empty()) {
      std::string n = todo.back();
      todo.pop_back();
      auto it = ifaces_.find(n);
      if (it == ifaces_.end() || !read.insert(n).second) continue;
      for (const auto& r : it->second.reads) {
        std::string k = Unquote(r.kind);
        if (auto at = k.find('@'); at != std::string::npos) todo.push_back(k.substr(at + 1));
      }
    }
    line("const SCHEMA: J.Schema = {");
    line("  ints: INTS,");
    line("  custom: CUSTOM,");
    line("  records: {");
    for (const auto& [name, f] : ifaces_)
      if (read.contains(name)) RecordRow(o, name, f);
    line("  },");
    line("};");
    line("// The records the client only writes (the params), in a table of their own that");
    line("// a bundle calling none of their readers leaves out.");
    line("const WRITTEN: J.Schema = {");
    line("  ints: INTS,");
    line("  custom: CUSTOM,");
    line("  records: {");
    for (const auto& [name, f] : ifaces_)
      if (!read.contains(name)) RecordRow(o, name, f);
    line("  },");
    line("  also: SCHEMA,");
    line("};");
    for (const auto& [name, f] : ifaces_)
      line("export const read" + name + " = (v: unknown, d?: " + name + "): " + name + " => J.record(" + (read.contains(name) ? "SCHEMA" : "WRITTEN") + ", " + Quote(name) + ", v, d) as " + name + ";");
    line("");
    line("// Records that exist only as JSON for now; they get their fields when their");
    line("// C++ struct is listed in the table.");
    for (const auto& r : raw_) line("export type " + r + " = unknown;");
    line("");
    line("export interface Methods {");
    for (const auto& m : methods_)
      line("  \"" + m.name + "\": { need: \"" + m.need + "\"; params: " + m.params + "; result: " + m.result + " };");
    line("}");
    line("export type MethodName = keyof Methods;");
    line("export type Params<M extends MethodName> = Methods[M][\"params\"];");
    line("export type Result<M extends MethodName> = Methods[M][\"result\"];");
    line("");
    line("// The least role each method needs, and the methods that run in order.");
    line("export const NEEDS: { readonly [M in MethodName]: Methods[M][\"need\"] } = {");
    for (const auto& m : methods_) line("  \"" + m.name + "\": \"" + m.need + "\",");
    line("};");
    std::string ordered = "export const ORDERED: readonly MethodName[] = [";
    bool first = true;
    for (const auto& m : methods_)
      if (m.ordered) {
        ordered += (first ? "\"" : ", \"") + m.name + "\"";
        first = false;
      }
    line(ordered + "];");
    line("");
    line("export interface Events {");
    for (const auto& e : events_) line("  \"" + e.name + "\": " + e.data + ";");
    line("}");
    line("export type EventName = keyof Events;");
    line("export type EventData<E extends EventName> = Events[E];");
    line("");
    line("// The record of each method's result and each event's data, where it has a");
    line("// reader: the link reads them by name, so a record's own reader function is");
    line("// bundled only where a view calls it.");
    line("export const RESULT_RECORDS: { readonly [M in MethodName]?: string } = {");
    for (const auto& m : methods_)
      if (ifaces_.contains(m.result)) line("  \"" + m.name + "\": " + Quote(m.result) + ",");
    line("};");
    line("export const EVENT_RECORDS: { readonly [E in EventName]?: string } = {");
    for (const auto& e : events_)
      if (ifaces_.contains(e.data)) line("  \"" + e.name + "\": " + Quote(e.data) + ",");
    line("};");
    line("export const readRecord = (name: string, v: unknown): unknown => J.record(SCHEMA, name, v);");
    return o;
  }

  int major_ = 0, minor_ = 0;
  std::map<std::string, Iface> ifaces_;
  std::vector<std::pair<std::string, std::string>> ints_;    // the whole numbers' ranges
  std::vector<std::pair<std::string, std::string>> custom_;  // TsRead and the fresh value
  std::set<std::string> raw_;
  std::vector<Row> methods_;
  std::vector<Ev> events_;
  std::vector<std::string> errors_;
};

}  // namespace qm::proto::ts
