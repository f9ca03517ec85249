// The stored model providers as "providers.json" in the data folder: a JSON array
// in list order, two-space indented, replaced atomically. The file holds tokens,
// so it stays private: 0600 inside the 0700 data folder, both checked and
// repaired when the file is opened, the repair logged. A file that does not
// parse is set aside and the host starts with no stored providers.
//
// Threads: Load and Save hold no lock of their own; the provider service
// serialises its calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/provider/service.hpp"
#include "lib/base/log.hpp"

namespace qm::provider::filestore {

inline constexpr std::string_view FileName = "providers.json";

class File final : public Store {
 public:
  // "providers.json" in dataDir, its folder and itself made private when they are not.
  static Result<std::shared_ptr<File>> Open(const std::string& dataDir, Logger* log = nullptr);

  Result<std::vector<Provider>> Load() override;
  Status Save(const std::vector<Provider>& list) override;
  const std::string& Path() const { return path_; }

  File(std::string path, Logger* log) : path_(std::move(path)), log_(log) {}

 private:
  const std::string path_;
  Logger* log_;
};

}  // namespace qm::provider::filestore
