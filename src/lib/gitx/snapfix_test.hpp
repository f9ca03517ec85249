// Test pieces for snapshots, forecasts, diffs and applies: a fingerprint of
// everything a user owns in a repository (worktree files, the index, refs and
// the object folder), so a test can show that an operation left it as it was.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/gitx/fixtures_test.hpp"
#include "lib/gitx/temp.hpp"

namespace qm::gitx::snapfix {

using namespace testing;

// Every entry below root (the .git folder included): its path, type, mode,
// size, modification time and contents (link targets for links), hashed;
// object files by name.
inline std::string userState(const fs::path& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none); it != fs::end(it); ++it) {
    const fs::path p = it->path();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    const std::string rel = fs::relative(p, root).string();
    // git refreshes the time of an object it is asked to write again (also one
    // it reads through an alternate): object files count by name only.
    if (rel.find(".git/objects/") != std::string::npos) {
      lines.push_back(rel);
      continue;
    }
    std::string line = rel + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode))
      line += " -> " + fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode))
      line += " " + readFile(p);
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (const auto& l : lines) {
    EVP_DigestUpdate(md, l.data(), l.size());
    EVP_DigestUpdate(md, "\0", 1);
  }
  unsigned char out[32];
  unsigned n = 0;
  EVP_DigestFinal_ex(md, out, &n);
  EVP_MD_CTX_free(md);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s + " (" + std::to_string(lines.size()) + " entries)";
}

// The private temporary folders of this user whose name begins with prefix.
inline int tempFolders(std::string_view prefix) {
  auto parent = tempParent();
  if (!parent) return -1;
  int n = 0;
  for (const auto& e : fs::directory_iterator(*parent))
    if (e.path().filename().string().starts_with(prefix)) ++n;
  return n;
}

// git in dir for set-up, with output trimmed.
inline std::string git(const std::string& dir, const std::string& args) {
  std::string out = sh("git " + args, dir);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace qm::gitx::snapfix
