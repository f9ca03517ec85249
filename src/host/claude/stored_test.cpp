/*
 * Checks how stored transcripts are found, titled, searched, paged and exported, from the text
 * helpers up to the server's methods. The helpers at the top build transcript lines as JSON, and
 * the fixture writes them into the folder that folderName gives for a project's root, each with a
 * later file time than the one before. The tests then ask the manager about project "p1" and
 * compare ids, titles, texts or error messages. Order in the results therefore follows the order
 * of the writes, and exact dates can be expected. Helpers that need no project are tested on plain
 * strings or a temporary folder.
 */
#include "host/claude/stored.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/claude/testutil_test.hpp"
#include "proto/frame.hpp"

namespace qm::claude {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Transcript lines as Claude Code writes them.
std::string user(std::string_view text) {
  // The newline matters: an offset into a transcript counts only lines that ended with one.
  return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}
std::string claude(std::string_view text, std::vector<std::string> tools = {}) {
  Json content = Json::array();
  // Empty text adds no block, so claude("", {"Edit"}) is a message made of a tool call alone.
  if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
  for (const auto& t : tools) content.push_back({{"type", "tool_use"}, {"name", t}, {"input", Json::object()}});
  return Json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", content}}}}.dump() + "\n";
}
std::string customTitle(std::string_view t) { return Json{{"type", "custom-title"}, {"customTitle", t}}.dump() + "\n"; }

// Zero-padded to twelve digits to keep the shape of a UUID: id(1) ends in 000000000001. A
// transcript named otherwise is not listed.
std::string id(int n) { return base::Sprintf("00000000-0000-4000-8000-%012d", n); }

// A project "p1" whose root is a folder of its own, and Claude Code's folder in
// the data folder's home.
struct Conversations : ::testing::Test {
  // Members are built in this order: root needs roots and projects needs f.data, so both must stay
  // below what they read.
  Fixture f;
  testkit::TempDir roots{"qm-conv"};
  std::string root = roots / "my.app";
  std::string projects = f.data / ".claude/projects";
  // The file time of the next transcript in seconds; the first one put gets 2025-06-15T15:06:40Z.
  int64_t when = 1750000000;

