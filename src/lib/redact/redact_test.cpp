#include "lib/redact/redact.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace qm;

namespace {

struct Case {
  std::string in, want;  // want empty: unchanged
};

void check(const char* rule, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string want = c.want.empty() ? c.in : c.want;
    std::string got = redact::Text(c.in);
    EXPECT_EQ(got, want) << rule << ": " << c.in;
    EXPECT_EQ(redact::Text(got), got) << rule << " (again): " << c.in;
  }
}

}  // namespace

TEST(Redact, PrivateKeys) {
  check("pem", {
      {"key: -----BEGIN RSA PRIVATE KEY-----\nMIIEabc\n-----END RSA PRIVATE KEY----- done", "key: [hidden] done"},
      {"-----BEGIN PRIVATE KEY-----\nabc\nno end", "[hidden]"},
      {"-----BEGIN EC PRIVATE KEY-----a-----END EC PRIVATE KEY----- mid -----BEGIN OPENSSH PRIVATE KEY-----b-----END X-----",
       "[hidden] mid [hidden]"},
      {"-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----", ""},
      {"-----BEGIN CERTIFICATE-----", ""},
  });
}

TEST(Redact, CredentialsInURLs) {
  check("url", {
      {"cloning https://user:pa55@github.com/x.git", "cloning https://[hidden]@github.com/x.git"},
      {"GIT+SSH://git:tok@host", "GIT+SSH://[hidden]@host"},
      {"https://github.com/a@b", ""},
      {"mail a@b.com", ""},
  });
}

TEST(Redact, ServiceTokens) {
  check("tokens", {
      {"key sk-ant-api03-abcdefgh ok", "key [hidden] ok"},
      {"ghp_1234567890abcdefXYZ", "[hidden]"},
      {"gho_abcdefgh ghu_abcdefgh ghs_abcdefgh ghr_abcdefgh", "[hidden] [hidden] [hidden] [hidden]"},
      {"github_pat_11ABCDEFG_xyz", "[hidden]"},
      {"glpat-abcdefgh12", "[hidden]"},
      {"xoxa-1 xoxb-123456789-abc xoxp-12345678 xoxr-abcdefgh", "xoxa-1 [hidden] [hidden] [hidden]"},
      {"task-12345678", ""},
      {"sk-abcdefg", ""},
      {"xoxz-12345678", ""},
      {"ghx_12345678", ""},
  });
}

TEST(Redact, AWSKeyIds) {
  check("aws", {
      {"id AKIAIOSFODNN7EXAMPLE.", "id [hidden]."},
      {"AKIAIOSFODNN7EXAMPLEX", ""},
      {"XAKIAIOSFODNN7EXAMPLE", ""},
      {"akiaiosfodnn7example", ""},
  });
}

TEST(Redact, WebTokens) {
  check("jwt", {
      {"jwt eyJhbGciOi.eyJzdWIi.sig-_x", "jwt [hidden]"},
      {"eyJabcd.efgh.", "[hidden]"},
      {"eyJab.cdefg.h", ""},
      {"keyJabcd.efgh.ij", ""},
  });
}

