// Repositories made quickly for the listing tests: many index entries in one
// git run, a path in conflict, files on disk in bulk.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/files/testutil_test.hpp"

namespace qm::files::testing {

// Writes the given entries into the repository's index in one run of git
// ("mode sha stage<TAB>path" lines), all with the empty blob, which it stores.
inline void IndexEntries(const std::string& repo, const std::vector<std::string>& paths, int stage = 0) {
  ASSERT_TRUE(Git(repo, "hash-object -w --stdin </dev/null"));
  std::string lines;
  for (const auto& p : paths)
    lines += "100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391 " + std::to_string(stage) + "\t" + p + "\n";
  std::string in = repo + "/.git/qm-index-info";
  Write(in, lines);
  ASSERT_TRUE(Git(repo, "update-index --index-info <.git/qm-index-info"));
  fs::remove(in);
}

// An empty file at each path below the folder.
inline void Touch(const std::string& dir, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    fs::path f = fs::path(dir) / p;
    fs::create_directories(f.parent_path());
    std::FILE* h = std::fopen(f.c_str(), "wb");
    ASSERT_NE(h, nullptr) << f;
    std::fclose(h);
  }
}

}  // namespace qm::files::testing
