/*
 * Passes a host's address and token to its successor through a file, and replaces the process
 * image. The record is good for one use: taking it deletes the file before its content is judged,
 * so a bad or stale one does not linger.
 */
#include "cmd/quillmere/handover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/json/record.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/store/store.hpp"

namespace qm::quillmere {

namespace {
struct HandoverFile {
  std::string Addr;
  std::string Token;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("addr", &HandoverFile::Addr), json::Field("token", &HandoverFile::Token)};
  }
};

constexpr size_t MaxHandover = 64 * 1024;
}  // namespace

Status writeHandover(const std::string& dataDir, const std::string& addr, const std::string& token) {
  return store::writeAtomic(dataDir + "/restart.json", json::Encode(HandoverFile{addr, token}));
}

std::optional<Handover> takeHandover(const std::string& dataDir, std::chrono::system_clock::time_point now) {
  const std::string path = dataDir + "/restart.json";
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO that
  // has no writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Whatever cannot be opened is removed too; for a link, unlink removes the link and not its
    // target.
    if (errno != ENOENT) unlink(path.c_str());
    return std::nullopt;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string text;
  if (ok) {
    char buf[4096];
    ssize_t n;
    while (text.size() <= MaxHandover && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    // Reading stops once the text passes the limit: exactly 65536 bytes are accepted, one more is
    // refused.
    if (n < 0 || text.size() > MaxHandover) ok = false;
  }
  close(fd);
  // A file that cannot be removed could be taken twice, so it is refused.
  if (unlink(path.c_str()) != 0) return std::nullopt;
  if (!ok) return std::nullopt;
  auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (now - modified > std::chrono::seconds(60)) return std::nullopt;
  auto f = json::Decode<HandoverFile>(text);
  if (!f) return std::nullopt;
  if (f->Addr.empty() || f->Token.size() < 32) return std::nullopt;
  return Handover{f->Addr, f->Token};
}

Status startAgain(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The new image raises the limit itself, and must know the inherited one.
  proctree::RestoreFileLimit();
  execv(program.c_str(), argv.data());
  // Reached only when execv failed, so errno is its reason.
  return Fail(qm::base::Errno(errno));
}

}  // namespace qm::quillmere
