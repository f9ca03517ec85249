// The conventions every store follows for its JSON file in the data folder:
// loading, saving (two-space indentation, fields in record order, map keys
// sorted, written atomically and not at all when the bytes are unchanged), and
// what happens to a file that does not parse: it is moved aside under its name,
// ".damaged-" and a UTC stamp, and the store starts empty.
//
// Threads: Load, Save and Recover hold no lock of their own (each store
// serialises its calls); MoveAside and SetAside may run on any thread.
#pragma once

#include <string>
#include <vector>

#include "lib/base/gofmt.hpp"
#include "lib/json/lead.hpp"
#include "lib/json/record.hpp"
#include "lib/store/store.hpp"

namespace qm::statefile {

// "damaged": wrapped by Load when a file does not decode.
const Error& ErrDamaged();

// The largest state file read; a bigger one is an error, not a damaged file.
inline constexpr size_t MaxFileBytes = 256u << 20;

// The file's bytes; an empty optional when it does not exist. A file larger than
// cap is an error, and so is a folder; anything else that is no regular file (a
// FIFO, a device, a link to one) is damaged, and never waited for.
Result<std::optional<std::string>> ReadFile(const std::string& path, size_t cap = MaxFileBytes);
// "<base name> is damaged", wrapping ErrDamaged.
Error DamagedError(const std::string& path);

// Reads the file into rec. False (and rec untouched) when the file is missing;
// an error wrapping ErrDamaged when it does not decode (rec may be partly filled).
template <class T>
Result<bool> Load(const std::string& path, T& rec) {
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  if (!*bytes) return false;
  if (Error e = json::DecodeInto(**bytes, rec)) return Fail(DamagedError(path));
  return true;
}

// The text LoadLead decodes: the leading members for keys as an object of their
// own (json::LeadOf), or the whole file when it ends before they do; an empty
// optional when the file is missing. ReadFile's rules and errors.
Result<std::optional<std::string>> ReadLead(const std::string& path, const std::vector<json::LeadKey>& keys);

// Load of rec's fields alone from the start of a file whose first members they
// are (a record stored with more after it): the rest of the file is not read,
// so only the part read is checked for damage.
template <json::Record T>
Result<bool> LoadLead(const std::string& path, T& rec) {
  static const std::vector<json::LeadKey> keys = json::LeadKeys<T>();
  auto text = ReadLead(path, keys);
  if (!text) return Fail(text.error());
  if (!*text) return false;
  if (Error e = json::DecodeInto(**text, rec)) return Fail(DamagedError(path));
  return true;
}

// Writes v as a state file.
template <class T>
Status Save(const std::string& path, const T& v) {
  return store::writeAtomic(path, json::EncodeIndent(v));
}

struct Recovery {
  bool found = false;
  std::string movedTo;  // set when a damaged file was moved aside
};

// Moves a damaged file aside under a new name and records it.
Result<std::string> MoveAside(const std::string& path);

// Load; a damaged file is moved aside and rec is reset to its empty value.
template <class T>
Result<Recovery> Recover(const std::string& path, T& rec) {
  auto found = Load(path, rec);
  if (found) return Recovery{*found, {}};
  if (!base::Is(found.error(), ErrDamaged())) return Fail(found.error());
  rec = T{};
  auto moved = MoveAside(path);
  if (!moved) return Fail(moved.error());
  return Recovery{false, *moved};
}

// The files moved aside since the process started, in order.
std::vector<std::string> SetAside();

// The moved-aside files in folder and in each folder directly below it; names
// in sorted order within each folder, the folder's own first.
std::vector<std::string> Damaged(const std::string& folder);

}  // namespace qm::statefile
