// When each deletable thing of a collection was first found ready for deletion,
// kept in a small JSON file beside the collection, so a sweep deletes a thing only
// once it has stayed ready for 12 hours across sweeps and host restarts.
//
//   auto loaded = expiry::Load(path);
//   expiry::Check check(clock.Now(), loaded);
//   for (each ready thing) if (check.Expired(name)) { delete it; removed.push_back(name); }
//   expiry::Save(path, check.Found(removed));
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"

namespace qm::expiry {

// A thing's name to the Unix time (seconds) it was first found ready.
using Found = std::map<std::string, int64_t>;

// How long a thing must stay ready before it is due.
inline constexpr std::chrono::seconds Wait{12 * 60 * 60};

// The largest record file that is read; a larger one counts as empty.
inline constexpr int64_t MaxFileSize = 4 << 20;

// The record in the file. A missing, oversized, unreadable or undecodable file
// gives what could be read (often nothing); entries whose value is not a whole
// number of seconds are left out, so those things count as first found now.
Found Load(const std::string& path);

// Writes a non-empty record as compact JSON with the atomic write of store; an
// empty record removes the file (a file already missing is no error).
Status Save(const std::string& path, const Found& found);

// One sweep's view: its time, the record loaded at its start, and the record
// being built as things are found ready.
class Check {
 public:
  Check(base::SysTime now, expiry::Found loaded);

  // Marks the name as ready in this sweep; true when it has been ready for Wait.
  bool Expired(const std::string& name);

  // This sweep's record without the names removed in it: the record to save.
  expiry::Found Found(const std::vector<std::string>& removed) const;

 private:
  int64_t now_;
  expiry::Found loaded_;
  expiry::Found seen_;
};

}  // namespace qm::expiry
