#include "lib/qrcode/qrcode.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace qm::qrcode {
namespace {
struct Free {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
}  // namespace

Result<std::vector<std::string>> Rows(std::string_view text) {
  // libqrencode says only "invalid argument" for it.
  if (text.empty()) return Fail(base::New("qrcode: there is no text to encode"));
  errno = 0;
  // As bytes: a text may hold any byte, NUL too, and the symbol holds it as it is.
  std::unique_ptr<QRcode, Free> q(QRcode_encodeData(int(text.size()),
                                                    reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                    QR_ECLEVEL_L));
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
