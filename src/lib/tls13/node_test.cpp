// The server against Node 24 (OpenSSL 3.5) as the client, over a socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/base/fd.hpp"
#include "lib/pqc/pqc.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/testkit/testkit.hpp"
#include "lib/tls13/test_fixture.hpp"
#include "lib/tls13/tls13.hpp"

namespace qm::tls13 {
namespace {

using nlohmann::json;

// Our end of the socket pair, taking at most maxRead bytes a read; reads give
// up after a minute so a stuck peer fails the test instead of hanging it.
class PairStream : public SocketStream {
 public:
  explicit PairStream(int fd, size_t maxRead) : SocketStream(fd), maxRead_(maxRead) {
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Result<size_t> Read(char* buf, size_t n) override { return SocketStream::Read(buf, std::min(n, maxRead_)); }

 private:
  size_t maxRead_;
};

// Runs peer.mjs with one end of a socket pair as its standard input while serve
// works on the other; the client's report.
json RunNode(const json& request, const std::function<void(Stream&)>& serve, size_t maxRead = SIZE_MAX) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  testkit::TempDir dir("qm-tls13");
  base::Fd out(::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  base::Fd err(::open((dir / "err").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  std::string oracle = std::string(QM_SOURCE_DIR) + "/tests/oracle/node_modules/.bin/node";
  auto cmd = proctree::Cmd(oracle, {std::string(QM_SOURCE_DIR) + "/src/lib/tls13/testdata/peer.mjs", request.dump()});
  cmd.stdinFd = sv[1];
  cmd.stdoutFd = out.get();
  cmd.stderrFd = err.get();
  auto tree = proctree::Spawn(cmd, proctree::Leader::Group);
  ::close(sv[1]);
  if (!tree) {
    ::close(sv[0]);
    ADD_FAILURE() << tree.error().Text();
    return {};
  }
  {
    PairStream s(sv[0], maxRead);
    serve(s);
    ::close(sv[0]);
  }
  if (!tree->WaitFor(std::chrono::seconds(60))) {
    tree->End(nullptr, std::chrono::seconds(5));
    ADD_FAILURE() << "node did not finish";
  }
  auto text = testkit::ReadFile(dir / "out");
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << "node said: " << text << testkit::ReadFile(dir / "err");
  return j;
}

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) (s += d[c >> 4]) += d[c & 15];
  return s;
}

std::string Base64(std::string_view b) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8) | uint8_t(b[i + 2]);
    for (int k = 18; k >= 0; k -= 6) s += t[(v >> k) & 63];
  }
  if (i < b.size()) {
    uint32_t v = uint8_t(b[i]) << 16 | (i + 1 < b.size() ? uint8_t(b[i + 1]) << 8 : 0);
    s += t[(v >> 18) & 63];
    s += t[(v >> 12) & 63];
    s += i + 1 < b.size() ? t[(v >> 6) & 63] : '=';
    s += '=';
  }
  return s;
}

// Reads until n bytes came, or the connection failed or closed.
std::string ReadAll(Conn& c, size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    auto k = c.Read(buf, sizeof buf);
    if (!k || *k == 0) break;
    got.append(buf, *k);
  }
  return got;
}

