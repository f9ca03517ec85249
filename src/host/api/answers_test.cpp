// Answers by digest, "same" and patch: the memories, the patch maker, and what a
// client receives over a connection.
#include <random>

#include <gtest/gtest.h>

#include "host/api/answers.hpp"
#include "host/api/testutil_test.hpp"
#include "proto/digest.hpp"

namespace qm::api {
namespace {

using namespace qm::api::testing;

// Wraps a text as the shared, unchanging bytes that swap takes.
SharedText text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(SentAnswers, SwapReturnsWhatItReplaced) {
  sentAnswers m;
  EXPECT_TRUE(m.swap("k", "d1", text("one")).empty());
  auto prev = m.swap("k", "d2", text("two"));
  EXPECT_EQ(prev.digest, "d1");
  EXPECT_EQ(prev.text(), "one");
  auto got = m.get("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->digest, "d2");
  EXPECT_EQ(m.count(), 1u);
  // One byte of key and three of answer: the replaced entry's bytes were taken off before the new
  // ones were added.
  EXPECT_EQ(m.size(), 1u + 3u);
  EXPECT_FALSE(m.get("other"));
}

TEST(SentAnswers, GetSameOnlyForTheSameBytes) {
  sentAnswers m(250);  // two entries of 100 bytes
  m.swap("a", "da", text(std::string(99, 'a')));
  m.swap("b", "db", text(std::string(99, 'b')));
  // Same length but other bytes, then one byte short, then an unknown key. Refused lookups must
  // leave the order alone, so a is still the oldest here.
  EXPECT_FALSE(m.getSame("a", std::string(99, 'b')));
  EXPECT_FALSE(m.getSame("a", std::string(98, 'a')));
  EXPECT_FALSE(m.getSame("c", std::string(99, 'a')));
  auto got = m.getSame("a", std::string(99, 'a'));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->digest, "da");
  // Found, it is the most recently used: b leaves first.
  m.swap("c", "dc", text(std::string(99, 'c')));
  EXPECT_TRUE(m.get("a"));
  EXPECT_FALSE(m.get("b"));
  EXPECT_EQ(m.count(), 2u);
}

TEST(SentAnswers, TouchOnlyForTheSameDigest) {
  sentAnswers m(250);  // two entries of 100 bytes
  m.swap("a", "da", text(std::string(99, 'a')));
  m.swap("b", "db", text(std::string(99, 'b')));
  EXPECT_FALSE(m.touch("a", "db"));
  EXPECT_FALSE(m.touch("c", "da"));
  EXPECT_EQ(m.get("a")->text(), std::string(99, 'a')) << "a refused touch changes nothing";
  // The get of a just above made it the most recent. Reading b puts a last again, so that the
  // touch alone is what saves it from the next swap.
  m.get("b");
  ASSERT_TRUE(m.touch("a", "da"));
  // Touched, it is the most recently used, with its bytes: b leaves first.
  m.swap("c", "dc", text(std::string(99, 'c')));
  EXPECT_FALSE(m.get("b"));
  ASSERT_TRUE(m.get("a"));
  EXPECT_EQ(m.get("a")->text(), std::string(99, 'a'));
  // Entries a and c, 100 bytes each; a third would make 300, over the limit of 250.
  EXPECT_EQ(m.size(), 200u);
}

TEST(SentAnswers, LeastRecentlyUsedLeaveFirst) {
  // Entries of 100 bytes (key and answer), a limit of 300.
  sentAnswers m(300);
  // The answer is shortened by the key's length, so key and answer together weigh 100 whatever the
  // key.
  auto put = [&](const std::string& k) { m.swap(k, "d", text(std::string(100 - k.size(), 'x'))); };
  put("a");
  put("b");
  put("c");
  ASSERT_TRUE(m.get("a"));  // a is now the most recently used
  put("d");                 // b goes
  EXPECT_FALSE(m.get("b"));
  EXPECT_TRUE(m.get("a"));
  EXPECT_TRUE(m.get("c"));
  EXPECT_TRUE(m.get("d"));
  EXPECT_EQ(m.size(), 300u);
  // A single answer larger than the limit is never kept, and it still replaces
  // (and returns) the entry under its key.
  auto prev = m.swap("a", "big", text(std::string(400, 'y')));
  // The entry put under a held 99 bytes of answer beside its one-byte key.
  EXPECT_EQ(prev.text().size(), 99u);
  EXPECT_FALSE(m.get("a"));
  // Entries c and d stay: the new answer weighs 401 and is not inserted, so it pushes nothing else
  // out.
  EXPECT_EQ(m.count(), 2u);
}

TEST(SentAnswers, DefaultLimitIsEightMiB) {
  sentAnswers m;
  const std::string mib(1 << 20, 'z');
  // An entry weighs 1 MiB and one byte of key, so eight of them pass the limit by 8 bytes and
  // seven fit. After nine swaps 0 and 1 are gone.
  for (int i = 0; i < 9; ++i) m.swap(std::to_string(i), "d", text(mib));
  EXPECT_FALSE(m.get("0"));
  EXPECT_FALSE(m.get("1"));
  EXPECT_TRUE(m.get("2"));
  EXPECT_TRUE(m.get("8"));
  EXPECT_LE(m.size(), SentLimit);
}

// The splices, as the client reads them.
std::string spliceText(const std::vector<proto::Splice>& s) { return json::Encode(s); }

// The result views into a, which must outlive it, and the text must be a JSON array since the
// scan's result is dereferenced unchecked.
std::vector<std::string_view> elements(const std::string& a) { return *proto::ScanArray(a); }

// Applying the splices to old gives new, element by element.
void expectApplies(const std::string& old, const std::string& nu, const std::vector<proto::Splice>& s) {
  auto got = proto::ApplySplices(elements(old), s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, elements(nu)) << old << " -> " << nu << " by " << spliceText(s);
}

// Checks the exact splices as well as their effect, because several different lists could rebuild
// the same array.
TEST(SpliceArrays, Cases) {
  struct Case {
    const char* name;
    std::string old, nu;
    const char* want;  // null: no splices (not arrays)
  };
  // "at" is an index in the new array. When c moves to the front of a, b, c, the walk drops a and
  // b at 0 because c still lies ahead in old, matches c, and then inserts a and b at 1.
  const Case cases[] = {
      {"unchanged", "[1,2,3]", "[1,2,3]", "[]"},
      {"one inserted in the middle", "[1,2,3,4]", "[1,2,9,3,4]", R"([{"at":2,"ins":[9]}])"},
      {"first dropped, one appended", R"(["a","b","c"])", R"(["b","c","d"])",
       R"([{"at":0,"del":1},{"at":2,"ins":["d"]}])"},
      {"one replaced", "[1,2,3]", "[1,5,3]", R"([{"at":1,"del":1,"ins":[5]}])"},
      {"from empty", "[]", "[1,2]", R"([{"at":0,"ins":[1,2]}])"},
      {"to empty", "[1,2]", "[]", R"([{"at":0,"del":2}])"},
      {"repeated elements", "[1,1,2]", "[1,2,2]", R"([{"at":1,"del":1},{"at":2,"ins":[2]}])"},
      {"last moved to the front", R"(["a","b","c"])", R"(["c","a","b"])",
       R"([{"at":0,"del":2},{"at":1,"ins":["a","b"]}])"},
      {"objects compared by their text", R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":3},{"a":2}])",
       R"([{"at":1,"ins":[{"a":3}]}])"},
      {"spacing inside an element counts", R"([{"a":1}])", R"([{"a": 1}])", R"([{"at":0,"del":1,"ins":[{"a": 1}]}])"},
      {"spacing between elements does not", "[1, 2]", "[1,2]", "[]"},
      {"old not an array", "{}", "[1]", nullptr},
      {"new is null", "[1]", "null", nullptr},
      {"not JSON", "[1", "[1]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = spliceArrays(c.old, c.nu);
    if (!c.want) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(spliceText(*s), c.want);
    expectApplies(c.old, c.nu, *s);
  }
}

// Random edits of random arrays with many repeated elements: the splices always
// rebuild the new array, come in ascending order and never overlap.
TEST(SpliceArrays, AlwaysRebuildTheNewArray) {
  // A fixed seed gives the same arrays on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  auto array = [&](size_t n) {
    std::string a = "[";
    // Six possible values in up to 29 places make repeats common, which is what exercises the
    // counts of elements left.
    for (size_t i = 0; i < n; ++i) a += (i ? "," : "") + std::to_string(rng() % 6);
    return a + "]";
  };
  for (int round = 0; round < 300; ++round) {
    std::string old = array(rng() % 30), nu;
    // Odd rounds compare two unrelated arrays; even rounds make one to four edits, as k runs from
    // at most 3 down to 0.
    if (round % 2) {
      nu = array(rng() % 30);
    } else {  // a few edits of old
      auto e = elements(old);
      std::vector<std::string> v(e.begin(), e.end());
      for (int k = int(rng() % 4); k >= 0; --k) {
        // The position may be one past the end, where nothing can be erased, so the edit falls to
        // an insertion. Inserted values go up to 8, and 6 to 8 do not occur in old.
        size_t at = v.empty() ? 0 : rng() % (v.size() + 1);
        if (rng() % 2 && at < v.size()) v.erase(v.begin() + long(at));
        else v.insert(v.begin() + long(at), std::to_string(rng() % 9));
      }
      nu = "[";
      for (size_t i = 0; i < v.size(); ++i) nu += (i ? "," : "") + v[i];
      nu += "]";
    }
    auto s = spliceArrays(old, nu);
    ASSERT_TRUE(s);
    expectApplies(old, nu, *s);
    // Starts below zero so that a first splice at 0 passes the strict comparison.
    int64_t end = -1;
    for (const auto& sp : *s) {
      // Strictly greater, because at least one matched element lies between two splices; changes
      // that touch belong to the same one.
      EXPECT_GT(sp.At, end) << spliceText(*s);
      EXPECT_TRUE(sp.Del > 0 || !sp.Ins.empty());
      // The index in the new array just after what this splice inserted. Deleted elements take no
      // place there.
      end = sp.At + int64_t(sp.Ins.size());
    }
  }
}

// A large object answer: a list of entries and a few small members.
std::string bigAnswer(int entries, int insertAt = -1, const char* extra = "") {
  // Builds the text by hand so that its bytes are known. n counts the elements written, and so
  // decides the commas even when one is inserted. extra is pasted before the closing brace and
  // must bring its own leading comma.
  std::string a = R"({"entries":[)";
  for (int i = 0, n = 0; i < entries; ++i) {
    // With insertAt 40 the new element stands at index 40, before file40.txt. "count" still gives
    // entries, so the list is the one member that differs.
    if (i == insertAt) a += (n++ ? "," : "") + std::string(R"({"name":"inserted","size":1})");
    a += (n++ ? "," : "") + std::string(R"({"name":"file)") + std::to_string(i) + R"(.txt","size":)" +
         std::to_string(i * 37) + "}";
  }
  return a + R"(],"title":"list","count":)" + std::to_string(entries) + extra + "}";
}

TEST(MakePatch, Cases) {
  struct Case {
    const char* name;
    std::string old, nu;
    const char* want;  // the patch's JSON (check still empty); null: none
  };
  // A hundred entries make the answer long enough for the small patches below to stay under half
  // of it.
  const std::string base = bigAnswer(100);
  const Case cases[] = {
      {"one element inserted", base, bigAnswer(100, 40),
       R"({"splice":{"entries":[{"at":40,"ins":[{"name":"inserted","size":1}]}]},"check":""})"},
      {"a member removed", bigAnswer(100, -1, R"(,"gone":true)"), base, R"({"unset":["gone"],"check":""})"},
      {"a string changed and a member added", base,
       [&] {
         // Changes the title in place, then cuts off the closing brace to append a member. The
         // expected patch carries both under "set".
         std::string s = base;
         s.replace(s.find(R"("list")"), 6, R"("LIST")");
         return s.substr(0, s.size() - 1) + R"(,"new":[1]})";
       }(),
       R"({"set":{"new":[1],"title":"LIST"},"check":""})"},
      {"an array became a string", bigAnswer(100, -1, R"(,"tags":[1,2])"), bigAnswer(100, -1, R"(,"tags":"none")"),
       R"({"set":{"tags":"none"},"check":""})"},
      {"nothing changed", base, base, R"({"check":""})"},
      {"larger than half the answer", R"({"a":"xxxxxxxxxxxxxxxxxxxx"})", R"({"a":"yyyyyyyyyyyyyyyyyyyy"})", nullptr},
      {"the answer is an array", "[1,2,3]", "[1,2,3,4]", nullptr},
      {"the old answer is an array", "[1]", base, nullptr},
      {"the answer is null", base, "null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = makePatch(c.old, c.nu);
    if (!c.want) {
      // The message is evaluated on failure alone, when p does hold a patch to print.
      EXPECT_FALSE(p) << json::Encode(*p);
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(json::Encode(*p), c.want);
    // What the client does with it.
    p->Check = *proto::CanonicalDigest(c.nu);
    auto applied = proto::ApplyPatch(c.old, *p);
    ASSERT_TRUE(applied) << applied.error().Text();
    // Compared in canonical form, since a patch describes members and not the exact bytes of the
    // text around them.
    EXPECT_EQ(*applied, *proto::Canonical(c.nu));
  }
}

// ---- over a connection ----

struct AnswerTest : ::testing::Test {
  // A server whose one method under test returns whatever text the test last set, so that a test
  // decides when the answer changes.
  Fixture fx;
  // Guards current and fail, which the test sets from its own thread while the handler may run on
  // one of the server's.
  std::mutex mu;
  std::string current;  // what "vcs.status" answers
  bool fail = false;

  void SetUp() override {
    // The params are ignored here, yet they are part of the key under which the connection
    // remembers an answer.
    fx.srv->Handle("vcs.status", [this](const Ctx&, Conn&, std::string_view) -> Result<std::string> {
      std::lock_guard l(mu);
      if (fail) return Fail(Errorf(CodeConflict, "not now"));
      return current;
    });
  }
  void answer(std::string s) {
    std::lock_guard l(mu);
    current = std::move(s);
  }
  // The response's raw JSON, after a hello on a fresh connection when asked.
  static std::string ask(Harness& h, std::string_view params, std::string_view have = {}) {
    // Shared by all calls, so requests made on different connections in a test get different ids.
    static uint64_t id = 1;
    h.Send(++id, "vcs.status", params, have);
    auto r = h.Response(id);
    return r.value_or("");
  }
};

// The bytes of "result" exactly as they stand in the response.
std::string rawResult(const std::string& resp) {
  // Scanned rather than parsed and written out again, which could change spacing or order and hide
  // a difference in the bytes sent.
  auto m = proto::ScanObject(resp);
  if (!m) return {};
  for (const auto& e : *m)
    if (e.Key == "result") return std::string(e.Value);
  return {};
}

// A JSON string answer of exactly n bytes.
std::string sized(size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; }

// Takes sizes on both sides of the two limits: 1024 bytes, where digests begin, and MaxResult,
// beyond which an error goes out instead.
TEST_F(AnswerTest, Sizes) {
  struct Case {
    size_t size;
    bool digest, tooLarge;
  };
  // The smallest size is 2, the two quotes alone; sized subtracts 2 from an unsigned number, so
  // less would wrap around.
  const Case cases[] = {
      {2, false, false},
      {1023, false, false},
      {1024, true, false},
      {MaxResult, true, false},
      {MaxResult + 1, false, true},
  };
  Harness h(*fx.srv);
  h.Hello();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    answer(sized(c.size));
    std::string resp = ask(h, R"({"path":"a"})");
    // Parsed without exceptions, so that a missing or broken response fails the assertion below
    // instead of throwing.
    auto r = Json::parse(resp, nullptr, false);
    ASSERT_TRUE(r.is_object());
    if (c.tooLarge) {
      // An oversized answer is turned into an error before it reaches the digest and the memories.
      EXPECT_FALSE(r.contains("result"));
      EXPECT_EQ(r["error"], Json::parse(R"({"code":"too_large","message":"the answer is too large to send"})"));
      continue;
    }
    EXPECT_EQ(rawResult(resp), sized(c.size));
    EXPECT_EQ(r.contains("digest"), c.digest);
    if (c.digest) {
      EXPECT_EQ(r["digest"], proto::Digest(sized(c.size)));
    }
  }
}

// Every entry's name changed.
std::string renamed(std::string s) {
  // No entry of the result equals one of the original, so the splice would have to carry the whole
  // list, which is more than half the answer. The search ends because each replacement removes one
  // match.
  for (size_t at = 0; (at = s.find("file", at)) != std::string::npos;) s.replace(at, 4, "doc");
  return s;
}

// The second request of each case names (or not) the first answer it received.
TEST_F(AnswerTest, SameAndPatch) {
  // Where picks the connection of the second request: the first one again, or a new one with the
  // same or another role. Have picks the digest it names, and Want the form of the reply.
  enum Where { SameConn, NewOwner, NewWatch };
  enum Have { First, None, Unknown };
  enum Want { Same, Patched, Whole };
  struct Case {
    const char* name;
    std::string first, second;
    Where where;
    Have have;
    Want want;
  };
  const std::string a = bigAnswer(100), b = bigAnswer(100, 7);
  // A new connection has no last answer of its own, so its patch base comes from the host-wide
  // memory, whose keys begin with the role. A watcher naming the owner's digest therefore gets a
  // changed answer whole. "Same" needs no base, just the named digest equal to the new one, and so
  // crosses roles. Arrays go whole because makePatch takes objects.
  const Case cases[] = {
      {"unchanged", a, a, SameConn, First, Same},
      {"one element inserted", a, b, SameConn, First, Patched},
      {"changed, nothing named", a, b, SameConn, None, Whole},
      {"changed, an unknown digest named", a, b, SameConn, Unknown, Whole},
      {"changed past half its size", a, renamed(a), SameConn, First, Whole},
      {"an array answer", "[" + a + "]", "[" + b + "]", SameConn, First, Whole},
      {"reload, same role, changed", a, b, NewOwner, First, Patched},
      {"reload, same role, unchanged", a, a, NewOwner, First, Same},
      {"reload, other role, changed", a, b, NewWatch, First, Whole},
      {"reload, other role, unchanged", a, a, NewWatch, First, Same},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Params of their own per case, so that the memories of earlier cases play no part.
    const std::string params = R"({"path":"case)" + std::to_string(n++) + "\"}";
    // Stays open for the whole case, so a reload case has two live connections on one server.
    Harness first(*fx.srv, "owner");
    first.Hello();
    answer(c.first);
    auto r1 = Json::parse(ask(first, params));
    // Fails early if the first answer were too short to get a digest, as the rest of the case
    // depends on one.
    ASSERT_TRUE(r1.contains("digest"));
    std::string d1 = r1["digest"];

    answer(c.second);
    std::unique_ptr<Harness> other;
    Harness* h = &first;
    if (c.where != SameConn) {
      other = std::make_unique<Harness>(*fx.srv, c.where == NewOwner ? "owner" : "watch");
      other->Hello();
      h = other.get();
    }
    // With None the text is empty, which the server takes as no copy named.
    std::string have = c.have == First ? d1 : c.have == Unknown ? proto::Digest("something else") : "";
    std::string resp = ask(*h, params, have);
    auto r = Json::parse(resp);
    // Whatever its form, the reply carries the digest of the complete new answer, which the client
    // can name next time.
    EXPECT_EQ(r["digest"], proto::Digest(c.second)) << resp.substr(0, 200);
    // Exactly one of "same", "patch" and "result" is expected in a reply.
    EXPECT_EQ(r.contains("same"), c.want == Same);
    EXPECT_EQ(r.contains("patch"), c.want == Patched);
    EXPECT_EQ(r.contains("result"), c.want == Whole);
    if (c.want == Same) {
      EXPECT_EQ(r["same"], true);
    }
    if (c.want == Whole) {
      EXPECT_EQ(rawResult(resp), c.second);
    }
    if (c.want == Patched) {
      auto p = json::Decode<proto::Patch>(r["patch"].dump());
      ASSERT_TRUE(p);
      // Applied to the first answer, the copy that the client named.
      auto applied = proto::ApplyPatch(c.first, *p);
      ASSERT_TRUE(applied) << applied.error().Text();
      EXPECT_EQ(*applied, *proto::Canonical(c.second));
    }
  }
}

// Checks that the cost of one insertion does not grow with the list: 3000 entries, and the patch
// still holds a single element.
TEST_F(AnswerTest, OneInsertedElementIsOneSplice) {
  Harness h(*fx.srv);
  h.Hello();
  const std::string a = bigAnswer(3000), b = bigAnswer(3000, 1500);
  answer(a);
  std::string d = Json::parse(ask(h, "{}"))["digest"];
  answer(b);
  auto r = Json::parse(ask(h, "{}", d));
  ASSERT_TRUE(r.contains("patch")) << r.dump().substr(0, 200);
  // The new element stands at index 1500 of the new list, and nothing is deleted.
  EXPECT_EQ(r["patch"]["splice"], Json::parse(R"({"entries":[{"at":1500,"ins":[{"name":"inserted","size":1}]}]})"));
  EXPECT_FALSE(r["patch"].contains("set"));
  EXPECT_FALSE(r["patch"].contains("unset"));
  // The check is the digest of the answer's canonical form, while "digest" in the reply covers its
  // bytes as sent.
  EXPECT_EQ(r["patch"]["check"], *proto::CanonicalDigest(b));
}

// A failed request leaves both memories as they were: the next answer still
// patches against the last one sent.
TEST_F(AnswerTest, ErrorsAreNotRemembered) {
  Harness h(*fx.srv);
  h.Hello();
  const std::string a = bigAnswer(100), b = bigAnswer(100, 3);
  answer(a);
  std::string d = Json::parse(ask(h, "{}"))["digest"];
  {
    // The lock is released before ask, which waits for a handler that takes the same mutex; held
    // across the call, neither would go on.
    std::lock_guard l(mu);
    fail = true;
  }
  // The failing request names the digest too, so it differs from a good one in its outcome alone.
  EXPECT_EQ(Json::parse(ask(h, "{}", d))["error"]["code"], "conflict");
  {
    std::lock_guard l(mu);
    fail = false;
  }
  answer(b);
  // A patch is possible only if the first answer is still remembered under this method and params
  // with its digest, so the error in between replaced nothing.
  EXPECT_TRUE(Json::parse(ask(h, "{}", d)).contains("patch"));
}

}  // namespace
}  // namespace qm::api
