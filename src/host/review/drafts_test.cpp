/*
 * Tests the comment store directly and then through a server. The store tests cover input limits,
 * the way from draft to sent to resolved, reopening, the room for new comments, and a file that is
 * oversized, damaged or cannot be written. The method tests send JSON requests through a harness,
 * count the change events, and remove a real git worktree to see its comments go. Each test works
 * in its own temporary folder, and many steps build on the state left by earlier ones, so their
 * order matters.
 */
#include "host/review/drafts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "host/api/testutil_test.hpp"
#include "host/vcs/worktrees.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::review {
namespace {

using api::testing::CodeOf;
using api::testing::Json;
using api::testing::MessageOf;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// Builds a valid range on the new side with one text per line, so a test has to spoil just the
// part it is about. With from above to, as in 10 to 9, the loop adds no text.
LineRange lines(int64_t from, int64_t to, std::string path = "src/a.cpp") {
  LineRange r{std::move(path), "new", from, to, {}};
  for (int64_t i = from; i <= to; ++i) r.Lines.push_back("line " + std::to_string(i));
  return r;
}

// Runs a table of inputs through one store, mostly in pairs on either side of a limit, then checks
// the limits on session names and id counts.
TEST(ReviewDrafts, Limits) {
  TempDir d;
  auto drafts = Drafts::Open(d.path);
  ASSERT_TRUE(drafts);
  Drafts& dr = **drafts;
  LineRange wrongCount = lines(1, 3);
  // Leaves two texts for a range of three lines.
  wrongCount.Lines.pop_back();
  LineRange crLine = lines(1, 1);
  crLine.Lines[0] = "a\rb";
  LineRange longLine = lines(1, 1);
  // One byte over MaxLineBytes; okLine below sits exactly on it.
  longLine.Lines[0] = std::string(2049, 'x');
  LineRange okLine = lines(1, 1);
  okLine.Lines[0] = std::string(2048, 'x');
  LineRange both = lines(1, 1);
  both.Side = "both";
  const std::string notUTF8 =
      "this name has characters that are not UTF-8, so Quillmere cannot tell it from another; rename it in a terminal";
  struct Case {
    std::string name, body;
    LineRange range;
    std::string message;  // empty: accepted
  } cases[] = {
      {"white space only", " \n\t ", lines(1, 1), "a comment is 1 to 8 KB of text"},
      {"8192 bytes after trimming", "  " + std::string(8192, 'b') + "\n", lines(1, 1), ""},
      {"8193 bytes", std::string(8193, 'b'), lines(1, 1), "a comment is 1 to 8 KB of text"},
      {"not UTF-8", "a\xff", lines(1, 1), "a comment is 1 to 8 KB of text"},
      {"tab and line feed", "a\tb\nc", lines(1, 1), ""},
      {"carriage return", "a\rb", lines(1, 1), "a comment is plain text, without control characters"},
      {"C1 control",
       "a\xc2\x85"
       "b",
       lines(1, 1), "a comment is plain text, without control characters"},
      {"no path", "b", lines(1, 1, ""), "the comment names no file"},
      {"path with a line feed", "b", lines(1, 1, "a\nb"), "the comment names no file"},
      {"path of 1025 bytes", "b", lines(1, 1, std::string(1025, 'p')), "the comment names no file"},
      {"path not UTF-8", "b", lines(1, 1, "a\xff"), notUTF8},
      {"path with U+FFFD", "b", lines(1, 1, "a\xef\xbf\xbd"), notUTF8},
      {"side both", "b", both, "the side is \"both\", not new or old"},
      {"line 10 to 9", "b", lines(10, 9), "a comment is on 1 to 200 lines"},
      {"line 0", "b", lines(0, 1), "a comment is on 1 to 200 lines"},
      {"lines 1 to 200", "b", lines(1, 200), ""},
      {"lines 1 to 201", "b", lines(1, 201), "a comment is on 1 to 200 lines"},
      {"two texts for three lines", "b", wrongCount, "the comment has the text of 2 lines, not 3"},
      {"a line with a carriage return", "b", crLine, "a line of the comment is too long"},
      {"a line of 2049 bytes", "b", longLine, "a line of the comment is too long"},
      {"a line of 2048 bytes", "b", okLine, ""},
  };
  // Counts the accepted cases. They all go to the same folder, so the answer must grow by one with
  // each.
  size_t kept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = dr.Add("/w", c.body, c.range);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      ++kept;
      EXPECT_EQ(got->size(), kept);
      // New comments are appended, so the last one is the one just added, with its body trimmed.
      EXPECT_EQ(got->back().Body, std::string(base::TrimSpace(c.body)));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(CodeOf(got.error()), "invalid");
      EXPECT_EQ(MessageOf(got.error()), c.message);
    }
  }
  // Refused comments must have left nothing behind. Four cases are accepted: the 8192-byte body,
  // the tab and line feed, the 200 lines and the 2048-byte line.
  EXPECT_EQ(dr.List("/w").size(), kept);
  // The ids are 16 characters long for the 8 passed to id::New.
  EXPECT_EQ(dr.List("/w")[0].ID.size(), 16u);

  // Names of sessions and the number of ids at once.
  auto id = dr.List("/w")[0].ID;
  // In turn: empty, more than one line, one byte over MaxNameBytes, and not UTF-8.
  for (const std::string& bad : std::vector<std::string>{"", "a\nb", std::string(201, 's'), "\xff"}) {
    auto got = dr.MarkSent("/w", {id}, bad);
    EXPECT_EQ(MessageOf(got.error()), "name the session in one line of plain text") << bad;
  }
  // One id 201 times over: the limit is on the ids sent, not on the distinct comments they name.
  std::vector<std::string> many(201, id);
  EXPECT_EQ(MessageOf(dr.MarkSent("/w", many, "s").error()), "at most 200 comments at once");
  EXPECT_EQ(MessageOf(dr.Resolve("/w", many, true).error()), "at most 200 comments at once");
  // Delete has no such limit, and ids it does not know remove nothing.
  std::vector<std::string> lots(500, "nothing");
  auto del = dr.Delete("/w", lots);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->size(), kept);
}

