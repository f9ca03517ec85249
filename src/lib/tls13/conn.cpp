/*
 * Joins the TLS server state machine to a blocking stream. Bytes read from the stream are fed to
 * the server, and whatever it then has pending is written back, both in the handshake loop and in
 * the later reads, writes, key updates and close. Decrypted data waits in a buffer that Read hands
 * out piece by piece. A small DER walker beside this cuts the public key info out of a
 * certificate.
 */
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "lib/tls13/tls13.hpp"

namespace qm::tls13 {

namespace {

constexpr size_t ReadChunk = 1 << 16;

// One DER element: its tag, the whole element, its content; none when the
// lengths do not fit the bytes present.
struct Element {
  uint8_t tag;
  std::string_view whole, content;
};
// Takes one element off the front of b; on failure b stays as it was, and the views in the result
// point into the caller's bytes.
std::optional<Element> Next(std::string_view& b) {
  if (b.size() < 2) return std::nullopt;
  uint8_t tag = uint8_t(b[0]);
  size_t len = uint8_t(b[1]), head = 2;
  if (len & 0x80) {
    size_t k = len & 0x7f;
    // Refuses the indefinite form (k of 0) and lengths of more than three bytes. For 30 82 01 0a,
    // k is 2, len becomes 266 and head 4.
    if (k == 0 || k > 3 || b.size() < 2 + k) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | uint8_t(b[2 + i]);
    head += k;
  }
  if (b.size() - head < len) return std::nullopt;
  Element e{tag, b.substr(0, head + len), b.substr(head, len)};
  b.remove_prefix(head + len);
  return e;
}

}  // namespace

Result<std::string> CertificateKeyInfo(std::string_view der) {
  auto bad = [] { return Fail(base::New("tls13: the certificate does not parse")); };
  auto cert = Next(der);
  // Next has moved der past the certificate, so anything left is trailing data.
  if (!cert || cert->tag != 0x30 || !der.empty()) return bad();
  std::string_view c = cert->content;
  auto tbs = Next(c);
  if (!tbs || tbs->tag != 0x30) return bad();
  std::string_view t = tbs->content;
  auto first = Next(t);
  // The version is optional in a certificate; without it, first already holds the serial.
  if (first && first->tag == 0xa0) first = Next(t);  // the version
  // serial, signature algorithm, issuer, validity, subject, then the key
  if (!first || first->tag != 0x02) return bad();
  for (int i = 0; i < 4; ++i) {
    auto e = Next(t);
    if (!e || e->tag != 0x30) return bad();
  }
  auto spki = Next(t);
  if (!spki || spki->tag != 0x30) return bad();
  return std::string(spki->whole);
}

Result<size_t> SocketStream::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return Fail(base::Errno(errno));
  }
}

Status SocketStream::Write(std::string_view b) {
  while (!b.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
    // the process. A send may take just part of b, hence the loop.
    ssize_t k = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return Fail(base::Errno(errno));
    b.remove_prefix(size_t(k));
  }
  return {};
}

Status Conn::Flush() {
  if (!server_.Pending()) return {};
  server_.TakeOutput(out_);
  return stream_->Write(out_);
}

Result<Conn> Conn::Accept(Stream& stream, Config config) {
  Server server(std::move(config));
  std::string buf(ReadChunk, '\0');
  while (!server.Established()) {
    auto n = stream.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(base::New("tls13: the stream ended during the handshake"));
    Status st = server.Feed({buf.data(), *n});
    // Our flight, or the alert of a failure, goes out either way.
    if (server.Pending()) {
      Status w = stream.Write(server.TakeOutput());
      // When both fail, the handshake's own error is the one reported, below.
      if (st && !w) return Fail(w.error());
    }
    if (!st) return Fail(st.error());
  }
  Conn c(stream, std::move(server));
  return c;
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  std::string chunk;
  while (dataAt_ == data_.size()) {
    // Ask the server before the stream: data may have come in with earlier bytes, and a read could
    // then block for nothing.
    server_.TakeData(data_);
    dataAt_ = 0;
    if (!data_.empty()) break;
    // Checked after the data, so what came before the peer's close is still delivered.
    if (server_.PeerClosed()) return 0;
    if (chunk.empty()) chunk.resize(ReadChunk);
    auto got = stream_->Read(chunk.data(), chunk.size());
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(base::New("tls13: the stream ended without close_notify"));
    Status st = server_.Feed({chunk.data(), *got});
    Status w = Flush();  // the alert of a failure, or our answer to a KeyUpdate
    if (!st) return Fail(st.error());
    if (!w) return Fail(w.error());
  }
  // Ten bytes waiting and n of 4 give 4, 4 and 2 over three calls.
  size_t k = std::min(n, data_.size() - dataAt_);
  std::memcpy(buf, data_.data() + dataAt_, k);
  dataAt_ += k;
  return k;
}

Status Conn::Write(std::string_view data) {
  if (auto st = server_.Write(data); !st) return st;
  return Flush();
}

Status Conn::UpdateKeys(bool requestPeer) {
  if (auto st = server_.UpdateKeys(requestPeer); !st) return st;
  return Flush();
}

Status Conn::Close() {
  server_.Close();
  return Flush();
}

}  // namespace qm::tls13
