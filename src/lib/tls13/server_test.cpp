// The server against the hand-made client: the ClientHellos, second flights and
// records OpenSSL will not send.
#include <gtest/gtest.h>

#include "lib/tls13/keys.hpp"
#include "lib/tls13/test_fixture.hpp"
#include "lib/tls13/tls13.hpp"

namespace qm::tls13 {
namespace {

using testing::Client;
using testing::FlightShape;
using testing::HelloShape;
using testing::U16s;

int AlertCode(const Status& st) {
  if (st) return -1;
  const AlertError* a = AlertOf(st.error());
  return a ? a->alert : -2;
}

// A server that has taken the client's hello and answered with its flight.
struct Opened {
  Client client;
  Server server{testing::HostConfig()};
  int checks = 0;
  Negotiated seen;

  explicit Opened(std::function<Status(const Negotiated&)> check = {}) {
    Config cfg = testing::HostConfig();
    cfg.check = [this, check](const Negotiated& n) {
      ++checks;
      seen = n;
      return check ? check(n) : Status{};
    };
    server = Server(cfg);
    EXPECT_TRUE(server.Feed(client.Hello()));
    EXPECT_TRUE(client.ServerFlight(server.TakeOutput()));
  }
};

TEST(Handshake, CompletesAndCarriesData) {
  Opened o;
  ASSERT_TRUE(o.server.Feed(o.client.SecondFlight()));
  ASSERT_TRUE(o.server.Established());
  EXPECT_EQ(o.checks, 1);
  EXPECT_EQ(o.seen.protocol, "quillmere/1");
  EXPECT_EQ(o.seen.certificates, std::vector<std::string>{testing::DeviceCert()});
  ASSERT_TRUE(o.server.Feed(o.client.Data("ping")));
  EXPECT_EQ(o.server.TakeData(), "ping");
  EXPECT_EQ(o.server.Export("x", "", 32)->size(), 32u);
}

TEST(Handshake, ClientHellosRefusedWithTheirAlert) {
  struct Case {
    const char* name;
    std::function<void(HelloShape&, const Client&)> spoil;
    Alert alert;
  };
  const Case cases[] = {
      {"a share of 1215 bytes", [](HelloShape& h, const Client&) { h.share = std::string(1215, '\x01'); },
       Alert::IllegalParameter},
      {"an ML-KEM coefficient of 4095",
       [](HelloShape& h, const Client&) {
         // The first coefficient is the low 12 bits of the first three bytes.
         h.share = pqc::HybridClient::New()->Share();
         (*h.share)[0] = '\xff';
         (*h.share)[1] = char(uint8_t((*h.share)[1]) | 0x0f);
       },
       Alert::IllegalParameter},
      {"TLS 1.2 only", [](HelloShape& h, const Client&) { h.versions = U16s({0x0303}); }, Alert::ProtocolVersion},
      {"no supported_versions", [](HelloShape& h, const Client&) { h.versions.reset(); }, Alert::ProtocolVersion},
      {"x25519 only",
       [](HelloShape& h, const Client&) {
         h.groups = U16s({0x001d});
         h.withShare = false;
       },
       Alert::HandshakeFailure},
      {"no ML-DSA-87 signatures", [](HelloShape& h, const Client&) { h.sigalgs = U16s({0x0807}); },
       Alert::HandshakeFailure},
      {"no TLS 1.3 suite", [](HelloShape& h, const Client&) { h.suites = U16s({0xc02f}); }, Alert::HandshakeFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    HelloShape h;
    c.spoil(h, client);
    Server server(testing::HostConfig());
    EXPECT_EQ(AlertCode(server.Feed(client.Hello(h))), int(c.alert));
    // A plaintext alert, and nothing else, goes back.
    EXPECT_EQ(server.TakeOutput(), std::string("\x15\x03\x03\x00\x02\x02", 6) + char(c.alert));
    EXPECT_EQ(AlertCode(server.Feed("x")), int(Alert::InternalError)) << "a failed server stays failed";
  }
}

TEST(Handshake, MalformedClientHellosAreDecodeErrors) {
  std::string good = Client().Hello();
  // Cut short inside the message (lengths then disagree), and trailing bytes.
  for (std::string body : {good.substr(5, 40), good.substr(5) + "x"}) {
    std::string msg = body;
    size_t n = msg.size() - 4;
    msg[1] = char(n >> 16), msg[2] = char(n >> 8), msg[3] = char(n);
    Server server(testing::HostConfig());
    EXPECT_EQ(AlertCode(server.Feed(testing::Plain(22, msg))), int(Alert::DecodeError));
  }
}

TEST(Handshake, RetriesWhenTheGroupIsSupportedButNotShared) {
  Server server(testing::HostConfig());
  Client first;
  HelloShape h;
  h.groups = U16s({0x001d, GroupX25519MLKEM768});
  h.withShare = false;
  ASSERT_TRUE(server.Feed(first.Hello(h)));
  std::string out = server.TakeOutput();
  // A ServerHello whose random is the retry value, then the compatibility CCS.
  ASSERT_GT(out.size(), 11u + 32);
  EXPECT_EQ(out.substr(11, 4), "\xCF\x21\xAD\x74");
  EXPECT_NE(out.find(std::string("\x14\x03\x03\x00\x01\x01", 6)), std::string::npos);
  // Asked again, still without a share.
  EXPECT_EQ(AlertCode(server.Feed(first.Hello(h))), int(Alert::IllegalParameter));
}

TEST(Handshake, EarlyDataIsSkippedOnlyWhenOffered) {
  // Records under an early key we never accepted: skipped after a hello that
  // offered early data, a bad record otherwise.
  const std::string early = std::string("\x17\x03\x03\x00\x40", 5) + std::string(64, '\x07');
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered);
    Client client;
    Server server(testing::HostConfig());
    HelloShape h;
    h.earlyData = offered;
    ASSERT_TRUE(server.Feed(client.Hello(h)));
    ASSERT_TRUE(client.ServerFlight(server.TakeOutput()));
    auto st = server.Feed(early + early + client.SecondFlight());
    EXPECT_EQ(AlertCode(st), offered ? -1 : int(Alert::BadRecordMac));
    EXPECT_EQ(server.Established(), offered);
  }
}

TEST(Handshake, SecondFlightsRefused) {
  std::string otherKey = testing::DeviceCert();
  // The key's algorithm said to be ML-DSA-65 (2.16.840.1.101.3.4.3.18).
  // Its second mention: the first is the certificate's signature algorithm.
  const std::string mldsa87("\x60\x86\x48\x01\x65\x03\x04\x03\x13", 9);
  size_t oid = otherKey.find(mldsa87, otherKey.find(mldsa87) + 1);
  otherKey[oid + 8] = '\x12';
  struct Case {
    const char* name;
    FlightShape flight;
    Alert alert;
    int checks;  // how often the check ran (it lets everything pass)
    size_t certificates;
  };
  const Case cases[] = {
      {"a wrong CertificateVerify", {.badSignature = true}, Alert::DecryptError, 0, 1},
      {"a wrong Finished", {.badFinished = true}, Alert::DecryptError, 1, 1},
      {"no certificate", {.certificates = {}, .signer = nullptr}, Alert::CertificateRequired, 1, 0},
      {"an ML-DSA-65 key", {.certificates = {otherKey}}, Alert::UnsupportedCertificate, 1, 1},
      // Two certificates reach the check before any signature is looked at.
      {"two certificates and a wrong signature",
       {.certificates = {testing::DeviceCert(), testing::DeviceCert()}, .badSignature = true}, Alert::DecryptError, 1,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    EXPECT_EQ(AlertCode(o.server.Feed(o.client.SecondFlight(c.flight))), int(c.alert));
    EXPECT_FALSE(o.server.Established());
    EXPECT_TRUE(o.server.Pending()) << "the alert goes out";
    EXPECT_EQ(o.checks, c.checks);
    if (c.checks) {
      EXPECT_EQ(o.seen.certificates.size(), c.certificates);
    }
  }
}

TEST(Handshake, TheCheckRefusesBeforeTheFinished) {
  const Error no = base::New("no");
  for (bool withAlert : {false, true}) {
    Opened o([&](const Negotiated&) -> Status {
      if (!withAlert) return Fail(no);
      auto a = std::make_shared<AlertError>();
      a->alert = uint8_t(Alert::AccessDenied);
      a->what = "not listed";
      return Fail(base::Wrap("wrapped", {no, Error(a)}));
    });
    // Even a right Finished is not looked at once the check said no.
    auto st = o.server.Feed(o.client.SecondFlight());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), no)) << "the check's error comes back unchanged";
    EXPECT_FALSE(o.server.Established());
    EXPECT_TRUE(o.server.Pending());
  }
}

