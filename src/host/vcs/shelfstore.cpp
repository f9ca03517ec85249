/*
 * Keeps each shelf as one JSON file, at project id, then repository folder, then shelf id, below
 * the store's folder. The repository's path is encoded into a single folder name that can be
 * decoded again, so Repos needs no index beside the folders. Ids are checked before they become
 * part of a path. Nothing here takes a lock; adoptMoved serialises its own calls of Move.
 */
#include "host/vcs/shelfstore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "host/api/errors.hpp"
#include "host/vcs/common.hpp"
#include "lib/base/path.hpp"
#include "lib/store/store.hpp"
#include "lib/id/id.hpp"
#include "lib/statefile/statefile.hpp"

namespace qm::vcs {

namespace fs = std::filesystem;

namespace {

// Lower-case letters and digits only, so an encoded path holds no slash and does not depend on
// case.
constexpr std::string_view Alphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr mode_t FolderMode = 0700;

Error notProject() { return api::CodedErr(api::CodeInvalid, "that is not a project id"); }
Error noShelf() { return api::CodedErr(api::CodeNotFound, "that shelf is not there any more"); }

Error fsError(std::string op, const std::string& path, const std::error_code& ec) {
  return base::PathErr(std::move(op), path, ec.value());
}

// The entries of a folder by name; a missing folder is ENOENT.
struct entry {
  std::string name;
  // The kind of the entry itself, links not followed, or unknown when it cannot be read.
  fs::file_type type;
};
// Sorted by name, because the order of a directory iterator is unspecified. A link to a file shows
// as a link, so List, which takes regular files, passes it over.
Result<std::vector<entry>> entries(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Fail(fsError("open", folder, ec));
  std::vector<entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(fsError("readdirent", folder, ec));
    std::error_code sec;
    auto st = it->symlink_status(sec);
    out.push_back({it->path().filename().string(), sec ? fs::file_type::unknown : st.type()});
  }
  // A failed increment makes the iterator equal to the end, so the loop stops as if it were done.
  // This check tells a broken-off read from a complete one.
  if (ec) return Fail(fsError("readdirent", folder, ec));
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return out;
}

bool missing(const Error& e) { return base::HasErrno(e, ENOENT); }

}  // namespace

// Takes five bits at a time from the top and fills the last group with zero bits, without "="
// padding. The byte "a" is 01100001: 01100 is 12, "m", and the remaining 001 becomes 00100, 4,
// "e", giving "me".
std::string base32(std::string_view bytes) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Older bits may run off the top of buf: at most 4 are pending before a byte is added, so only
    // the low 12 matter.
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += Alphabet[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += Alphabet[(buf << (5 - bits)) & 31];
  return out;
}

