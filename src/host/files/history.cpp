/*
 * Supplies a recorder whose calls discard their arguments and whose keeper is an empty function,
 * to be tested before it is called; one stateless instance, built on first use, serves every
 * caller.
 */
#include "host/files/history.hpp"

namespace qm::files {

namespace {

class none final : public History {
 public:
  void Changed(const std::string&, const std::vector<std::string>&) override {}
  Keeper Keeping(const std::string&, const std::vector<std::string>&) override { return {}; }
  void Record(const std::string&, const std::string&, const proto::HistoryAuthor&) override {}
  void RecordAll(const std::string&, const std::vector<std::string>&, const proto::HistoryAuthor&) override {}
};

}  // namespace

History& noHistory() {
  static none h;
  return h;
}

}  // namespace qm::files
