/*
 * Runs tables of inputs through the bridge's functions and compares the results: parsed messages,
 * matching origins, normalised addresses and the exact script text. staysAt and webDataFolder from
 * the window's code are checked here too. The cases open no window or page; only the folder test
 * touches the system, with a temporary directory and changed environment variables that affect the
 * whole process while it runs.
 */
#include "cmd/quillmere-app/bridge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/quillmere-app/window.hpp"

namespace qm::app {
namespace {

TEST(ReadMessage, KindsAndPayloads) {
  using P = attention::Prefs;
  struct Case {
    std::string text;
    std::optional<std::string> kind;  // none: dropped
    // In the order notify, finished, helpers, names. Members missing from the payload keep their
    // defaults: {} gives true, false, true, false, and {"names":true} changes only the last of
    // them. Rows of other kinds leave this alone and are not compared.
    P prefs{};
  } cases[] = {
      {"quillmere:ready", "quillmere:ready"},
      {"quillmere:chooseFolder", "quillmere:chooseFolder"},
      {"quillmere:notifyTest", "quillmere:notifyTest"},
      {"quillmere:ready ", std::nullopt},
      {"quillmere:readyx", std::nullopt},
      {"quillmere:notify:{}", "quillmere:notify:", P{true, false, true, false}},
      {R"(quillmere:notify:{"names":true})", "quillmere:notify:", P{true, false, true, true}},
      {R"(quillmere:notify:{"notify":false,"finished":true,"helpers":false,"names":true})", "quillmere:notify:",
       P{false, true, false, true}},
      {"quillmere:notify:[]", std::nullopt},
      {R"(quillmere:notify:{"names":"yes"})", std::nullopt},
      {"quillmere:notify:{", std::nullopt},
      {"quillmere:notify:{} {}", std::nullopt},
      {R"(quillmere:menu:[{"id":"a","label":"A","menu":"view","accel":"CmdOrCtrl+Shift+p"}])", "quillmere:menu:"},
      {R"(quillmere:menu:{"id":"a"})", std::nullopt},
      {"quillmere:menu:null", std::nullopt},
      {R"(quillmere:open:"https://example.com/x")", "quillmere:open:"},
      {R"(quillmere:open:"file:///etc/passwd")", std::nullopt},
      {R"(quillmere:open:["https://example.com/"])", std::nullopt},
      {"quillmere:other", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = readMessage(c.text);
    ASSERT_EQ(m.has_value(), c.kind.has_value()) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->kind, *c.kind) << c.text;
    if (m->kind == MsgNotify) {
      EXPECT_EQ(m->prefs, c.prefs) << c.text;
    }
  }
  auto menu = readMessage(R"(quillmere:menu:[{"id":"a","label":"A","menu":"view","accel":"CmdOrCtrl+Shift+p"},{"id":"b","label":"B","menu":"go"}])");
  ASSERT_TRUE(menu);
  // The second action has no accel, which leaves the member empty instead of refusing the message.
  EXPECT_EQ(menu->menu, (std::vector<menuAction>{{"a", "A", "view", "CmdOrCtrl+Shift+p"}, {"b", "B", "go", ""}}));
  EXPECT_EQ(readMessage(R"(quillmere:open:"https://example.com/x")")->url, "https://example.com/x");
}

// Path, query and fragment play no part in the match, while a changed port, a missing port or
// another scheme breaks it. An address without a web origin matches nothing, and an empty page
// address has no valid sender.
TEST(FromPage, SameSchemeHostAndPort) {
  const std::string page = "http://127.0.0.1:4000/?window=app#token=t";
  struct Case {
    const char* origin;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:4000/?window=app#token=t", true},
      {"http://127.0.0.1:4000/other/path?q=1", true},
      {"http://127.0.0.1:4001/?window=app", false},
      {"https://127.0.0.1:4000/", false},
      {"http://127.0.0.1/", false},
      {"http://localhost:4000/", false},
      {"file:///home/u/page.html", false},
      {"about:blank", false},
      {"", false},
      {"http:///nohost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fromPage(c.origin, page), c.want) << c.origin;
  EXPECT_FALSE(fromPage("http://127.0.0.1:4000/", "")) << "no page address, no sender";
}

TEST(StaysAt, TheViewKeepsToTheHostsOrigin) {
  const std::string page = "http://127.0.0.1:4000/?window=app";
  EXPECT_TRUE(staysAt("http://127.0.0.1:4000/#token=x", page));
  EXPECT_TRUE(staysAt("about:blank", page));
  // A blob address carries the origin of its creator after the prefix, so port 4000 stays and port
  // 4001 below does not.
  EXPECT_TRUE(staysAt("blob:http://127.0.0.1:4000/1b4e28ba", page));
  EXPECT_FALSE(staysAt("blob:http://127.0.0.1:4001/1b4e28ba", page));
  EXPECT_FALSE(staysAt("http://127.0.0.1:4001/", page));
  EXPECT_FALSE(staysAt("https://example.com/", page));
  EXPECT_FALSE(staysAt("data:text/html,hi", page));
  EXPECT_FALSE(staysAt("javascript:alert(1)", page));
}

TEST(WebAddress, OnlyPlainWebAddressesLeave) {
  struct Case {
    // A std::string and not a C string, since one case holds a zero byte. Its length is given by
    // hand: 20 characters up to the slash after the host, then a, the zero byte and b make 23.
    std::string text;
    // The normalised address, or none when it is refused. Scheme and host become lower case while
    // the path keeps its case; the bytes C3 A9 are written as %C3%A9, and a %20 already there is
    // left alone.
    std::optional<std::string> want;
  } cases[] = {
      {"https://example.com/x", "https://example.com/x"},
      {"http://example.com:8080/a?b=c#d", "http://example.com:8080/a?b=c#d"},
      {"HTTPS://Example.COM/Path", "https://example.com/Path"},
      {"https://example.com/caf\xc3\xa9", "https://example.com/caf%C3%A9"},
      {"https://example.com/a%20b", "https://example.com/a%20b"},
      {"https://user@example.com/", std::nullopt},
      {"https://user:pw@example.com/", std::nullopt},
      {"https://@example.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"//example.com/", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://example.com/a b", std::nullopt},
      {"https://example.com/a;b", std::nullopt},
      {"https://example.com/$(id)", std::nullopt},
      {"https://example.com/`id`", std::nullopt},
      {"https://example.com/a|b", std::nullopt},
      {"https://example.com/a\\b", std::nullopt},
      {"https://example.com/<b>", std::nullopt},
      {"https://example.com/a\tb", std::nullopt},
      {"https://example.com/a\nb", std::nullopt},
      {std::string("https://example.com/a\0b", 23), std::nullopt},
      {"https://example.com/\xe2\x80\xae" "gpj.exe", std::nullopt},  // right-to-left override
      {"https://example.com/a\xe2\x80\x8b", std::nullopt},             // zero-width space
      {"https://example.com/a\xef\xbb\xbf", std::nullopt},             // byte-order mark
      {"https://example.com/a\xc2\x85", std::nullopt},                 // next line
      {"https://example.com/\xff", std::nullopt},                      // not UTF-8
      {"-https://example.com/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(webAddress(c.text), c.want) << c.text;
}

// Scripts are compared as full text, so key order and spacing count. In the separator case the
// literals are split after \xa8 and \xa9, because the b and c that follow are hex digits and would
// be read as part of the escape.
TEST(PageEvent, ScriptsCarryJSON) {
  EXPECT_EQ(pageEvent("quillmere:command", R"({"kind":"pair"})"),
            R"(window.dispatchEvent(new CustomEvent("quillmere:command",{detail:{"kind":"pair"}})))");
  EXPECT_EQ(folderReply("/home/u/p", std::nullopt),
            R"(window.dispatchEvent(new CustomEvent("quillmere:folder",{detail:{"path":"/home/u/p"}})))");
  EXPECT_EQ(folderReply("", std::nullopt), R"(window.dispatchEvent(new CustomEvent("quillmere:folder",{detail:{}})))");
  EXPECT_EQ(folderReply("", "it broke"),
            R"(window.dispatchEvent(new CustomEvent("quillmere:folder",{detail:{"error":"it broke"}})))");
  // The byte 0xFF never occurs in UTF-8, so the reply carries an error in place of the path.
  EXPECT_EQ(folderReply("/home/u/\xff\xfe", std::nullopt),
            R"(window.dispatchEvent(new CustomEvent("quillmere:folder",{detail:{"error":"the folder's name is not valid text"}})))");
  // Line and paragraph separators end a statement in older script engines.
  EXPECT_EQ(folderReply("/p/a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\"", std::nullopt),
            R"(window.dispatchEvent(new CustomEvent("quillmere:folder",{detail:{"path":"/p/a\u2028b\u2029c\""}})))");
  EXPECT_EQ(json::Encode(command{"session", "s1"}), R"({"kind":"session","id":"s1"})");
  EXPECT_EQ(json::Encode(command{"quit", ""}), R"({"kind":"quit"})");
}

TEST(Waiting, OneOfEachKindTheNewest) {
  const std::string page = "http://127.0.0.1:4000/";
  std::vector<command> q;
  q = waiting(q, "session", "a", page);
  q = waiting(q, "quit", "", page);
  // The older session command is removed and the new one appended, so quit, which came second, is
  // now first.
  q = waiting(q, "session", "b", page);
  EXPECT_EQ(q, (std::vector<command>{{"quit", ""}, {"session", "b"}}));
  EXPECT_EQ(waiting(q, "pair", "", ""), q) << "the no-host page takes no commands";
}

}  // namespace
}  // namespace qm::app

namespace qm::app {
namespace {

TEST(WebDataFolder, PrivateToTheUser) {
  // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
  // pointer to a literal.
  char t[] = "/tmp/qm-webdata-XXXXXX";
  std::string root = mkdtemp(t);
  const char* was = getenv("XDG_DATA_HOME");
  // Copied at once, because setenv may change or free the text that getenv pointed to.
  std::string saved = was ? was : "";
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  std::vector<std::string> lines;
  base::FuncLogger log([&](std::string_view l) { lines.emplace_back(l); });
  auto dir = webDataFolder(log);
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, root + "/quillmere-app");
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  chmod(dir->c_str(), 0755);
  ASSERT_TRUE(webDataFolder(log));
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a folder open to others is made private again";
  // Counted over both calls: creating the folder and making it private again log one line in
  // total.
  EXPECT_EQ(lines.size(), 1u);
  setenv("XDG_DATA_HOME", "relative/path", 1);
  const char* home = getenv("HOME");
  std::string savedHome = home ? home : "";
  // HOME points into the temporary directory so that the fallback does not create a folder in the
  // real home.
  setenv("HOME", root.c_str(), 1);
  auto fallback = webDataFolder(log);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, root + "/.local/share/quillmere-app") << "a relative folder is not used";
  if (home) setenv("HOME", savedHome.c_str(), 1);
  if (was) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qm::app
