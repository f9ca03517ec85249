#include "lib/expiry/expiry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lib/json/record.hpp"
#include "lib/store/store.hpp"

namespace qm::expiry {

namespace {

// The file's bytes when it is a regular file of at most MaxFileSize bytes.
bool ReadCapped(const std::string& path, std::string& out) {
  // O_NONBLOCK so that a FIFO planted at the path cannot hang the sweep.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MaxFileSize;
  if (ok) {
    out.resize(size_t(MaxFileSize) + 1);
    size_t have = 0;
    while (have < out.size()) {
      ssize_t n = ::read(fd, out.data() + have, out.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      have += size_t(n);
    }
    // The file may have grown since fstat.
    if (have > size_t(MaxFileSize)) ok = false;
    out.resize(have);
  }
  ::close(fd);
  return ok;
}

}  // namespace

Found Load(const std::string& path) {
  Found found;
  std::string text;
  if (!ReadCapped(path, text)) return found;
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return found;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const auto& v = it.value();
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      found[it.key()] = v.get<int64_t>();
    } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
      found[it.key()] = int64_t(v.get<uint64_t>());
    }
    // Any other value is left out rather than read as time zero, which would
    // make the thing due at once.
  }
  return found;
}

Status Save(const std::string& path, const Found& found) {
  if (found.empty()) {
    int err = store::Fault(store::Op::Remove, path);
    if (err == 0 && ::unlink(path.c_str()) != 0) err = errno;
    if (err != 0 && err != ENOENT) return Fail(base::PathErr("remove", path, err));
    return {};
  }
  return store::writeAtomic(path, json::Encode(found));
}

Check::Check(base::SysTime now, expiry::Found loaded)
    : now_(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count()), loaded_(std::move(loaded)) {}

bool Check::Expired(const std::string& name) {
  int64_t first = now_;
  if (auto it = loaded_.find(name); it != loaded_.end() && it->second <= now_) first = it->second;
  seen_[name] = first;
  // now - first without overflow: first <= now here.
  return uint64_t(now_) - uint64_t(first) >= uint64_t(Wait.count());
}

expiry::Found Check::Found(const std::vector<std::string>& removed) const {
  expiry::Found out = seen_;
  for (const auto& name : removed) out.erase(name);
  return out;
}

}  // namespace qm::expiry
