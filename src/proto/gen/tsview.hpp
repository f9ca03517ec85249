// The web client's view of the method table: TypeScript types of every record
// the table names, seen through the same description (JsonFields) that the
// record's reader and writer use, so a renamed or retyped field changes the
// client's types too. Used only by the generated program that prints
// web/src/proto.gen.ts.
//
// A field left out when empty is optional; std::optional adds "| null"; a record
// reached through a field or an embedding is named by its own C++ name, which
// must then be unique among all records. A type with its own JSON functions
// says its TypeScript type with a static member `TsType`.
#pragma once

#include <cxxabi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

  // Prints the file to standard output, or writes it to argv[1] when its text
  // changed (so the web client's build is not redone for nothing).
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
    std::string path = argv[1];
    {
      std::ifstream in(path, std::ios::binary);
      std::stringstream old;
      old << in.rdbuf();
      if (in && old.str() == text) return 0;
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
  struct Iface {
    std::string cppName;
    std::vector<std::string> bases;
    std::vector<std::string> fields;  // "key?: type;"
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

  std::string Text() const {
    std::string o;
    auto line = [&](const std::string& s) {
      o += s;
      o += '\n';
    };
    line("// Generated from src/proto/methods.tbl and the records it names; edit those, not this file.");
    line("/* eslint-disable */");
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
    return o;
  }

  int major_ = 0, minor_ = 0;
  std::map<std::string, Iface> ifaces_;
  std::set<std::string> raw_;
  std::vector<Row> methods_;
  std::vector<Ev> events_;
  std::vector<std::string> errors_;
};

}  // namespace qm::proto::ts
