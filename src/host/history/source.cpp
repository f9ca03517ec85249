#include "host/history/source.hpp"

namespace qm::history {

const Error& ErrNotKeepable() {
  static const Error e =
      base::New("the file as it is now is too large or not text, so it cannot be kept before it is replaced");
  return e;
}

std::pair<std::map<std::string, std::string>, Error> Checkouts::Committed(const std::string&,
                                                                          const std::vector<std::string>&) {
  return {};
}

std::set<std::string> Checkouts::Ignored(const std::string&, const std::vector<std::string>&) { return {}; }

bool Checkouts::Exists(const std::string&, const std::string&) { return false; }
std::optional<base::SysTime> Checkouts::ModTime(const std::string&, const std::string&) { return std::nullopt; }
Result<std::string> Checkouts::Read(const std::string&, const std::string&) { return Fail(ErrNotKeepable()); }
std::string Checkouts::Version(std::string_view) { return {}; }
Status Checkouts::Write(const std::string&, const std::string&, const std::string&, std::string_view) {
  return Fail(ErrNotKeepable());
}

}  // namespace qm::history