// Follows two comments in one folder, with a third in another folder as a bystander that must stay
// unaffected.
TEST(ReviewDrafts, Lifecycle) {
  TempDir d;
  // A clock that moves only when told, so the sending times can be compared as exact text.
  base::FakeClock clock;
  auto drafts = Drafts::Open(d.path, &clock);
  Drafts& dr = **drafts;
  auto a = dr.Add("/w1", "first", lines(1, 2));
  auto b = dr.Add("/w1", "second", lines(3, 3));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(dr.Add("/w2", "elsewhere", lines(1, 1)));
  // The second answer lists both comments in order of creation, which gives the two ids at once.
  std::string idA = (*b)[0].ID, idB = (*b)[1].ID;
  EXPECT_EQ(dr.List("/w1").size(), 2u);
  EXPECT_EQ(dr.List("/w2").size(), 1u);

  // A draft resolved stays as it is.
  auto r = dr.Resolve("/w1", {idA}, true);
  // The call succeeds although nothing changes: comments that do not qualify are skipped, not
  // reported.
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)[0].Resolved);

  ASSERT_TRUE(dr.MarkSent("/w1", {idA}, "Session one"));
  // An hour passes, so a second sending that overwrote the first would show in the time as well as
  // in the name.
  clock.Advance(std::chrono::hours(1));
  // Mixes a sent comment with a draft. The first must keep its session and time while the second
  // takes the new ones.
  auto again = dr.MarkSent("/w1", {idA, idB}, "Session two");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].SentTo, "Session one");
  EXPECT_EQ((*again)[0].SentAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ((*again)[1].SentTo, "Session two");
  EXPECT_EQ((*again)[1].SentAt, "2023-11-14T23:13:20Z");

  // Sent but not resolved is already enough to refuse an edit.
  auto edit = dr.Edit("/w1", idA, "changed");
  EXPECT_EQ(CodeOf(edit.error()), "conflict");
  EXPECT_EQ(MessageOf(edit.error()), "that comment was sent to Session one, so it is no longer a draft");
  // Another checkout's id does not reach this one.
  std::string idW2 = dr.List("/w2")[0].ID;
  // The id exists, but under /w2, so from /w1 it reads as deleted.
  auto gone = dr.Edit("/w1", idW2, "x");
  EXPECT_EQ(CodeOf(gone.error()), "not_found");
  EXPECT_EQ(MessageOf(gone.error()), "that comment was deleted");

  r = dr.Resolve("/w1", {idA}, true);
  EXPECT_TRUE((*r)[0].Resolved);
  // Resolving can be undone; the comment stays sent.
  r = dr.Resolve("/w1", {idA}, false);
  EXPECT_FALSE((*r)[0].Resolved);

  // It all survives a restart, in order of creation.
  auto reopened = Drafts::Open(d.path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->List("/w1"), dr.List("/w1"));

  // A removed worktree's drafts go from the file.
  std::vector<std::string> logged;
  base::FuncLogger log([&](std::string_view l) { logged.emplace_back(l); });
  // Follow returns the listener, which is called at once with the removed folder.
  dr.Follow (&log)("/w1");
  EXPECT_TRUE(dr.List("/w1").empty());
  // Looks at the raw file, so the folder's name must be gone from the disk and not just from
  // memory.
  EXPECT_EQ(ReadFile(dr.Path()).find("/w1"), std::string::npos);
  EXPECT_EQ(dr.List("/w2").size(), 1u);
  EXPECT_TRUE(logged.empty());
  // A file that cannot be written: the drafts stay and the failure is logged.
  // As an ordinary user owning the folder, which root's writes would pass.
  ASSERT_EQ(::chown(d.path.c_str(), testkit::ThrowawayUid, testkit::ThrowawayUid), 0);
  // Mode 0500 lets the owner read and enter the folder but not create files in it.
  ASSERT_EQ(::chmod(d.path.c_str(), 0500), 0);
  // The outcome comes back as a single string, so the draft count, the number of logged lines and
  // the message are packed into it.
  auto said = testkit::AsThrowawayUser([&] {
    dr.Follow (&log)("/w2");
    // Drafts left, lines logged, the first line.
    return std::to_string(dr.List("/w2").size()) + " " + std::to_string(logged.size()) + " " +
           (logged.empty() ? "" : logged[0]);
  });
  // Gives the owner write access again before the temporary folder is cleaned up.
  ASSERT_EQ(::chmod(d.path.c_str(), 0700), 0);
  ASSERT_TRUE(said);
  // One draft is left and one line was logged. The error's own text follows the colon and is not
  // compared.
  EXPECT_TRUE(said->starts_with("1 1 the drafts of /w2 were not deleted: ")) << *said;
}

