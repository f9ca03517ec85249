/*
 * Turns commit notes, each a session and a time under its commit, into text records for a state
 * file and back.
 */
#include "host/history/commits.hpp"

#include <tuple>

#include "lib/base/rfc3339.hpp"
#include "lib/json/record.hpp"
#include "lib/statefile/statefile.hpp"

namespace qm::history {

namespace {

struct noteRecord {
  std::string Session;
  std::string At;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("session", &noteRecord::Session), json::Field("at", &noteRecord::At)};
  }
};

using noteFile = std::map<std::string, noteRecord>;

}  // namespace

Result<CommitNotes> CommitsFile::Load() {
  noteFile file;
  auto r = statefile::Recover(path_, file);
  if (!r) return Fail(r.error());
  CommitNotes notes;
  // An entry whose time does not parse is skipped without failing the load; moving the session out
  // is fine because file is local.
  for (auto& [commit, n] : file)
    if (auto at = base::ParseRFC3339(n.At)) notes[commit] = CommitAuthor{std::move(n.Session), *at};
  return notes;
}

Status CommitsFile::Save(const CommitNotes& notes) {
  noteFile file;
  // Built only from the given notes, with nothing merged from disk.
  for (const auto& [commit, n] : notes) file[commit] = noteRecord{n.Session, base::FormatRFC3339Local(n.At, true)};
  return statefile::Save(path_, file);
}

}  // namespace qm::history
