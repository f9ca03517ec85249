/*
 * Opens the provider list with its permissions put right, then reads or replaces the whole list at
 * each call.
 */
#include "host/provider/filestore/filestore.hpp"

#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"

namespace qm::provider::filestore {

Result<std::shared_ptr<File>> File::Open(const std::string& dataDir, Logger* log) {
  // The logger is borrowed, not owned, so it must outlive the File that keeps its address.
  Logger& lg = log ? *log : base::Discard();
  if (auto st = store::KeepPrivate(dataDir, 0700, lg, "providers"); !st) return Fail(st.error());
  auto f = std::make_shared<File>(dataDir + "/" + std::string(FileName), &lg);
  if (auto st = store::KeepPrivate(f->path_, 0600, lg, "providers"); !st) return Fail(st.error());
  return f;
}

Result<std::vector<Provider>> File::Load() {
  std::vector<Provider> list;
  auto r = statefile::Recover(path_, list);
  if (!r) return Fail(r.error());
  // Setting a file aside is logged but is not a failure.
  if (!r->movedTo.empty()) log_->Printf("providers: %s could not be read and was set aside as %s", path_, r->movedTo);
  return list;
}

Status File::Save(const std::vector<Provider>& list) { return statefile::Save(path_, list); }

}  // namespace qm::provider::filestore