// Covers the two ways a store can be full, by count and by file size, and then a file that cannot
// be parsed.
TEST(ReviewDrafts, RoomAndSize) {
  TempDir d;
  auto drafts = Drafts::Open(d.path);
  Drafts& dr = **drafts;
  std::vector<std::string> ids;
  // Fills the folder to exactly MaxPerCheckout. The ids are kept so that single comments can be
  // picked out later.
  for (int i = 0; i < 200; ++i) {
    auto got = dr.Add("/w", "c" + std::to_string(i), lines(1, 1));
    ASSERT_TRUE(got);
    ids.push_back(got->back().ID);
  }
  // None of the 200 is resolved, so there is nothing to drop in exchange.
  auto full = dr.Add("/w", "one more", lines(1, 1));
  EXPECT_EQ(MessageOf(full.error()), "there are too many comments. Send, resolve or delete some first");
  ASSERT_TRUE(dr.MarkSent("/w", {ids[5], ids[7]}, "s"));
  // The ids are given with the later comment first. The position in the list decides what is
  // dropped, so ids[5] must still go before ids[7].
  ASSERT_TRUE(dr.Resolve("/w", {ids[7], ids[5]}, true));
  auto room = dr.Add("/w", "one more", lines(1, 1));
  ASSERT_TRUE(room);
  // Still 200: one dropped, one added.
  EXPECT_EQ(room->size(), 200u);
  EXPECT_EQ(std::count_if(room->begin(), room->end(), [&](const auto& c) { return c.ID == ids[5]; }), 0);
  EXPECT_EQ(std::count_if(room->begin(), room->end(), [&](const auto& c) { return c.ID == ids[7]; }), 1);
  EXPECT_EQ(room->back().Body, "one more");

  // The store past 4 MiB refuses growth and keeps its file, but still deletes.
  TempDir big;
  // 600 bodies of 7500 bytes make 4,500,000 bytes, above the limit of 4,194,304 even before the
  // other fields.
  std::vector<entry> list;
  for (int i = 0; i < 600; ++i) {
    // Spread over four folders of 150 comments, which stays under both count limits, so that Add
    // below fails on size and not on room.
    entry e{"/b" + std::to_string(i % 4), {}};
    static_cast<LineRange&>(e.Comment) = lines(1, 1);
    e.Comment.ID = "id" + std::to_string(i);
    e.Comment.Body = std::string(7500, 'x');
    list.push_back(e);
  }
  // Written past Drafts, whose own save would not let the file grow this large.
  ASSERT_TRUE(statefile::Save(big / "reviews.json", list));
  auto large = Drafts::Open(big.path);
  ASSERT_TRUE(large);
  std::string before = ReadFile(big / "reviews.json");
  // Makes sure the set-up really is over the limit; the checks below would mean nothing otherwise.
  ASSERT_GT(before.size(), MaxFileBytes);
  auto grown = (*large)->Add("/b0", "more", lines(1, 1));
  EXPECT_EQ(MessageOf(grown.error()), "the draft comments are too large to keep. Send or delete some first");
  EXPECT_EQ(ReadFile(big / "reviews.json"), before);
  // An edit keeps the count at 600, so it does not pass as shrinking and is refused.
  auto edited = (*large)->Edit("/b0", "id0", std::string(7600, 'y'));
  EXPECT_EQ(CodeOf(edited.error()), "invalid");
  // With 599 entries the file is still too large, yet the write goes through because the list got
  // shorter.
  auto fewer = (*large)->Delete("/b0", {"id0"});
  ASSERT_TRUE(fewer);
  // The folder's 150 less the deleted one.
  EXPECT_EQ(fewer->size(), 149u);
  EXPECT_LT(ReadFile(big / "reviews.json").size(), before.size());

  // A damaged file is set aside and the store starts empty.
  TempDir damaged;
  WriteFile(damaged / "reviews.json", "{not json");
  auto fresh = Drafts::Open(damaged.path);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->List("/w").empty());
  // The set-aside file is the only one in the folder: opening does not write a new empty one.
  EXPECT_EQ(testkit::Names(damaged.path).size(), 1u);
  EXPECT_TRUE(testkit::Names(damaged.path)[0].starts_with("reviews.json.damaged-"));
}

