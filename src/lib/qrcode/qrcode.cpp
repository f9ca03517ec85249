#include "lib/qrcode/qrcode.hpp"

#include <dlfcn.h>
#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace qm::qrcode {
namespace {

// The two calls, from the library the header describes, opened once.
struct Library {
  decltype(&QRcode_encodeData) encode = nullptr;
  decltype(&QRcode_free) free = nullptr;
  std::string failure;
  Library() {
    void* h = ::dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h) {
      encode = reinterpret_cast<decltype(encode)>(::dlsym(h, "QRcode_encodeData"));
      free = reinterpret_cast<decltype(free)>(::dlsym(h, "QRcode_free"));
    }
    if (!encode || !free) {
      const char* why = ::dlerror();
      failure = why ? why : "libqrencode.so.4 lacks its calls";
    }
  }
};

const Library& library() {
  static const Library lib;
  return lib;
}

}  // namespace

Result<std::vector<std::string>> Rows(std::string_view text) {
  // libqrencode says only "invalid argument" for it.
  if (text.empty()) return Fail(base::New("qrcode: there is no text to encode"));
  const Library& lib = library();
  if (!lib.failure.empty()) return Fail(base::New("qrcode: the QR code library could not be opened: " + lib.failure));
  auto free = [&lib](QRcode* q) { lib.free(q); };
  errno = 0;
  // As bytes: a text may hold any byte, NUL too, and the symbol holds it as it is.
  std::unique_ptr<QRcode, decltype(free)> q(
      lib.encode(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L), free);
  if (!q) {
    int e = errno;
    if (e == ERANGE || text.size() > size_t(INT32_MAX))
      return Fail(base::New("qrcode: the text is too long for a QR code"));
    return Fail(base::Wrap("qrcode: " + base::Errno(e).Text(), {base::Errno(e)}));
  }
  const size_t n = size_t(q->width);
  std::vector<std::string> rows(n, std::string(n, '0'));
  for (size_t y = 0; y < n; y++)
    for (size_t x = 0; x < n; x++)
      if (q->data[y * n + x] & 1) rows[y][x] = '1';
  return rows;
}

}  // namespace qm::qrcode
