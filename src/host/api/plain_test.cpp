/*
 * Pins the exact wording Plain gives for hand-built error chains, then checks the neighbouring
 * helpers that build coded errors, tell disk failures apart, spot hidden characters and clip text.
 * The small builders at the top make single error nodes, which the table either uses directly or
 * wraps to add outer context.
 */
#include "host/api/plain.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "host/api/errors.hpp"
#include "host/api/text.hpp"
#include "lib/base/gofmt.hpp"

namespace qm::api {
namespace {

// op is fixed because no expected sentence shows it; url and cause decide the result.
Error urlErr(std::string url, Error cause) {
  auto n = std::make_shared<base::URLError>();
  n->op = "Get";
  n->url = std::move(url);
  n->err = std::move(cause);
  return Error(std::move(n));
}

Error notFound(std::string name) {
  auto n = std::make_shared<base::NotFoundError>();
  n->name = std::move(name);
  return Error(std::move(n));
}

// Leaves notFound at its default of true and err empty, so this is a name that does not exist.
Error lookup(std::string name) {
  auto n = std::make_shared<LookupError>();
  n->name = std::move(name);
  return Error(std::move(n));
}

// An errno rather than the deadline sentinel, for the time-out test that asks the error itself.
Error timeoutErr() { return base::Errno(ETIMEDOUT); }

// The message does not show in the expected sentence, since the node's whole text is replaced.
Error jsonSyntax() {
  auto n = std::make_shared<base::JSONSyntaxError>();
  n->msg = "invalid character 'x' looking for beginning of value";
  return Error(std::move(n));
}

// Each row compares the whole string, so a change of wording in plain.cpp must be made here too.
// Rows with a prefix such as "reading the settings: " show the outer context surviving; the "could
// not save" row shows it dropped, because that text does not end with the cause's.
TEST(Plain, Sentences) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const std::string refused =
      "127.0.0.1:11434 refused the connection. Check that it is running and the address is right, then try again.";
  // In the last row EIO has no sentence and nothing deeper is recognised, so the text comes back
  // unchanged.
  Case cases[] = {
      {"none", Error(), ""},
      {"missing path keeps the context", base::Errorf("reading the settings: %w", base::PathErr("open", "/d/x.json", ENOENT)),
       "reading the settings: /d/x.json does not exist."},
      {"refused connection names host and port",
       urlErr("http://127.0.0.1:11434/api/tags", base::Errorf("dial tcp 127.0.0.1:11434: %w", base::Errno(ECONNREFUSED))),
       refused},
      {"unparsable URL names the server", urlErr("http://[::1/x", base::Errno(ECONNREFUSED)),
       "the server refused the connection. Check that it is running and the address is right, then try again."},
      {"URL without host names the server", urlErr("/relative/path", base::Errno(ECONNREFUSED)),
       "the server refused the connection. Check that it is running and the address is right, then try again."},
      {"IPv6 host keeps its brackets", urlErr("http://[::1]:8080/v1", base::Errno(ECONNREFUSED)),
       "[::1]:8080 refused the connection. Check that it is running and the address is right, then try again."},
      {"cancelled request", urlErr("https://api.example.com/v1/messages", base::ErrCanceled()),
       "the request to api.example.com was stopped."},
      {"deadline", urlErr("https://api.example.com/v1", base::ErrDeadlineExceeded()),
       "api.example.com did not answer in time. Check this machine's internet connection, then try again."},
      {"time-out reported by an error", urlErr("https://api.example.com/v1", base::Errorf("read: %w", timeoutErr())),
       "api.example.com did not answer in time. Check this machine's internet connection, then try again."},
      {"no such host", urlErr("https://nowhere.example/v1", lookup("nowhere.example")),
       "nowhere.example could not be found. Check this machine's internet connection, then try again."},
      {"other network failure", urlErr("https://api.example.com/v1", base::New("tls: bad certificate")),
       "api.example.com could not be reached. Check this machine's internet connection, then try again."},
      {"program not found", base::Errorf("starting the server: %w", notFound("gopls")),
       "starting the server: gopls was not found. Install it and make sure it is on PATH, then restart Quillmere."},
      {"permission while removing says change", base::PathErr("remove", "/p/a.txt", EACCES),
       "Quillmere is not allowed to change /p/a.txt. Check its permissions, then try again."},
      {"permission while listing says read", base::PathErr("readdir", "/p", EPERM),
       "Quillmere is not allowed to read /p. Check its permissions, then try again."},
      {"file failure around a deeper time-out", base::PathErr("read", "/p/f", base::ErrDeadlineExceeded()),
       "read /p/f: it took too long and was stopped. Try again."},
      {"deadline alone", base::ErrDeadlineExceeded(), "it took too long and was stopped. Try again."},
      {"end of input", base::Errorf("reading the answer: %w", base::ErrUnexpectedEOF()),
       "reading the answer: the connection closed before the answer was complete. Try again."},
      {"JSON", base::Errorf("config.json: %w", jsonSyntax()),
       "config.json: it could not be read. Try again, and if it keeps happening, update Quillmere."},
      {"unrecognised keeps its text", base::Errorf("saving: %w", base::New("something odd happened here")),
       "saving: something odd happened here"},
      {"outer text that does not end with the cause", base::Wrap("could not save", {base::PathErr("open", "/x", ENOENT)}),
       "/x does not exist."},
      {"other file failure with nothing deeper", base::PathErr("write", "/x", EIO),
       "write /x: input/output error"},
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(c.err), c.want) << c.name;
}

// Either path error alone would give a sentence; two causes end the walk, so the joined text comes
// back as it was.
TEST(Plain, JoinedCausesStopTheWalk) {
  Error j = base::Join({base::PathErr("open", "/a", ENOENT), base::PathErr("open", "/b", ENOENT)});
  EXPECT_EQ(Plain(j), j.Text());
}

// An error passed for %v goes in as its plain sentence, not its raw text, while numbers and
// strings are formatted as usual. Text puts the code in front of the message.
TEST(Errorf, ErrorArgumentsBecomeSentences) {
  Error e = Errorf(CodeNotFound, "%v", base::PathErr("open", "/p/gone.txt", ENOENT));
  auto* c = AsCoded(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, "not_found");
  EXPECT_EQ(c->message, "/p/gone.txt does not exist.");
  EXPECT_EQ(c->detail, "");
  EXPECT_EQ(c->reason, "");
  EXPECT_EQ(e.Text(), "not_found: /p/gone.txt does not exist.");

  Error f = Errorf(CodeTooLarge, "the file is over %d MB (%s)", 10, std::string("a.bin"));
  EXPECT_EQ(AsCoded(f)->message, "the file is over 10 MB (a.bin)");

  Error w = WatchOnly("this device can only watch, and cannot read inside .git");
  EXPECT_EQ(AsCoded(w)->code, "forbidden");
  EXPECT_EQ(AsCoded(w)->reason, "watch_only");
}

// A used-up quota counts as a full disk, and a read-only file system does not. The first error is
// wrapped, so DiskFull has to look through the chain.
TEST(DiskErrors, FullQuotaAndReadOnly) {
  Error full = base::Errorf("saving: %w", base::PathErr("write", "/d/x", ENOSPC));
  Error quota = base::PathErr("write", "/d/x", EDQUOT);
  Error ro = base::PathErr("open", "/d/x", EROFS);
  EXPECT_TRUE(DiskFull(full));
  EXPECT_TRUE(DiskFull(quota));
  EXPECT_FALSE(DiskFull(ro));
  EXPECT_TRUE(ReadOnly(ro));
  EXPECT_FALSE(ReadOnly(full));
  EXPECT_FALSE(DiskFull(Error()));
}

// Tab, newline and delete count as hidden along with invisible Unicode characters; accented and
// Japanese letters do not, nor does a stray invalid byte.
TEST(Text, Hidden) {
  struct Case {
    std::string s;
    bool hidden;
  };
  // The space after \xff ends the hex escape, which would otherwise take in the b of byte as
  // another digit.
  Case cases[] = {
      {"main", false},          {"", false},
      {"a\tb", true},           {"line\n", true},
      {"zero\u200bwidth", true}, {"para\u2028sep", true},
      {"soft\u00adhyphen", true}, {"bom\ufeff", true},
      {"c1\u0085", true},       {"del\x7f", true},
      {"word\u2063joiner", true}, {"tag\U000E0041", true},
      {"rtl\u202eover", true},  {"caf\u00e9 \u65e5\u672c", false},
      {"bad\xff byte", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Hidden(c.s), c.hidden) << base::Quote(c.s);
}

// The limit counts bytes, and a character is not split: at 2 the two-byte letter would be cut, so
// only "a" is left, and at 3 it fits.
TEST(Text, Clip) {
  const std::string s = "a\u00e9b";  // 'a', two bytes, 'b'
  EXPECT_EQ(Clip(s, 2), "a");
  EXPECT_EQ(Clip(s, 3), "a\u00e9");
  EXPECT_EQ(Clip(s, 10), s);
  EXPECT_EQ(Clip(s, 0), "");
  // Each character takes three bytes, so five hold only the first.
  EXPECT_EQ(Clip("\u65e5\u672c", 5), "\u65e5");
}

}  // namespace
}  // namespace qm::api