TEST(Redact, KeyAndValue) {
  check("key=value", {
      {"password=hunter2&next=1", "password=[hidden]&next=1"},
      {R"({"api_key": "abc123", "n": 1})", R"({"api_key": "[hidden]", "n": 1})"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer [hidden]"},
      {"GITHUB_TOKEN=xyz", "GITHUB_TOKEN=[hidden]"},
      {"x-api-key: k1", "x-api-key: [hidden]"},
      {"client_secret : s3, next", "client_secret : [hidden], next"},
      {"SESSION_KEY='v'", "SESSION_KEY='[hidden]'"},
      {"passphrase:basic x", "passphrase:basic [hidden]"},
      {"max_tokens=4096", ""},
      {"monkey=banana", ""},
      {"token count: 5", ""},
      {"the password is fine", ""},
  });
}

TEST(Redact, BearerAndPageAddressParameters) {
  check("bearer", {
      {"http://127.0.0.1:4567/#t=abcdef0123", "http://127.0.0.1:4567/#t=[hidden]"},
      {"curl -H 'bearer abcdefgh12345'", "curl -H 'bearer [hidden]'"},
      {"Basic dXNlcjpwYXNz", "Basic [hidden]"},
      {"bearer short", ""},
      {"#section", ""},
      {"basically fine", ""},
      {"#x=1234567", ""},
  });
}

TEST(Redact, PairingCodes) {
  check("pairing", {
      {"quillmere remote --join ABCD-1234", "quillmere remote --join [hidden]"},
      {"-invite=XYZ", "-invite=[hidden]"},
      {"a --join X --invite Y", "a --join [hidden] --invite [hidden]"},
      {"your join code  K7-PQ", "your join code  [hidden]"},
      {"--JOIN \"abc\"", ""},  // a quote is not part of a code
      {"--JOIN abc", "--JOIN [hidden]"},
      {"auto-join now", ""},
      {"rejoin code x", ""},
      {"--joiner x", ""},
  });
}

TEST(Redact, RemoteAccessSecrets) {
  check("remote", {
      {"open https://app.example/pair#1.AAAAAAAAAAAAAAAAAAAAAA.BBBB-_BBBB.CCCC now", "open https://app.example/pair[hidden] now"},
      {"see #1. and #10", ""},
      {"QUILLMERE_REMOTE_JOIN=K7PQ-X2 quillmere remote enable", "QUILLMERE_REMOTE_JOIN=[hidden] quillmere remote enable"},
      {"QUILLMERE_REMOTE_INVITE=abc", "QUILLMERE_REMOTE_INVITE=[hidden]"},
      {R"({"join":"K7PQ-X2","relay":"https://relay.example"})", R"({"join":"[hidden]","relay":"https://relay.example"})"},
      {R"({"invite": "inv-1"})", R"({"invite": "[hidden]"})"},
      {R"({"routeToken":"abcdefghijklmnop"})", R"({"routeToken":"[hidden]"})"},
      {"route token abcdefghijkl_-mnop refused", "route token [hidden] refused"},
      {"relay credential qwertyuiopasdfgh1 kept", "relay credential [hidden] kept"},
      {"the relay credential was refused", ""},
      {"route tokens are kept", ""},
      {R"({"joined":true})", ""},
  });
}

TEST(Redact, LongHexRuns) {
  check("hex", {
      {"commit 0123456789abcdef0123456789ABCDEF", "commit [hidden]"},
      {"da39a3ee5e6b4b0d3255bfef95601890afd80709 x", "[hidden] x"},
      {"0123456789abcdef0123456789abcde", ""},
      {"x0123456789abcdef0123456789abcdef", ""},
  });
}

TEST(Redact, Codes) {
  check("code", {
      {"code=abc123", "code=[hidden]"},
      {R"("code": "4/0AX4XfWh")", R"("code": "[hidden]")"},
      {"code: 123456", "code: [hidden]"},
      {"CODE=%2F", "CODE=[hidden]"},
      {"exit code: 127", ""},
      {"code: 12345", ""},
      {"code 1", ""},
      {"encode=abc", ""},
      {"code=-1", ""},
  });
}

TEST(Redact, LongMixedRuns) {
  std::string mixed40 = "aB3" + std::string(37, 'x');
  check("long runs", {
      {"blob " + mixed40 + " end", "blob [hidden] end"},
      {std::string(40, 'x') + "123", ""},                    // no capital
      {"aB3" + std::string(36, 'x'), ""},                   // 39 characters
      {"aB3" + std::string(20, 'x') + "/" + std::string(20, 'y'), ""},  // a slash splits the run
  });
}

// Text is first screened for the words the rules need, in any case; a word
// left out of that screen, or matched in one case only, lets its secret through.
TEST(Redact, SecretsInAnyCase) {
  check("capitals", {
      {"SECRET=a", "SECRET=[hidden]"},
      {"PASSWD: a", "PASSWD: [hidden]"},
      {"PASSPHRASE=a", "PASSPHRASE=[hidden]"},
      {"PASSKEY=a", "PASSKEY=[hidden]"},
      {"APIKEY=a", "APIKEY=[hidden]"},
      {"MY_CREDENTIALS=a", "MY_CREDENTIALS=[hidden]"},
      {"AUTHORIZATION: a", "AUTHORIZATION: [hidden]"},
      {"BEARER abcdefgh", "BEARER [hidden]"},
      {"--INVITE x", "--INVITE [hidden]"},
      {"ROUTE TOKEN abcdefghijkl", "ROUTE TOKEN [hidden]"},
      {"RELAY CREDENTIAL abcdefghijkl", "RELAY CREDENTIAL [hidden]"},
      {"https://U:P@H", "https://[hidden]@H"},
      {"token=", ""},
      {"a token", ""},
  });
}

TEST(Redact, WholeLinesStayReadable) {
  check("lines", {
      {"quillmere: 2024/01/31 10:00:00 api: http://127.0.0.1:4567/#token=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "quillmere: 2024/01/31 10:00:00 api: http://127.0.0.1:4567/#token=[hidden]"},
      {"claude: session 3f2a exited with code: 1", ""},
      {"gitx: git fetch origin: exit status 128", ""},
      {"invalid utf-8 \xff\xfe password=\xff\xfe x", "invalid utf-8 \xff\xfe password=[hidden] x"},
  });
}

TEST(Redact, RedactingTwiceChangesNothing) {
  // Random mixtures of secret-shaped pieces and glue.
  const char* pieces[] = {"password=", "token: ", "code=", "--join ", "bearer ", "#t=", "https://", "u:p@", "sk-",
                          "ghp_",      "AKIA",    "eyJ",   ".",       "-----BEGIN PRIVATE KEY-----",
                          "-----END X-----", "0123456789abcdef", "AbC1", "xyz", " ", "\"", "'", "=", ":", "&", ",",
                          "[hidden]", "\n", "%", "/", "@"};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), len(1, 40);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (size_t n = len(rng); n > 0; --n) s += pieces[pick(rng)];
    std::string once = redact::Text(s);
    ASSERT_EQ(redact::Text(once), once) << "input: " << s;
  }
}

TEST(RedactWriter, PassesRedactedTextOnInOneWrite) {
  std::vector<std::string> got;
  auto w = redact::Writer([&](std::string_view b) -> Result<size_t> {
    got.emplace_back(b);
    return b.size();
  });
  auto n = w("api: password=abc\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 18u);  // the length given, not the length written
  EXPECT_EQ(got, std::vector<std::string>{"api: password=[hidden]\n"});

  Error full = base::Errno(ENOSPC);
  auto failing = redact::Writer([&](std::string_view) -> Result<size_t> { return Fail(full); });
  auto r = failing("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), full);
}