TEST(Node, EverySuiteConnectsExportsAndCarriesDataAcrossKeyUpdates) {
  const std::string label = "quillmere exporter label for test";
  // Past one record, so the echo spans several in each direction.
  std::string message(40000, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = char(i * 7 + 3);
  for (auto [suite, name] : {std::pair{AES128GCM, "TLS_AES_128_GCM_SHA256"}, {AES256GCM, "TLS_AES_256_GCM_SHA384"},
                             {ChaCha20Poly1305, "TLS_CHACHA20_POLY1305_SHA256"}}) {
    SCOPED_TRACE(name);
    Negotiated seen;
    std::string exported;
    json node = RunNode({{"suites", name}, {"alpn", {"quillmere-pair/1", "quillmere/1"}}, {"label", label},
                         {"message", Base64(message)}},
                        [&](Stream& s) {
                          Config cfg = testing::HostConfig();
                          cfg.check = [&](const Negotiated& n) {
                            seen = n;
                            return Status{};
                          };
                          auto c = Conn::Accept(s, cfg);
                          ASSERT_TRUE(c) << c.error().Text();
                          exported = Hex(*c->Export(label, "", 32));
                          ASSERT_EQ(ReadAll(*c, message.size()), message);
                          // Asks the client to move on too: "bye" then comes under its next key.
                          ASSERT_TRUE(c->UpdateKeys(true));
                          ASSERT_TRUE(c->Write(message));
                          EXPECT_EQ(ReadAll(*c, 3), "bye");
                          EXPECT_TRUE(c->Close());
                          char b;
                          EXPECT_EQ(c->Read(&b, 1).value_or(99), 0u);
                        });
    EXPECT_FALSE(node.contains("error")) << node.dump();
    EXPECT_EQ(node.value("cipher", ""), name);
    EXPECT_EQ(node.value("version", ""), "TLSv1.3");
    EXPECT_EQ(node.value("alpn", json()), "quillmere/1");
    EXPECT_EQ(node.value("exported", ""), exported);
    EXPECT_EQ(node.value("echoed", false), true);
    // No tickets: nothing a later connection could resume from.
    EXPECT_EQ(node.value("session", true), false);
    EXPECT_EQ(node.value("reused", true), false);
    EXPECT_EQ(seen.version, VersionTLS13);
    EXPECT_EQ(seen.group, GroupX25519MLKEM768);
    EXPECT_EQ(seen.suite, suite);
    EXPECT_EQ(seen.protocol, "quillmere/1");
    ASSERT_EQ(seen.certificates.size(), 1u);
    EXPECT_TRUE(pqc::MLDSAPublicKeyFromInfo(*CertificateKeyInfo(seen.certificates[0])));
  }
}

TEST(Node, HandshakeCompletesOneByteAtATimeAndAfterARetry) {
  // One byte a read takes the ClientHello (and all else) in the smallest
  // chunks; a client whose first share is X25519 gets a HelloRetryRequest.
  for (auto [curve, maxRead] : {std::pair{"X25519MLKEM768", size_t(1)}, {"X25519:X25519MLKEM768", SIZE_MAX}}) {
    SCOPED_TRACE(curve);
    json node = RunNode({{"curve", curve}, {"alpn", {"quillmere/1"}}, {"message", Base64("hi")}},
                        [&](Stream& s) {
                          auto c = Conn::Accept(s, testing::HostConfig());
                          ASSERT_TRUE(c) << c.error().Text();
                          ASSERT_EQ(ReadAll(*c, 2), "hi");
                          ASSERT_TRUE(c->Write("hi"));
                          EXPECT_EQ(ReadAll(*c, 3), "bye");
                          EXPECT_TRUE(c->Close());
                        }, maxRead);
    EXPECT_EQ(node.value("echoed", false), true) << node.dump();
  }
}

TEST(Node, RefusalsEndWithAnAlert) {
  const Error refused = base::New("refused");
  struct Case {
    const char* name;
    json request;
    int alert;  // the alert we send, or -1 for the check's refusal
    size_t certificates;
  };
  const Case cases[] = {
      {"TLS 1.2 only",
       {{"maxVersion", "TLSv1.2"}, {"curve", "X25519"}, {"sigalgs", "ecdsa_secp256r1_sha256"}, {"key", "none"}},
       int(Alert::ProtocolVersion), 0},
      {"x25519 only", {{"curve", "X25519"}}, int(Alert::HandshakeFailure), 0},
      {"no common protocol", {{"alpn", {"other/1"}}}, -1, 1},
      {"no certificate", {{"key", "none"}}, -1, 0},
      // OpenSSL keeps back a certificate our request's algorithms do not cover;
      // the hand-made client's tests show such a certificate reaching the check.
      {"an ML-DSA-65 certificate", {{"key", "ml-dsa-65"}, {"sigalgs", "mldsa65:mldsa87"}}, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json request = c.request;
    if (!request.contains("alpn")) request["alpn"] = {"quillmere/1"};
    request["message"] = Base64("hi");
    Error got;
    Negotiated seen;
    json node = RunNode(request, [&](Stream& s) {
      Config cfg = testing::HostConfig();
      // Refuses what the host will refuse: no protocol, not one ML-DSA-87 key.
      cfg.check = [&](const Negotiated& n) -> Status {
        seen = n;
        bool one87 = false;
        if (n.certificates.size() == 1) {
          auto info = CertificateKeyInfo(n.certificates[0]);
          one87 = info && pqc::MLDSAPublicKeyFromInfo(*info);
        }
        if (n.protocol.empty() || !one87) return Fail(refused);
        return {};
      };
      auto conn = Conn::Accept(s, cfg);
      ASSERT_FALSE(conn);
      got = conn.error();
    });
    if (c.alert < 0) {
      EXPECT_EQ(got, refused) << got.Text();
      EXPECT_EQ(seen.certificates.size(), c.certificates);
    } else {
      ASSERT_TRUE(AlertOf(got)) << got.Text();
      EXPECT_EQ(AlertOf(got)->alert, c.alert) << got.Text();
    }
    // The client learns of it and never carries data.
    EXPECT_TRUE(node.contains("error")) << node.dump();
    EXPECT_FALSE(node.value("echoed", false));
  }
}

}  // namespace
}  // namespace qm::tls13
