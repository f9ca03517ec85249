/*
 * Checks the expiry record against real files in a folder made for each fixture test, and the
 * waiting rule purely in memory. Put and Get bypass Load and Save to plant or inspect raw text,
 * while Sweep runs a whole pass in the order Load, Expired, Found, Save. The multi-sweep tests
 * carry nothing from pass to pass but the file and a fake clock, so each pass behaves like a
 * restarted process.
 */
#include "lib/expiry/expiry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/store/store.hpp"

namespace qm::expiry {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

class ExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qm-expiry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "expiry.json").string();
  }
  void TearDown() override {
    // The fault hook outlives a single test; clearing it here covers tests that stop early at a
    // failed ASSERT.
    store::SetFault(nullptr);
    fs::remove_all(dir_);
  }

  // The temporary stream is destroyed at the end of the statement, so the text is flushed and
  // closed before anything reads the file.
  void Put(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
  std::string Get() {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // One sweep by the documented steps: the ready names are asked about, the due
  // ones deleted. Returns the names that were due.
  std::vector<std::string> Sweep(const base::Clock& clock, const std::vector<std::string>& ready) {
    Check check(clock.Now(), Load(path_));
    std::vector<std::string> due;
    for (const auto& n : ready)
      if (check.Expired(n)) due.push_back(n);
    // Saved even when nothing was due: the first-found times of new names have to reach the disk,
    // or their wait would start again in the next sweep.
    EXPECT_TRUE(Save(path_, check.Found(due)).has_value());
    return due;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(ExpiryTest, SaveWritesCompactJsonAndLoadReadsItBack) {
  // The map sorts by bytes, so "a" is written before "b" whatever the order here; the third key
  // covers quote escaping and text outside ASCII.
  Found f = {{"b", 1700000000}, {"a", -5}, {"é \"x\"", 0}};
  ASSERT_TRUE(Save(path_, f).has_value());
  EXPECT_EQ(Get(), "{\"a\":-5,\"b\":1700000000,\"é \\\"x\\\"\":0}");
  EXPECT_EQ(Load(path_), f);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ExpiryTest, LoadOfMissingOrDamagedFiles) {
  EXPECT_TRUE(Load(path_).empty());
  struct Case {
    std::string text;
    Found want;
  };
  // A syntax error loses the whole record, even the complete "a":1 before it, while a bad value
  // loses only its own entry. 18446744073709551615 is above INT64_MAX and is dropped;
  // 9223372036854775807 is exactly INT64_MAX and stays. Of a repeated key the last value counts.
  const Case cases[] = {
      {"", {}},
      {"{", {}},
      {"{\"a\":1,\"b\":", {}},
      {"null", {}},
      {"[1,2]", {}},
      {"42", {}},
      {"{\"a\":\"x\",\"b\":5}", {{"b", 5}}},
      {"{\"a\":1.5,\"b\":true,\"c\":null,\"d\":{},\"e\":[]}", {}},
      {"{\"a\":18446744073709551615,\"b\":9223372036854775807}", {{"b", INT64_MAX}}},
      {"{\"a\":-9223372036854775808}", {{"a", INT64_MIN}}},
      {"{\"a\":1,\"a\":2}", {{"a", 2}}},
  };
  for (const auto& c : cases) {
    Put(c.text);
    EXPECT_EQ(Load(path_), c.want) << c.text;
  }
}

TEST_F(ExpiryTest, LoadSizeLimit) {
  std::string body = "{\"a\":1}";
  // Trailing spaces are valid JSON, so only the size decides: 4194304 bytes load, and one byte
  // more gives an empty record.
  Put(body + std::string(size_t(MaxFileSize) - body.size(), ' '));
  EXPECT_EQ(Load(path_), (Found{{"a", 1}}));
  Put(body + std::string(size_t(MaxFileSize) - body.size() + 1, ' '));
  EXPECT_TRUE(Load(path_).empty());
  Put(body + std::string(5 << 20, ' '));
  EXPECT_TRUE(Load(path_).empty());
}

TEST_F(ExpiryTest, LoadOfSomethingThatIsNotAFile) {
  // A non-blocking read-only open of a FIFO succeeds with no writer, so it is the regular-file
  // check that turns it away, as it does the directory below.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_TRUE(Load(path_).empty());  // and does not wait for a writer
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_TRUE(Load(path_).empty());
}

TEST_F(ExpiryTest, SaveOfEmptyRecordRemovesTheFile) {
  Put("{\"a\":1}");
  ASSERT_TRUE(Save(path_, {}).has_value());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(Save(path_, {}).has_value());  // already missing
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ExpiryTest, SaveReportsErrors) {
  Put("{\"a\":1}");
  // Save asks for the fault before it calls unlink, so the file is still there afterwards.
  store::SetFault([](store::Op op, const std::string&) { return op == store::Op::Remove ? EACCES : 0; });
  auto st = Save(path_, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "remove " + path_ + ": permission denied");
  EXPECT_EQ(Get(), "{\"a\":1}");

  store::SetFault([](store::Op op, const std::string&) { return op == store::Op::Write ? ENOSPC : 0; });
  st = Save(path_, {{"b", 2}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::HasErrno(st.error(), ENOSPC)) << st.error().Text();
  EXPECT_EQ(Get(), "{\"a\":1}");  // the old record stays
  store::SetFault(nullptr);

  // A missing folder is the write's error, not created on the way.
  st = Save((dir_ / "gone" / "expiry.json").string(), {{"b", 2}});
  EXPECT_FALSE(st.has_value());
}

TEST(Check, Expired) {
  const int64_t now = 1700000000;
  struct Case {
    std::string name;
    std::optional<int64_t> first;  // in the loaded record
    bool due;
    int64_t kept;  // first time in this sweep's record
  };
  // The wait is 43200 seconds, so 43199 is short and 43200 is due. INT64_MIN needs the unsigned
  // subtraction, as the difference does not fit in int64_t. First times after now are replaced by
  // now, so a clock set back restarts the wait.
  const Case cases[] = {
      {"new", std::nullopt, false, now},
      {"11 hours", now - 11 * 3600, false, now - 11 * 3600},
      {"just short", now - 43199, false, now - 43199},
      {"12 hours", now - 43200, true, now - 43200},
      {"long ago", 0, true, 0},
      {"oldest possible", INT64_MIN, true, INT64_MIN},
      {"clock set back", now + 60, false, now},
      {"far future", INT64_MAX, false, now},
  };
  Found loaded;
  for (const auto& c : cases)
    if (c.first) loaded[c.name] = *c.first;
  // Past the wait but never asked about, so it must vanish from the new record instead of keeping
  // its old time.
  loaded["not ready now"] = now - 20 * 3600;
  // A fraction of a second is dropped, not rounded.
  Check check(base::SysTime(seconds(now)) + std::chrono::milliseconds(999), loaded);
  // Rounding 999 ms up would make "just short" 43200 seconds old, and so due.
  for (const auto& c : cases) EXPECT_EQ(check.Expired(c.name), c.due) << c.name;
  auto saved = check.Found({});
  EXPECT_EQ(saved.size(), std::size(cases));
  EXPECT_FALSE(saved.contains("not ready now"));
  for (const auto& c : cases) EXPECT_EQ(saved[c.name], c.kept) << c.name;

  // "never asked" is not in the record; removing it changes nothing, hence a size of only two
  // less.
  auto after = check.Found({"12 hours", "long ago", "never asked"});
  EXPECT_FALSE(after.contains("12 hours"));
  EXPECT_FALSE(after.contains("long ago"));
  EXPECT_EQ(after.size(), std::size(cases) - 2);
  EXPECT_EQ(check.Found({}).size(), std::size(cases));  // Found leaves the sweep's record alone
}

TEST_F(ExpiryTest, SweepsAcrossRestarts) {
  base::FakeClock clock;
  EXPECT_TRUE(Sweep(clock, {"a", "b"}).empty());
  auto t0 = std::chrono::floor<seconds>(clock.Now().time_since_epoch()).count();
  EXPECT_EQ(Load(path_), (Found{{"a", t0}, {"b", t0}}));

  clock.Advance(hours(6));
  EXPECT_TRUE(Sweep(clock, {"a"}).empty());  // b is not ready now: it drops out
  EXPECT_EQ(Load(path_), (Found{{"a", t0}}));

  clock.Advance(hours(6));
  // "a" is exactly 12 hours old here. "b" was seen at the start too, but missing the sweep at 6
  // hours erased that time.
  EXPECT_EQ(Sweep(clock, {"a", "b"}), std::vector<std::string>{"a"});
  auto t12 = t0 + 12 * 3600;
  EXPECT_EQ(Load(path_), (Found{{"b", t12}}));  // b starts its 12 hours again

  clock.Advance(hours(12));
  EXPECT_EQ(Sweep(clock, {"b"}), std::vector<std::string>{"b"});
  // Taking out the last name leaves an empty record, which Save turns into removal of the file.
  EXPECT_FALSE(fs::exists(path_));

  EXPECT_TRUE(Sweep(clock, {}).empty());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ExpiryTest, DamagedRecordCostsOnlyTheWaitSoFar) {
  base::FakeClock clock;
  auto now = std::chrono::floor<seconds>(clock.Now().time_since_epoch()).count();
  // The closing brace is missing, so nothing is read and the 13 hours of "a" are lost: damage can
  // delay a deletion, not hasten one.
  Put("{\"a\":" + std::to_string(now - 13 * 3600) + ",\"b\":\"oops\"");
  EXPECT_TRUE(Sweep(clock, {"a", "b"}).empty());
  EXPECT_EQ(Load(path_), (Found{{"a", now}, {"b", now}}));
}

}  // namespace
}  // namespace qm::expiry
