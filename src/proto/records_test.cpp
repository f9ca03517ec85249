/*
 * Checks the wire form of the shared records by encoding filled structs to exact JSON text and
 * decoding text back into structs. Further tests cover what is derived from a record, namely the
 * owners-only answer and the checkout it addresses, and pin the environment name lists and the
 * audit groups entry by entry. The tests share no state, so they can run in any order. Text and
 * lists are compared whole, so a changed key, field order or list position fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/json/record.hpp"
#include "proto/env.hpp"
#include "proto/records.hpp"

namespace qm::proto {
namespace {

// Repo and Checkout are marked OmitEmpty and vanish while empty, but an unset Path or To is still
// written as an empty string.
TEST(Records, WriteInFieldOrderFlatAndLeaveOutEmpty) {
  PathParams p;
  p.ProjectID = "p1";
  p.Path = "src/a.go";
  EXPECT_EQ(json::Encode(p), R"({"projectId":"p1","path":"src/a.go"})");
  p.Repo = "lib";
  p.Checkout = "/w/feature";
  EXPECT_EQ(json::Encode(p), R"({"projectId":"p1","repo":"lib","checkout":"/w/feature","path":"src/a.go"})");

  // Two levels of embedding flatten in order: the checkout's keys first, then path from
  // PathParams, then to. Path stays unset here to show that its key remains.
  MoveParams m;
  m.ProjectID = "p1";
  m.Checkout = "scratch";
  m.To = "b.txt";
  EXPECT_EQ(json::Encode(m), R"({"projectId":"p1","checkout":"scratch","path":"","to":"b.txt"})");

  struct {
    std::string got, want;
  } cases[] = {
      {json::Encode(Empty{}), "{}"},
      {json::Encode(HelloParams{}), R"({"major":0,"minor":0,"clientVersion":""})"},
      {json::Encode(HelloResult{1, 20, "v1.2.3", "watch", "mac"}),
       R"({"major":1,"minor":20,"version":"v1.2.3","role":"watch","machine":"mac"})"},
      {json::Encode(EventsWantParams{{"files.changed", "vcs.changed"}}), R"({"events":["files.changed","vcs.changed"]})"},
      {json::Encode(IDParams{"x"}), R"({"id":"x"})"},
      {json::Encode(ProjectParams{}), R"({"projectId":""})"},
      {json::Encode(RepoParams{"p", ""}), R"({"projectId":"p"})"},
      {json::Encode(RepoParams{"p", "lib"}), R"({"projectId":"p","repo":"lib"})"},
      {json::Encode(CheckoutParams{}), R"({"projectId":""})"},
      {json::Encode(PathsParams{{"p", "", ""}, {"a", "b/c"}}), R"({"projectId":"p","paths":["a","b/c"]})"},
      {json::Encode(RenameParams{"t1", "build"}), R"({"id":"t1","name":"build"})"},
      {json::Encode(StreamResult{}), R"({"stream":0})"},
      {json::Encode(StreamResult{4294967295u}), R"({"stream":4294967295})"},
      // An author's kind is written even when empty; its name only when set.
      {json::Encode(HistoryAuthor{}), R"({"kind":""})"},
      {json::Encode(HistoryAuthor{"session", "fix tests"}), R"({"kind":"session","name":"fix tests"})"},
      {json::Encode(ReadResult{0, "ab", 3, true}), R"({"stream":0,"version":"ab","size":3,"same":true})"},
      {json::Encode(ReadResult{7, "ab", 0, false}), R"({"stream":7,"version":"ab","size":0})"},
  };
  // Both strings of a case were built when the table was initialised, so the loop only compares.
  // The cases include the largest stream id, 4294967295, which must come out unsigned, and a
  // ReadResult whose zero size is written while its false same is dropped.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Records, ReadLeniently) {
  // Unknown keys are ignored, keys match in any letter case, missing keys stay empty.
  auto h = json::Decode<HelloParams>(R"({"MAJOR":1,"extra":{"x":[1,2]},"ClientVersion":"web 1.0"})");
  // Stops the test on a failed decode, before the result is dereferenced below. The text has no
  // minor key, so Minor keeps its default 0.
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, (HelloParams{1, 0, "web 1.0"}));
  EXPECT_EQ(*json::Decode<HelloParams>(R"({"major":1,"minor":20,"clientVersion":"c","more":true})"),
            (HelloParams{1, 20, "c"}));

  // Embedded fields read at the outer level, whatever their case.
  auto m = json::Decode<MoveParams>(R"({"ProjectId":"p","REPO":"lib","checkOut":"scratch","Path":"a","TO":"b"})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ProjectID, "p");
  EXPECT_EQ(m->Repo, "lib");
  EXPECT_EQ(m->Checkout, "scratch");
  EXPECT_EQ(m->Path, "a");
  EXPECT_EQ(m->To, "b");

  // A record with no fields takes any object.
  EXPECT_TRUE(json::Decode<Empty>(R"({"a":1})"));
  EXPECT_TRUE(json::Decode<Empty>("{}"));

  // What does not fit is an error, so the caller can refuse the params.
  auto fails = [](auto rec, const char* text) { return bool(json::DecodeInto(text, rec)); };
  // DecodeInto returns an error that converts to true when decoding failed. The lambda takes the
  // record by value, so no case sees what an earlier one left behind. Even a record without fields
  // insists on an object.
  EXPECT_TRUE(fails(Empty{}, "[]"));
  EXPECT_TRUE(fails(HelloParams{}, "\"x\""));
  // Numbers are not converted: neither a quoted 1 nor 1.0 fits an integer field, although both
  // denote a whole number.
  EXPECT_TRUE(fails(HelloParams{}, R"({"major":"1"})"));
  EXPECT_TRUE(fails(HelloParams{}, R"({"major":1.0})"));
  // Cut-off or empty text is an error, not a record of defaults.
  EXPECT_TRUE(fails(HelloParams{}, "{"));
  EXPECT_TRUE(fails(HelloParams{}, ""));
  // A stream id is a uint32_t, so -1 and 4294967296, one past the maximum, are refused rather than
  // wrapped to 4294967295 and 0.
  EXPECT_TRUE(fails(StreamResult{}, R"({"stream":-1})"));
  EXPECT_TRUE(fails(StreamResult{}, R"({"stream":4294967296})"));
  // A lone string is not taken as a list of one, and one wrong element fails the whole list.
  EXPECT_TRUE(fails(EventsWantParams{}, R"({"events":"a"})"));
  EXPECT_TRUE(fails(PathsParams{}, R"({"paths":[1]})"));
  // A type error in an embedded field fails the outer record too.
  EXPECT_TRUE(fails(PathParams{}, R"({"projectId":7,"path":"a"})"));
}

// The match must be of the whole string: case, surrounding spaces and a path that merely ends in
// the word all give false.
TEST(Records, OwnersOnlyIsTheExactScratchTest) {
  struct {
    std::string checkout;
    bool want;
  } cases[] = {{"scratch", true}, {"Scratch", false}, {" scratch", false}, {"scratch ", false}, {"", false},
               {"/w/scratch", false}};
  for (const auto& c : cases) {
    CheckoutParams cp{"p", "", c.checkout};
    EXPECT_EQ(IsOwnersOnly(cp), c.want) << c.checkout;
    PathParams pp;
    pp.Checkout = c.checkout;
    EXPECT_EQ(IsOwnersOnly(pp), c.want) << c.checkout;  // through the embedding
    MoveParams mp;
    mp.Checkout = c.checkout;
    EXPECT_EQ(IsOwnersOnly(mp), c.want) << c.checkout;
  }
  // Data without the test reaches every connection.
  EXPECT_FALSE(IsOwnersOnly(ProjectParams{"p"}));
  // RepoParams has no OwnersOnly member, so the template's fallback answers false even though the
  // repository itself is called scratch.
  EXPECT_FALSE(IsOwnersOnly(RepoParams{"p", "scratch"}));
  EXPECT_FALSE(IsOwnersOnly(Empty{}));
}

// Target returns a CheckoutParams by value, so the path and the new name of the move are cut away.
// Calling it through a base reference gives the same answer, since it reads only the checkout's
// own fields.
TEST(Records, TargetAndCheckout) {
  MoveParams m;
  m.ProjectID = "p";
  m.Repo = "lib";
  m.Checkout = "/w/x";
  m.Path = "a";
  m.To = "b";
  CheckoutParams want{"p", "lib", "/w/x"};
  EXPECT_EQ(m.Target(), want);
  EXPECT_EQ(static_cast<const PathParams&>(m).Target(), want);
  EXPECT_EQ(json::Encode(m.Target()), R"({"projectId":"p","repo":"lib","checkout":"/w/x"})");
  EXPECT_EQ(want.Target(), want);
  // A repository without a checkout maps to the empty checkout, which stands for the main working
  // folder.
  EXPECT_EQ((RepoParams{"p", "lib"}.Checkout()), (CheckoutParams{"p", "lib", ""}));
}

TEST(Env, ClearedAndReserved) {
  const std::string_view cleared[] = {"ANTHROPIC_API_KEY",          "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_CUSTOM_HEADERS",
                                      "CLAUDE_CODE_USE_BEDROCK",    "CLAUDE_CODE_USE_VERTEX",  "ANTHROPIC_BEDROCK_BASE_URL",
                                      "ANTHROPIC_VERTEX_BASE_URL"};
  // A wrong size ends the test here, before the loops index the lists.
  ASSERT_EQ(ClearedEnv.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(ClearedEnv[i], cleared[i]);
  ASSERT_EQ(ReservedEnv.size(), 9u);
  EXPECT_EQ(ReservedEnv[0], "ANTHROPIC_BASE_URL");
  EXPECT_EQ(ReservedEnv[1], "ANTHROPIC_AUTH_TOKEN");
  // The reserved list is two names of its own followed by the cleared list in the same order, 2 +
  // 7 = 9, so cleared entry 6 sits at reserved index 8.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(ReservedEnv[2 + i], cleared[i]);
}

// Groups and their actions are compared by position, so a reordered, added or dropped entry fails
// just as a misspelt one does.
TEST(Env, AuditGroups) {
  struct {
    std::string_view name;
    std::vector<std::string_view> actions;
  } want[] = {
      {"devices",
       {"pair_link", "pair", "email_pairing", "verify", "confirm", "role", "revoke", "connect", "refused", "expire",
        "enable", "disable", "remote on", "remote off"}},
      {"account", {"join code", "remove desktop", "delete account"}},
      {"quillmere", {"update", "restart", "quit", "autostart_on", "autostart_off"}},
      {"git",
       {"merge", "checks_allow", "delete branch", "discard branch", "discard detached tree", "discard uncommitted work"}},
      {"keys and providers", {"key_set", "key_remove", "provider_set", "provider_remove", "provider_pull"}},
      {"roles and helpers", {"role_save", "role_delete", "spawn_ask", "spawn_unasked", "spawn_allow", "spawn_refuse"}},
      {"runs and debugging",
       {"run save", "run delete", "run start", "tests start", "tests start with coverage", "debug start", "debug stop",
        "debug set variable", "debug breakpoints"}},
  };
  ASSERT_EQ(AuditGroups.size(), std::size(want));
  for (size_t i = 0; i < AuditGroups.size(); ++i) {
    EXPECT_EQ(AuditGroups[i].Name, want[i].name);
    // Copying the actions into a vector lets one comparison cover both length and order; the
    // group's name is printed on failure.
    EXPECT_EQ(std::vector<std::string_view>(AuditGroups[i].Actions.begin(), AuditGroups[i].Actions.end()),
              want[i].actions)
        << want[i].name;
  }
}

}  // namespace
}  // namespace qm::proto