// Calls the methods as a client would, with JSON in and out, and counts the events they cause.
TEST(ReviewMethods, SixMethodsAndTheEvent) {
  TempDir d;
  api::testing::Fixture fx;
  auto opened = Drafts::Open(d.path);
  ASSERT_TRUE(opened);
  std::shared_ptr<Drafts> drafts = std::move(*opened);
  std::mutex mu;
  std::vector<proto::CheckoutParams> told;
  // Stands in for the lookup of checkouts: only project p exists, and an empty checkout means
  // /main.
  files::CheckoutsFunc checkouts = [](const proto::CheckoutParams& p) -> Result<std::string> {
    if (p.ProjectID != "p") return Fail(api::Errorf(api::CodeNotFound, "no such project"));
    return p.Checkout.empty() ? std::string("/main") : p.Checkout;
  };
  Register(
      *fx.srv, drafts, checkouts,
      [&](const proto::CheckoutParams& p) {
        // The lock lets events arrive on a thread other than the test's.
        std::lock_guard l(mu);
        told.push_back(p);
      });
  api::Harness h(*fx.srv);
  h.Hello();
  auto call = [&](std::string_view m, const std::string& params) { return api::testing::Parse(h.Call(m, params)); };
  auto toldCount = [&] {
    std::lock_guard l(mu);
    return told.size();
  };

  // The body has spaces around it to show that trimming also applies on this path.
  auto added =
      call("review.addComment", R"({"projectId":"p","checkout":"/wt","path":"a.txt","side":"old","line":2,"endLine":2,)"
                                R"("lines":["x"],"body":" look here "})");
  ASSERT_TRUE(added.contains("result")) << added.dump();
  auto c = added["result"]["comments"][0];
  EXPECT_EQ(c["body"], "look here");
  EXPECT_EQ(c["side"], "old");
  // Empty fields are left out of the JSON, so a draft has neither a sending time nor a resolved
  // flag.
  EXPECT_FALSE(c.contains("sentAt"));
  EXPECT_FALSE(c.contains("resolved"));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(told.size(), 1u);
    // The event carries the resolved folder in its last field and leaves the middle one empty.
    EXPECT_EQ(told[0], (proto::CheckoutParams{"p", "", "/wt"}));
  }
  std::string id = c["id"];
  // With no checkout the request reads /main, which has no comments. The answer still holds an
  // empty array, not a missing field.
  EXPECT_EQ(call("review.comments", R"({"projectId":"p"})")["result"], (Json{{"comments", Json::array()}}));
  EXPECT_EQ(call("review.comments", R"({"projectId":"p","checkout":"/wt"})")["result"]["comments"].size(), 1u);
  EXPECT_EQ(call("review.comments", R"({"projectId":"q"})")["error"]["code"], "not_found");
  // A line given as text fails while the params are read, before a comment could be added.
  EXPECT_EQ(call("review.addComment", R"({"projectId":"p","line":"one"})")["error"]["message"], "bad params");
  // Still the one event from the add: reading and failed requests are silent.
  EXPECT_EQ(toldCount(), 1u);

  auto edited = call("review.editComment", R"({"projectId":"p","checkout":"/wt","id":")" + id + R"(","body":"b"})");
  EXPECT_EQ(edited["result"]["comments"][0]["body"], "b");
  auto sent = call("review.markSent", R"({"projectId":"p","checkout":"/wt","ids":[")" + id + R"("],"to":"S"})");
  EXPECT_EQ(sent["result"]["comments"][0]["sentTo"], "S");
  // A change that changes nothing is still told.
  auto resolved =
      call("review.resolveComments", R"({"projectId":"p","checkout":"/wt","ids":["none"],"resolved":true})");
  // An unknown id is not an error here either.
  EXPECT_TRUE(resolved.contains("result"));
  auto deleted = call("review.deleteComments", R"({"projectId":"p","checkout":"/wt","ids":[")" + id + R"("]})");
  EXPECT_EQ(deleted["result"], (Json{{"comments", Json::array()}}));
  // One each for the add, the edit, the sending, the resolving without effect and the deletion.
  EXPECT_EQ(toldCount(), 5u);
}