// The reverse of base32: for "me", 12 and 4 make ten bits, of which the top eight are "a" and the
// other two are padding. After a false return for a foreign character, out may hold a partial
// result.
bool unbase32(std::string_view text, std::string& out) {
  // Unpadded lengths that a whole number of bytes can give.
  switch (text.size() % 8) {
    // One to five bytes encode to 2, 4, 5, 7 and 8 characters, so a remainder of 1, 3 or 6 cannot
    // occur.
    case 1:
    case 3:
    case 6:
      return false;
  }
  out.clear();
  uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = Alphabet.find(c);
    if (v == std::string_view::npos) return false;
    buf = (buf << 5) | uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      out += char((buf >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return true;
}

// The prefix keeps encoded names apart from the root's "_"; the path "a" becomes "r-me".
std::string repoFolderName(std::string_view repo) { return repo.empty() ? "_" : "r-" + base32(repo); }

bool repoOfFolder(std::string_view name, std::string& repo) {
  if (name == "_") {
    repo.clear();
    return true;
  }
  // "r-" alone is no folder this store makes: the root is "_".
  return name.starts_with("r-") && name.size() > 2 && unbase32(name.substr(2), repo);
}

// The repository's path needs no check of its own, since its encoding is a single plain folder
// name.
Result<std::string> ShelfFiles::folder(const std::string& projectId, const std::string& repo) const {
  if (!id::Valid(projectId)) return Fail(notProject());
  return base::Join({dir_, projectId, repoFolderName(repo)});
}

Result<std::string> ShelfFiles::file(const std::string& projectId, const std::string& repo,
                                     const std::string& id) const {
  auto f = folder(projectId, repo);
  if (!f) return Fail(f.error());
  // A malformed shelf id is answered like a missing shelf, not as an invalid request.
  if (!id::Valid(id)) return Fail(noShelf());
  return base::Join({*f, id + ".json"});
}

// One bad file does not hide the others: whatever cannot be read as a shelf is skipped. A missing
// folder means no shelves yet.
Result<std::vector<Shelf>> ShelfFiles::List(const std::string& projectId, const std::string& repo) {
  auto f = folder(projectId, repo);
  if (!f) return Fail(f.error());
  auto list = entries(*f);
  if (!list) {
    if (missing(list.error())) return std::vector<Shelf>{};
    return Fail(gitFailed(list.error()));
  }
  std::vector<Shelf> out;
  for (const auto& e : *list) {
    if (e.type != fs::file_type::regular || !e.name.ends_with(".json")) continue;
    // The header alone: a shelf's patch (up to 16 MiB) follows it and is not read.
    std::string id = e.name.substr(0, e.name.size() - 5);
    auto path = file(projectId, repo, id);
    if (!path) continue;
    Shelf s;
    auto found = statefile::LoadLead(*path, s);
    // The stored id must match the file name. Otherwise a renamed copy would be listed under an id
    // that Get and Drop look for in another file.
    if (!found || !*found || s.ID != id) continue;
    s.Left.clear();
    out.push_back(std::move(s));
  }
  // Newest first: RFC 3339 dates in UTC with whole seconds sort correctly as text. Shelves of the
  // same second keep their order by file name.
  std::stable_sort(out.begin(), out.end(), [](const Shelf& a, const Shelf& b) { return a.Date > b.Date; });
  // Cut after sorting, so the oldest drop out of the answer; their files stay on disk.
  if (out.size() > MaxShelves) out.resize(MaxShelves);
  return out;
}

Result<Shelved> ShelfFiles::Get(const std::string& projectId, const std::string& repo, const std::string& id) {
  auto path = file(projectId, repo, id);
  if (!path) return Fail(path.error());
  Shelved s;
  auto found = statefile::Load(*path, s);
  if (!found) return Fail(found.error());
  // No file and a file recording another id are both reported as a shelf that is gone.
  if (!*found || s.ID != id) return Fail(noShelf());
  s.Left.clear();
  return s;
}

qm::Status ShelfFiles::Put(const std::string& projectId, const std::string& repo, const Shelved& s) {
  auto path = file(projectId, repo, s.ID);
  if (!path) return Fail(path.error());
  // The first shelf of a repository creates its folder, and the project's folder above it.
  if (auto r = base::MkdirAll(base::Dir(*path), FolderMode); !r) return Fail(gitFailed(r.error()));
  Shelved stored = s;
  stored.Left.clear();  // an answer's field, never kept
  if (auto r = statefile::Save(*path, stored); !r) return Fail(gitFailed(r.error()));
  return {};
}

qm::Status ShelfFiles::Drop(const std::string& projectId, const std::string& repo, const std::string& id) {
  auto path = file(projectId, repo, id);
  if (!path) return Fail(path.error());
  int rc = store::Retry([&] { return ::unlink(path->c_str()); });
  if (rc == 0) return {};
  if (errno == ENOENT) return Fail(noShelf());
  return Fail(gitFailed(base::PathErr("remove", *path, errno)));
}

// The order follows the encoded folder names, not the paths. Names this store does not make are
// skipped, and an empty repository folder still counts.
Result<std::vector<std::string>> ShelfFiles::Repos(const std::string& projectId) {
  if (!id::Valid(projectId)) return Fail(notProject());
  auto list = entries(base::Join({dir_, projectId}));
  if (!list) {
    if (missing(list.error())) return std::vector<std::string>{};
    return Fail(gitFailed(list.error()));
  }
  std::vector<std::string> out;
  for (const auto& e : *list) {
    std::string repo;
    if (repoOfFolder(e.name, repo)) out.push_back(std::move(repo));
  }
  return out;
}

// Moves file by file, because the target folder may already hold shelves of its own. A failure
// part way leaves the shelves split between both folders, and another call carries on with the
// rest. The two paths must differ, or the source would never become empty.
qm::Status ShelfFiles::Move(const std::string& projectId, const std::string& from, const std::string& to) {
  auto src = folder(projectId, from);
  if (!src) return Fail(src.error());
  auto dst = folder(projectId, to);
  if (!dst) return Fail(dst.error());
  auto list = entries(*src);
  if (!list) return Fail(gitFailed(list.error()));
  // Made only after the source was listed, so a missing source does not leave an empty target for
  // Repos to report.
  if (auto r = base::MkdirAll(*dst, FolderMode); !r) return Fail(gitFailed(r.error()));
  for (const auto& e : *list) {
    std::string a = base::Join({*src, e.name}), b = base::Join({*dst, e.name});
    if (store::Retry([&] { return ::rename(a.c_str(), b.c_str()); }) != 0)
      return Fail(gitFailed(base::PathErr("rename", a, errno)));
  }
  // Succeeds only on an empty folder, so a shelf put there meanwhile is kept and the call fails.
  // Once it is removed, Repos no longer names the old path.
  if (::rmdir(src->c_str()) != 0) return Fail(gitFailed(base::PathErr("remove", *src, errno)));
  return {};
}

void ShelfFiles::Forget(const std::string& projectId) {
  // Checked before the recursive removal, since the id decides which folder is deleted. Errors of
  // the removal itself are dropped, as the caller gets no status.
  if (!id::Valid(projectId)) return;
  std::error_code ec;
  // remove_all does not follow links inside the folder.
  fs::remove_all(base::Join({dir_, projectId}), ec);
}

}  // namespace qm::vcs
