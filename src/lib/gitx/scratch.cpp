/*
 * Sets up a throwaway git object store beside a repository and builds the environment that points
 * git at it. NewScratch makes a temporary folder whose alternates file names the repository's
 * objects, so git can read those while new objects land in the scratch folder. envFor adds an
 * index file for one working folder, and Close deletes the whole folder.
 */
#include "lib/gitx/scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "lib/base/gofmt.hpp"
#include "lib/gitx/temp.hpp"
#include "lib/gitx/text.hpp"

namespace qm::gitx {

const Error& ErrNoScratch() {
  static const Error e = base::New("no scratch directory to work in");
  return e;
}

std::string fnv64Hex(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Sixteen hex digits are the most a 64-bit value needs; leading zeros are not written, so a
  // small hash gives a shorter name.
  char buf[17];
  auto r = std::to_chars(buf, buf + sizeof buf, h, 16);
  return std::string(buf, r.ptr);
}

int hostConfigCount() {
  const char* v = std::getenv("GIT_CONFIG_COUNT");
  if (!v) return 0;
  std::string_view s(v);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  // Text that is not wholly a non-negative decimal counts as 0: "+3" gives 3, "3x" and "-1" give
  // 0.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || n < 0) return 0;
  return n;
}

Result<ScratchRef> NewScratch(const std::string& gitDir) {
  // The alternates file holds one path per line, so a line break would cut this one in two.
  if (gitDir.find_first_of("\r\n") != std::string::npos)
    return Fail(base::Errorf("the repository's folder %q has a line break in its name", gitDir));
  auto root = makeTemp(RadarPrefix);
  if (!root) return Fail(root.error());
  auto undo = [&](Error e) -> Result<ScratchRef> {
    (void)dropTemp(*root);
    return Fail(std::move(e));
  };
  const std::string obj = *root + "/obj";
  if (::mkdir(obj.c_str(), 0700) != 0) return undo(base::PathErr("mkdir", obj, errno));
  const std::string info = obj + "/info";
  if (::mkdir(info.c_str(), 0700) != 0) return undo(base::PathErr("mkdir", info, errno));
  if (auto w = writePrivateFile(info + "/alternates", base::Join({gitDir, "objects"}) + "\n", O_EXCL); !w)
    return undo(w.error());

  // The three settings are numbered after the host's own: with n = 2 they take 2, 3 and 4 and the
  // count becomes 5, so none of the host's is overwritten.
  const int n = hostConfigCount();
  const std::string ident(HostName), email(HostEmail);
  std::shared_ptr<Scratch> s(new Scratch());
  s->root_ = *root;
  s->env_ = {
      "GIT_OBJECT_DIRECTORY=" + obj,
      "GIT_AUTHOR_NAME=" + ident,
      "GIT_AUTHOR_EMAIL=" + email,
      "GIT_COMMITTER_NAME=" + ident,
      "GIT_COMMITTER_EMAIL=" + email,
      "GIT_AUTHOR_DATE=946684800 +0000",
      "GIT_COMMITTER_DATE=946684800 +0000",
      "GIT_NO_LAZY_FETCH=1",
      "GIT_LITERAL_PATHSPECS=0",
      "GIT_GLOB_PATHSPECS=0",
      "GIT_NOGLOB_PATHSPECS=0",
      "GIT_ICASE_PATHSPECS=0",
      "LANGUAGE=C",
      "LC_MESSAGES=C",
      "GIT_TERMINAL_PROMPT=0",
      "GIT_CONFIG_COUNT=" + std::to_string(n + 3),
  };
  const std::pair<const char*, const char*> entries[] = {
      {"commit.gpgsign", "false"}, {"core.splitIndex", "false"}, {"core.longpaths", "true"}};
  for (int i = 0; i < 3; ++i) {
    s->env_.push_back(base::Sprintf("GIT_CONFIG_KEY_%d=%s", n + i, entries[i].first));
    s->env_.push_back(base::Sprintf("GIT_CONFIG_VALUE_%d=%s", n + i, entries[i].second));
  }
  return ScratchRef(std::move(s));
}

Status Scratch::Close() {
  // The exchange lets only the first caller delete the folder; later or simultaneous calls return
  // success at once.
  if (closed_.exchange(true)) return {};
  return dropTemp(root_);
}

bool usable(const ScratchRef& store) { return store && !store->closed(); }

std::string Scratch::index(std::string_view folder) const { return root_ + "/idx-" + fnv64Hex(folder); }

std::vector<std::string> Scratch::envFor(std::string_view folder) const {
  std::vector<std::string> e = env_;
  e.push_back("GIT_INDEX_FILE=" + index(folder));
  return e;
}

}  // namespace qm::gitx