// A worktree removed through the worktree methods takes its drafts with it.
TEST(ReviewMethods, ARemovedWorktreeDropsItsDrafts) {
  // Uses a real repository with a second worktree beside it, since the removal itself runs through
  // the worktree methods.
  TempDir d;
  const std::string repo = d.path + "/repo", wt = d.path + "/wt";
  std::filesystem::create_directories(repo);
  // The user name and mail are set in the repository, so the commit does not depend on the
  // machine's git configuration.
  ASSERT_EQ(std::system(("cd '" + repo + "' && git init -q -b main . && git config user.email t@e && "
                         "git config user.name T && echo a > a.txt && git add a.txt && git commit -qm one && "
                         "git worktree add -q ../wt -b wt")
                            .c_str()),
            0);
  api::testing::Fixture fx;
  std::filesystem::create_directories(d.path + "/data");
  auto opened = Drafts::Open(d.path + "/data");
  ASSERT_TRUE(opened);
  std::shared_ptr<Drafts> drafts = std::move(*opened);
  files::CheckoutsFunc resolve = [&](const proto::CheckoutParams& p) -> Result<std::string> {
    return p.Checkout.empty() ? repo : p.Checkout;
  };
  // The empty callback is allowed: Register puts one in its place that does nothing.
  Register(*fx.srv, drafts, resolve, {});
  vcs::Removals removals;
  // The listener points at the store without owning it. drafts is declared before removals and so
  // is destroyed after it.
  removals.OnRemoved(drafts->Follow(nullptr));
  auto watcher = vcs::RegisterWorktrees(*fx.srv, resolve, {}, &removals, {});
  api::Harness h(*fx.srv);
  h.Hello();
  auto call = [&](std::string_view m, const std::string& params) { return api::testing::Parse(h.Call(m, params)); };
  // The shared start of the requests that address the worktree, without the braces.
  const std::string at = R"("projectId":"p","checkout":")" + wt + "\"";
  auto added = call("review.addComment", "{" + at + R"(,"path":"a.txt","side":"new","line":1,"endLine":1,)"
                                                    R"("lines":["a"],"body":"why"})");
  ASSERT_TRUE(added.contains("result")) << added.dump();
  // Without a checkout this comment belongs to the main repository folder and serves as the
  // control.
  added = call("review.addComment", R"({"projectId":"p","path":"a.txt","side":"new","line":1,"endLine":1,)"
                                    R"("lines":["a"],"body":"main's"})");
  ASSERT_TRUE(added.contains("result")) << added.dump();
  auto removed = call("vcs.worktrees.remove", R"({"projectId":"p","path":")" + wt + "\"}");
  ASSERT_TRUE(removed.contains("result")) << removed.dump();
  // The folder is gone from the disk, but this lookup just echoes the path, so the list can still
  // be asked for.
  EXPECT_EQ(call("review.comments", "{" + at + "}")["result"]["comments"].size(), 0u);
  // The main checkout's comment must survive the removal.
  EXPECT_EQ(call("review.comments", R"({"projectId":"p"})")["result"]["comments"].size(), 1u);
}

}  // namespace
}  // namespace qm::review