TEST(Records, RefusedWithTheirAlert) {
  auto header = [](uint8_t type, size_t len) {
    return std::string{char(type), 3, 3, char(len >> 8), char(len)};
  };
  struct Case {
    const char* name;
    bool open;  // after the handshake
    std::function<std::string(Client&)> bytes;
    Alert alert;
  };
  const Case cases[] = {
      // Refused on the header alone, before the body is there.
      {"a plaintext record over 2^14", false, [&](Client&) { return header(22, MaxPlaintext + 1); },
       Alert::RecordOverflow},
      {"a protected record over 2^14+256", true, [&](Client&) { return header(23, MaxPlaintext + 257); },
       Alert::RecordOverflow},
      {"an unknown record type", false, [&](Client&) { return header(99, 1) + "x"; }, Alert::UnexpectedMessage},
      {"application data first", false, [&](Client&) { return header(23, 1) + "x"; }, Alert::UnexpectedMessage},
      {"a change_cipher_spec first", false, [&](Client&) { return header(20, 1) + "\x01"; },
       Alert::UnexpectedMessage},
      {"an empty handshake record", false, [&](Client&) { return header(22, 0); }, Alert::DecodeError},
      {"a tampered record", true,
       [&](Client& c) {
         std::string r = c.Data("hello");
         r[7] ^= 1;
         return r;
       },
       Alert::BadRecordMac},
      {"a ClientHello after the handshake", true, [&](Client& c) { return c.Sealed(22, std::string("\x01\x00\x00\x00", 4)); },
       Alert::UnexpectedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    if (c.open) {
      ASSERT_TRUE(o.server.Feed(o.client.SecondFlight()));
    }
    Server fresh(testing::HostConfig());
    Server& s = c.open ? o.server : fresh;
    EXPECT_EQ(AlertCode(s.Feed(c.bytes(o.client))), int(c.alert));
  }
}

TEST(Records, OnlyOneCompatibilityChangeCipherSpec) {
  Opened o;
  std::string ccs("\x14\x03\x03\x00\x01\x01", 6);
  ASSERT_TRUE(o.server.Feed(ccs));
  EXPECT_EQ(AlertCode(o.server.Feed(ccs)), int(Alert::UnexpectedMessage));
}

TEST(Records, CloseNotifyEndsTheStream) {
  Opened o;
  ASSERT_TRUE(o.server.Feed(o.client.SecondFlight()));
  std::string bytes = o.client.Data("last");
  bytes += o.client.Sealed(21, std::string("\x01\x00", 2));
  bytes += o.client.Data("late");
  auto st = o.server.Feed(bytes);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(o.server.PeerClosed());
  EXPECT_EQ(o.server.TakeData(), "last");
  // Our side may still answer, then closes.
  ASSERT_TRUE(o.server.Write("reply"));
  o.server.Close();
  EXPECT_FALSE(o.server.Write("more"));
}

TEST(Records, KeyUpdatesBothWays) {
  Opened o;
  ASSERT_TRUE(o.server.Feed(o.client.SecondFlight()));
  o.server.TakeOutput();
  // The client moves on and asks us to: its data after that is under its next
  // key, and ours after our answering KeyUpdate under our next one.
  std::string in = o.client.KeyUpdate(true);
  in += o.client.Data("after");
  ASSERT_TRUE(o.server.Feed(in));
  EXPECT_EQ(o.server.TakeData(), "after");
  std::string answer = o.server.TakeOutput();
  EXPECT_FALSE(answer.empty()) << "a request is answered";
  EXPECT_EQ(o.client.Read(answer), "");
  ASSERT_TRUE(o.server.Write("reply"));
  EXPECT_EQ(o.client.Read(o.server.TakeOutput()), "reply");
  // Not asked, we keep our key; asked by our own call, we move on.
  ASSERT_TRUE(o.server.Feed(o.client.KeyUpdate(false)));
  ASSERT_TRUE(o.server.UpdateKeys(false));
  ASSERT_TRUE(o.server.Write("again"));
  EXPECT_EQ(o.client.Read(o.server.TakeOutput()), "again");
  EXPECT_EQ(AlertCode(o.server.Feed(o.client.Sealed(22, std::string("\x18\x00\x00\x01\x02", 5)))),
            int(Alert::DecodeError));
}

TEST(Records, WritesAreSplitIntoFullRecords) {
  Opened o;
  ASSERT_TRUE(o.server.Feed(o.client.SecondFlight()));
  o.server.TakeOutput();
  ASSERT_TRUE(o.server.Write(std::string(2 * MaxPlaintext + 5, 'x')));
  std::string out = o.server.TakeOutput();
  std::vector<size_t> lengths;
  for (std::string_view r = out; r.size() >= 5;) {
    size_t n = (uint8_t(r[3]) << 8) | uint8_t(r[4]);
    lengths.push_back(n);
    r.remove_prefix(5 + n);
  }
  const size_t full = MaxPlaintext + 1 + detail::TagBytes;
  EXPECT_EQ(lengths, (std::vector<size_t>{full, full, 5 + 1 + detail::TagBytes}));
}

}  // namespace
}  // namespace qm::tls13
