#include <fcntl.h>
#include <sys/stat.h>

#include "host/api/errors.hpp"
#include "host/files/access.hpp"
#include "host/lsp/manager.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/path.hpp"
#include "lib/json/writer.hpp"

namespace qm::lsp {

void Manager::Point(const std::string& path) {
  std::string clean = base::Clean(path);
  base::Lock l(pointMu_);
  if (pointed_.size() >= MaxPointed) pointed_.clear();
  pointed_.insert(std::move(clean));
}

bool Manager::Pointed(const std::string& path) const {
  std::string clean = base::Clean(path);
  base::Lock l(pointMu_);
  return pointed_.contains(clean);
}

Result<proto::LSPExternalFile> Manager::External(const std::string& path) {
  // A NUL would end the name early at the system call: refused before any open.
  if (path.find('\0') != std::string::npos || !path.starts_with('/') || !Pointed(path))
    return Fail(api::Errorf(api::CodeForbidden, "only a file a language server pointed to can be shown"));
  // The path as it was pointed to: "sub/.." is not walked on disk.
  const std::string clean = base::Clean(path);
  // What is checked is the file opened, not the name: a link is followed once,
  // and a fifo opened without blocking is then seen not to be a file.
  base::Fd f(::open(clean.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (f.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(api::Errorf(api::CodeNotFound, "the file is no longer there"));
    return Fail(base::PathErr("open", clean, errno));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return Fail(base::PathErr("stat", clean, errno));
  if (!S_ISREG(st.st_mode)) return Fail(api::Errorf(api::CodeInvalid, "it is not a file"));
  auto tooLarge = [] { return Fail(api::Errorf(api::CodeTooLarge, "the file is too large to show")); };
  if (st.st_size > MaxExternalBytes) return tooLarge();
  auto text = files::readUpTo(f.get(), size_t(MaxExternalBytes) + 1, size_t(st.st_size));
  if (!text) return Fail(base::PathErr("read", clean, text.error()));
  if (int64_t(text->size()) > MaxExternalBytes) return tooLarge();
  if (!json::ValidUTF8(*text)) return Fail(api::Errorf(api::CodeInvalid, "the file is not text"));
  return proto::LSPExternalFile{std::move(*text)};
}

}  // namespace qm::lsp