  void SetUp() override {
    fs::create_directories(root);
    f.projects.Add("p1", root);
    f.open();
  }
  std::string dirOf(const std::string& folder) {
    std::string d = projects + "/" + folderName(folder);
    fs::create_directories(d);
    return d;
  }
  // Writes a transcript of the folder, each one newer than the last.
  std::string put(const std::string& folder, const std::string& conv, std::string_view body) {
    std::string p = dirOf(folder) + "/" + conv + ".jsonl";
    testkit::WriteFile(p, body);
    // Set by hand because files written in quick succession could share a time, which would leave
    // "newest first" undecided.
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    ++when;
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    return p;
  }
  std::vector<std::string> earlierIds() {
    auto e = f.m->Earlier("p1");
    // Not an ASSERT, since that cannot be used in a function returning a value; a failure is
    // recorded and an empty list returned.
    EXPECT_TRUE(e) << e.error().Text();
    std::vector<std::string> out;
    if (e)
      for (const auto& c : e->Conversations) out.push_back(c.ConversationID);
    return out;
  }
};

TEST(FolderName, AsClaudeCodeNamesIt) {
  // The replacement goes by character, not by byte: the two bytes of U+00E9 give one "-", while
  // U+1F600, beyond U+FFFF, gives two.
  struct {
    std::string path, want;
  } cases[] = {
      {"/Users/ab/my.app", "-Users-ab-my-app"},
      {"/a b/c_d", "-a-b-c-d"},
      {"/caf\u00e9", "-caf-"},
      {"/x\U0001F600y", "-x--y"},
      {"/A9", "-A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(folderName(c.path), c.want) << c.path;
}

TEST(FolderName, LongNamesMatchEveryFolderWithTheirPrefix) {
  testkit::TempDir d{"qm-named"};
  // The slash becomes "-", so this name is 1 + 199 = 200 bytes, the longest that is still used
  // whole. The next one has 206 and is cut to 200.
  std::string exact = "/" + std::string(199, 'a');  // 200 bytes as a name
  std::string longer = "/" + std::string(205, 'b');
  std::string prefix = folderName(longer).substr(0, 200) + "-";
  // Only the first two fit the long path. The third has no "-" after the 200 bytes, and the fourth
  // would fit the exact path only if that were matched by prefix too.
  for (const auto& n : {prefix + "x1", prefix + "y2", folderName(longer).substr(0, 200) + "z", folderName(exact) + "-q"})
    fs::create_directories(d / n);
  testkit::WriteFile(d / (prefix + "file"), "not a folder");

  // This folder was never created: a name that is not cut is returned without a look at the disk.
  EXPECT_EQ(namedDirs(d.path, exact), std::vector<std::string>{d / folderName(exact)});
  EXPECT_EQ(namedDirs(d.path, longer), (std::vector<std::string>{d / (prefix + "x1"), d / (prefix + "y2")}));
  EXPECT_TRUE(namedDirs("", exact).empty()) << "no Claude Code folder";
}

TEST_F(Conversations, ListsTranscriptsOfTheProjectOnly) {
  std::string keep = put(root, id(1), user("first"));
  // From here to id(5) each entry breaks one rule: a sub-agent's name, an empty file, two names
  // that are no id, a wrong extension, and a folder in place of a file.
  put(root, "agent-" + id(2), user("a sub-agent"));
  put(root, id(3), "");
  put(root, "not an id", user("x"));
  put(root, "-leading", user("x"));
  testkit::WriteFile(dirOf(root) + "/" + id(4) + ".txt", user("x"));
  fs::create_directories(dirOf(root) + "/" + id(5) + ".jsonl");
  put(root, id(6), user("second"));

  auto list = f.m->Earlier("p1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Conversations.size(), 2u);
  EXPECT_EQ(list->Conversations[0].ConversationID, id(6)) << "newest first";
  EXPECT_EQ(list->Conversations[1].ConversationID, id(1));
  EXPECT_EQ(list->Conversations[1].Title, "first");
  // The first transcript put carries the fixture's starting time, 1750000000.
  EXPECT_EQ(list->Conversations[1].UpdatedAt, "2025-06-15T15:06:40Z");

  auto closed = f.m->Earlier("p9");
  ASSERT_FALSE(closed);
  EXPECT_EQ(api::AsCoded(closed.error())->message, "that project is not open");
}

TEST_F(Conversations, AFolderReachedThroughALinkFindsBothSpellings) {
  std::string link = roots / "link";
  fs::create_directory_symlink(root, link);
  // Opens the project again under the link, so its root and the resolved folder are spelled
  // differently and have a transcript folder each.
  f.projects.Add("p1", link);
  put(link, id(1), user("under the link"));
  put(root, id(2), user("under the folder"));
  // This copy is written last and so is the newer one; the resolved folder must win by its rank,
  // not by its file time.
  put(link, id(2), user("the same conversation under the link"));
  auto list = f.m->Turns("p1", id(2), 0);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->Turns.at(0).Text, "under the folder") << "the resolved folder wins";
  // The conversation stored twice is listed once.
  EXPECT_EQ(earlierIds(), (std::vector<std::string>{id(2), id(1)}));
}

TEST_F(Conversations, AWorktreeOfTheProjectIsOneOfItsFolders) {
  auto git = [&](const std::string& args) {
    // Name, mail and first branch are passed on the command line, so the test does not depend on
    // the machine's git settings.
    std::string cmd = "cd '" + root + "' && git -c init.defaultBranch=main -c user.name=t -c user.email=t@t " + args +
                      " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  // The empty commit gives the new branch of the worktree something to start from.
  ASSERT_TRUE(git("init -q") && git("commit -q --allow-empty -m one"));
  // Beside the root, not inside it, so it cannot be found by looking below the project's folder.
  std::string wt = roots / "wt";
  ASSERT_TRUE(git("worktree add -q -b topic '" + wt + "'"));
  put(wt, id(1), user("in the worktree"));
  put(root, id(2), user("in the root"));
  EXPECT_EQ(earlierIds(), (std::vector<std::string>{id(2), id(1)}));
}

TEST_F(Conversations, TheEarlierListLeavesOutLiveAndUntitledOnes) {
  for (int i = 0; i < 150; ++i) put(root, id(i), user("conversation " + std::to_string(i)));
  // The newest of all, but without a prompt it has no title; it must not use up one of the hundred
  // places.
  put(root, id(200), claude("only Claude spoke"));
  auto ids = earlierIds();
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), id(149));
  // A hundred entries counted down from 149 end at 50.
  EXPECT_EQ(ids.back(), id(50));
  auto untitled = f.m->Turns("p1", id(200), 0);
  ASSERT_TRUE(untitled) << "an untitled conversation is still found";
  EXPECT_EQ(untitled->Title, "Conversation");

  // A session running on a conversation hides it until it ends.
  auto s = session("s1", root, proto::state::Idle);
  s.ConversationID = id(149);
  f.m->AddForTest(s);
  // The conversation counts as live through the attached terminal, so the session needs one here.
  auto term = std::make_shared<FakeTerm>(4242);
  ASSERT_TRUE(f.m->AttachForTest("s1", term, "l1"));
  EXPECT_EQ(earlierIds().front(), id(148));
  term->End(1);
  // The end of the terminal may reach the manager a little later, so the list is polled.
  ASSERT_TRUE(Eventually([&] { return earlierIds().front() == id(149); }));
}

TEST(ReadTitle, TakesTheCustomTitleThenTheSummaryThenTheFirstPrompt) {
  testkit::TempDir d{"qm-title"};
  // A line marked as meta must not become the title, even when it comes before the first real
  // prompt.
  std::string meta = Json{{"type", "user"}, {"isMeta", true}, {"message", {{"content", "a meta line"}}}}.dump() + "\n";
  // The content here is not a plain string, and the first case expects the title to pass it over
  // for the next prompt.
  std::string blocks = Json{{"type", "user"}, {"message", {{"content", {{{"type", "text"}, {"text", "blocks"}}}}}}}.dump() + "\n";
  std::string summary = Json{{"type", "summary"}, {"summary", "the summary"}}.dump() + "\n";
  std::string ai = Json{{"type", "ai-title"}, {"aiTitle", "the AI's title"}}.dump() + "\n";
  // Rank beats position: "mine" holds although a summary follows. An empty custom title takes the
  // earlier one back, so the prompt counts again. A prompt gives its first line, trimmed and cut
  // to 60 characters.
  struct {
    std::string body, want;
  } cases[] = {
      {user("<command-name>x</command-name>") + meta + blocks + user("  the prompt\nsecond line") + user("later"),
       "the prompt"},
      {user("the prompt") + summary, "the summary"},
      {user("the prompt") + summary + ai, "the AI's title"},
      {user("the prompt") + customTitle("mine") + summary, "mine"},
      {user("the prompt") + customTitle("mine") + customTitle(""), "the prompt"},
      {user(std::string(80, 'x')), std::string(60, 'x')},
      {"{not json \"custom-title\"\n" + claude("only Claude"), ""},
  };
  for (const auto& c : cases) {
    testkit::WriteFile(d / "t.jsonl", c.body);
    EXPECT_EQ(readTitle(d / "t.jsonl"), c.want) << c.body;
  }

  // A title near the end of a long transcript is found by the tail scan; a
  // line cut by the head's end does not count.
  std::string big = user("the prompt");
  while (big.size() < (size_t(10) << 20)) big += claude(std::string(1000, 'y'));
  // Ten megabytes lie between the prompt in the head and this line, and the message after it keeps
  // it from being simply the last line.
  big += customTitle("found at the end") + claude("after it");
  testkit::WriteFile(d / "big.jsonl", big);
  EXPECT_EQ(readTitle(d / "big.jsonl"), "found at the end");
  // The blank line and its newline fill TitleHead - 39 bytes, so only 39 bytes of the title line
  // lie in the head. The tail scan must not bring the title back either.
  std::string cut = std::string(TitleHead - 40, ' ') + "\n" + customTitle(std::string(100, 'c'));
  testkit::WriteFile(d / "cut.jsonl", cut);
  EXPECT_EQ(readTitle(d / "cut.jsonl"), "");
  EXPECT_EQ(readTitle(d / "missing.jsonl"), "");
}

TEST_F(Conversations, AChangedTranscriptIsTitledAgain) {
  std::string p = put(root, id(1), user("before"));
  EXPECT_EQ(f.m->Turns("p1", id(1), 0)->Title, "before");
  // Written directly and not through put, so both size and file time change and the title kept for
  // this path no longer applies.
  testkit::WriteFile(p, user("before") + customTitle("after"));
  EXPECT_EQ(f.m->Turns("p1", id(1), 0)->Title, "after");
  fs::remove(p);
  // The place was kept in memory by the calls above, yet a deleted file must not be reported as
  // stored.
  auto gone = f.m->Turns("p1", id(1), 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(api::AsCoded(gone.error())->message, "that conversation is not stored");
}

TEST(Message, WhatCountsAsAMessage) {
  struct {
    std::string line;
    // None means the line is no message; an empty string is a message with tools only.
    std::optional<std::string> text;
    std::vector<std::string> tools{};
  } cases[] = {
      {user("hello"), "hello"},
      {claude("an answer", {"Read", "Bash"}), "an answer", {"Read", "Bash"}},
      {claude("", {"Edit"}), "", {"Edit"}},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"},{"type":"text","text":"<x>"},{"type":"text","text":"two"}]}})",
       "one\n\ntwo"},
      {user("<system-reminder>x</system-reminder>"), std::nullopt},
      {user("   "), std::nullopt},
      {R"({"type":"user","isMeta":true,"message":{"content":"meta"}})", std::nullopt},
      {R"({"type":"summary","summary":"s"})", std::nullopt},
      {R"({"type":"user","message":{"content":[{"type":"text","text":5}]}})", std::nullopt},
      {R"({"type":"user","message":{"content":{"text":"an object"}}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    // The helpers end each line with a newline, which is taken off before decoding.
    auto m = message(base::TrimSpace(c.line));
    ASSERT_EQ(m.has_value(), c.text.has_value()) << c.line;
    if (!m) continue;
    EXPECT_EQ(m->text, *c.text) << c.line;
    EXPECT_EQ(m->tools, c.tools) << c.line;
  }
}

TEST(Snippet, KeepsAThirdBeforeTheMatchAndFillsTheRestAfter) {
  std::string text = std::string(300, 'a') + "MATCH" + std::string(300, 'b');
  // The match comes out with a space on either side although the text had none there.
  std::string s = snippet(text, 300, 305);
  // 155 characters of room: 51 before ("..." and 48), 104 after, then "...".
  EXPECT_EQ(s, "..." + std::string(48, 'a') + " MATCH " + std::string(104, 'b') + "...");
  EXPECT_EQ(snippet("say\thello\n\nworld  now", 4, 9), "say hello world now");
  // Dropping the zero-width space brings two spaces together, and they too must shrink to one.
  EXPECT_EQ(oneLine(" a\r\n\tb \u200b c "), "a b c");
}

TEST_F(Conversations, SearchFindsTextByFoldedCase) {
  // U+212A, the Kelvin sign, folds to "k", so a search for "kitchen" has to find it.
  put(root, id(1), user("the Kelvin sign: 5 \u212Aitchen") + claude("nothing here"));
  // In a raw string literal the escape reaches the file undecoded, so the bytes of the line never
  // spell "apple".
  put(root, id(2), R"({"type":"user","message":{"content":"an escaped \u0061pple"}})" "\n");
  // Neither line is a message, so words found in the raw file alone must not count as a match.
  put(root, id(3), user("<hidden>kitchen apple</hidden>") + R"({"type":"user","isMeta":true,"message":{"content":"kitchen"}})" "\n");
  put(root, id(4), claude(std::string("Gr\u00fc\u00dfe ") + "caf\u00e9 K\u00c4SE"));
  std::string many;
  for (int i = 0; i < 10; ++i) many += user("kitchen number " + std::to_string(i));
  put(root, id(5), many);

  auto search = [&](std::string q) {
    auto r = f.m->Search(Ctx::Background(), "p1", q);
    EXPECT_TRUE(r) << q;
    return r ? *r : proto::SessionSearchResult{};
  };
  auto r = search("  kitchen ");
  ASSERT_EQ(r.Matches.size(), 2u);
  EXPECT_EQ(r.Matches[0].ConversationID, id(5));
  // Ten messages match, but a conversation shows its first three snippets only.
  EXPECT_EQ(r.Matches[0].Snippets, (std::vector<std::string>{"You: kitchen number 0", "You: kitchen number 1",
                                                             "You: kitchen number 2"}));
  EXPECT_EQ(r.Matches[1].ConversationID, id(1));
  EXPECT_EQ(r.Matches[1].Snippets, std::vector<std::string>{"You: the Kelvin sign: 5 \u212Aitchen"});
  EXPECT_EQ(r.Matches[1].Title, "the Kelvin sign: 5 \u212Aitchen");
  EXPECT_FALSE(r.More);

  r = search("APPLE");
  ASSERT_EQ(r.Matches.size(), 1u);
  EXPECT_EQ(r.Matches[0].Snippets, std::vector<std::string>{"You: an escaped apple"});
  // A query beyond ASCII gets no line filter, so each line is decoded and the folding has to find
  // the capital form.
  r = search("k\u00e4se");
  ASSERT_EQ(r.Matches.size(), 1u) << "a query without a line filter";
  EXPECT_EQ(r.Matches[0].Snippets, std::vector<std::string>{"Claude: Gr\u00fc\u00dfe caf\u00e9 K\u00c4SE"});
  EXPECT_TRUE(search("no such words").Matches.empty());

  // The length is taken after trimming, which leaves " a " with one character; 201 is one over the
  // limit, and the 200 below is accepted.
  for (const std::string& bad : std::vector<std::string>{"k", std::string(201, 'x'), "two\twords", " a "}) {
    auto e = f.m->Search(Ctx::Background(), "p1", bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(api::AsCoded(e.error())->message, "search for 2 to 200 characters on one line");
  }
  EXPECT_TRUE(f.m->Search(Ctx::Background(), "p1", std::string(200, 'x')));
}

TEST_F(Conversations, SearchStopsAtFiftyMatchesAndNamesTheSession) {
  for (int i = 0; i < 60; ++i) put(root, id(i), user("needle " + std::to_string(i)));
  auto s = session("s1", root, proto::state::Idle);
  s.ConversationID = id(59);
  f.m->AddForTest(s);
  auto r = f.m->Search(Ctx::Background(), "p1", "needle");
  ASSERT_TRUE(r);
  // Sixty conversations match; the search gives fifty and sets More.
  EXPECT_EQ(r->Matches.size(), 50u);
  EXPECT_TRUE(r->More);
  // id(59) was put last and so comes first. It is the one the session runs on, and the search
  // keeps it and names the session.
  EXPECT_EQ(r->Matches[0].SessionID, "s1");
  EXPECT_EQ(r->Matches[1].SessionID, "");
}

TEST(LineFilter, PassesLinesThatMayHoldTheQuery) {
  auto f = mayHold("kit");
  // Calling an empty std::function throws, so the test stops here when there is no filter.
  ASSERT_TRUE(f);
  struct {
    std::string line;
    bool pass;
  } cases[] = {
      {"a KITCHEN", true},  {"no match", false},        {"\u212Aitchen", true},    {"\\u006bit", true},
      {"\\u00", true},      {"\\u00e9 and more", false}, {"\\n and \\t", false},   {"caf\u00e9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f(c.line), c.pass) << c.line;
  // This tests that no function is returned. JSON may write a slash, quote or backslash escaped,
  // and "ä" has forms that an ASCII comparison misses.
  for (auto q : {"a/b", "say \"x\"", "back\\slash", "k\u00e4se"}) EXPECT_FALSE(mayHold(q)) << q;
}

TEST_F(Conversations, PagesVisitEveryMessageOnce) {
  std::string body;
  // Even numbers are the user's turns and odd ones Claude's, each of those with a tool.
  for (int i = 0; i < 450; ++i) body += (i % 2 ? claude("turn " + std::to_string(i), {"Read"}) : user("turn " + std::to_string(i)));
  body += user(std::string(size_t(2) << 20, 'z'));  // over the line limit: passed over
  body += user("the last");
  put(root, id(1), body);

  std::vector<std::string> seen;
  int64_t after = 0;
  int pages = 0;
  for (;; ++pages) {
    auto p = f.m->Turns("p1", id(1), after);
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_LE(p->Turns.size(), 200u);
    for (const auto& t : p->Turns) seen.push_back(t.Text);
    if (p->Next == 0) break;
    // Without progress the loop would never end.
    ASSERT_GT(p->Next, after);
    after = p->Next;
  }
  // The last page leaves the loop before the count goes up, so 2 stands for three pages.
  EXPECT_EQ(pages, 2) << "three pages: 200, 200 and the rest";
  ASSERT_EQ(seen.size(), 451u);
  EXPECT_EQ(seen[0], "turn 0");
  EXPECT_EQ(seen[449], "turn 449");
  // The 2 MB line before it is over MaxLine and leaves no entry, yet reading goes on behind it.
  EXPECT_EQ(seen[450], "the last");

  auto page = f.m->Turns("p1", id(1), 0);
  EXPECT_EQ(page->Turns[1], (proto::Turn{true, "turn 1", {"Read"}}));
  // A place must be the start of a line: 5 lies inside the first one, and the others lie before
  // and past the file.
  for (int64_t bad : {int64_t(5), int64_t(-1), int64_t(body.size() + 1)}) {
    auto e = f.m->Turns("p1", id(1), bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(api::AsCoded(e.error())->message, "that is not a place in the conversation");
  }
  EXPECT_FALSE(f.m->Turns("p1", id(9), 0));
}

TEST_F(Conversations, ExportsAConversationAsMarkdown) {
  // Claude's two messages in a row share one heading, and the "<ignored>" line, being no message,
  // leaves no empty section.
  put(root, id(1),
      user("Fix: the a/b thing") + claude("Looking.", {"Read", "Grep"}) + claude("Done.") + user("<ignored>") + user("Thanks"));
  auto x = f.m->Transcript("p1", id(1));
  ASSERT_TRUE(x) << x.error().Text();
  EXPECT_EQ(x->name, "Fix- the a-b thing.md");
  EXPECT_EQ(x->markdown,
            "# Fix: the a/b thing\n\n15 June 2025, 15:06 UTC\n"
            "\n## You\n\nFix: the a/b thing\n"
            "\n## Claude\n\nLooking.\n\n_Used Read, Grep._\n\nDone.\n"
            "\n## You\n\nThanks\n");

  put(root, id(2), claude("untitled"));
  EXPECT_EQ(f.m->Transcript("p1", id(2))->name, "conversation.md");
  std::string huge;
  // Each text has 1,024,000 bytes, just under MaxLine, so no line is passed over; nine of them
  // make 9,216,000, over the export's limit.
  for (int i = 0; i < 9; ++i) huge += claude(std::string(size_t(1000) << 10, 'w'));
  put(root, id(3), huge);
  auto big = f.m->Transcript("p1", id(3));
  ASSERT_FALSE(big);
  EXPECT_EQ(api::AsCoded(big.error())->message, "the conversation is over 8 MB as text");
}

TEST(Slug, NamesTheExportedFile) {
  // Trimming comes after the cut: 59 letters, a space and "b" are cut to 60 characters, and then
  // the space at the end goes too. A title with nothing left falls back to "conversation".
  struct {
    std::string title, want;
  } cases[] = {
      {"Fix: a/b", "Fix- a-b.md"},
      {"  --hello world--  ", "hello world.md"},
      {"caf\u00e9 \u00fcber_x", "caf\u00e9 \u00fcber_x.md"},
      {"", "conversation.md"},
      {"???", "conversation.md"},
      {std::string(59, 'a') + " b", std::string(59, 'a') + ".md"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.title), c.want) << c.title;
  // The day has no leading zero, but the hour does.
  EXPECT_EQ(exportDate(base::SysTime(std::chrono::seconds(1772874300))), "7 March 2026, 09:05 UTC");
}

TEST_F(Conversations, MethodsOverTheServer) {
  put(root, id(1), user("over the wire") + claude("yes"));
  Served srv(f);
  api::Harness& h = srv.owner;
  auto call = [&](std::string_view method, const Json& params) {
    // A call without an answer becomes JSON null, so the comparison fails rather than the parse.
    return Json::parse(h.Call(method, params.dump()).value_or("null"));
  };
  EXPECT_EQ(call("sessions.listEarlier", {{"projectId", "p1"}})["result"]["conversations"][0]["title"], "over the wire");
  EXPECT_EQ(call("sessions.search", {{"projectId", "p1"}, {"query", "WIRE"}})["result"],
            Json::parse(R"({"matches":[{"conversationId":")" + id(1) +
                        R"(","title":"over the wire","updatedAt":"2025-06-15T15:06:40Z","snippets":["You: over the wire"]}]})"));
  auto page = call("sessions.turns", {{"projectId", "p1"}, {"conversationId", id(1)}})["result"];
  // False and empty fields are left out on the wire: the user's turn has no "claude" key and
  // neither has "tools".
  EXPECT_EQ(page["turns"], Json::parse(R"([{"text":"over the wire"},{"claude":true,"text":"yes"}])"));
  EXPECT_FALSE(page.contains("next"));

  auto x = call("sessions.transcript", {{"projectId", "p1"}, {"conversationId", id(1)}})["result"];
  EXPECT_EQ(x["name"], "over the wire.md");
  std::string bytes;
  // The answer only names a stream; the text follows in data frames. Frames of other streams are
  // skipped, and the end frame or a lack of frames stops the loop.
  for (auto fr = h.Next(); fr && fr->type != proto::TypeEnd; fr = h.Next())
    if (fr->stream == x["stream"] && fr->type == proto::TypeData) bytes += fr->payload;
  EXPECT_EQ(int64_t(bytes.size()), x["size"].get<int64_t>());
  EXPECT_TRUE(bytes.starts_with("# over the wire\n")) << bytes;

  // A connection with the "watch" role must be refused even the list of titles.
  api::Harness w(*srv.srv, "watch");
  w.Hello();
  EXPECT_EQ(Json::parse(w.Call("sessions.listEarlier", R"({"projectId":"p1"})").value_or("null"))["error"]["code"],
            "forbidden");
}

}  // namespace
}  // namespace qm::claude
