/*
 * Tests the template checks, the book over a real file in a temporary directory, and the request
 * handlers on a test server. Expected errors are compared as code and message together, so a
 * changed wording fails here too. The book tests look at both the in-memory list and the JSON on
 * disk, since a refused or failed set must leave both alone. The last test starts from a damaged
 * file and follows it through the handlers to the events that clients receive.
 */
#include "host/templates/templates.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/api/errors.hpp"
#include "host/api/testutil_test.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::templates {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("templates-test") {}
  std::string file() const { return path + "/templates.json"; }
};

// Flattens an error to "code: message" so that a table row can hold it as one string. No error
// gives an empty string, and an error without a code gets the prefix "uncoded: ".
std::string codeOf(const Error& e) {
  if (!e) return "";
  auto* c = api::AsCoded(e);
  return c ? c->code + ": " + c->message : "uncoded: " + e.Text();
}

proto::LiveTemplate T(std::string abbr, std::string body = "x", std::string lang = "", std::string desc = "") {
  // The record's order is abbreviation, language, description, body, unlike the parameters, which
  // put the often-set body second.
  return {std::move(abbr), std::move(lang), std::move(desc), std::move(body)};
}

TEST(Templates, Check) {
  const std::string abbr = "invalid: an abbreviation is a letter or _, then letters, digits or _, at most 30";
  const std::string plain = "invalid: a template is plain text, without control characters";
  struct Row {
    proto::LiveTemplate t;
    std::string want;
  };
  // Limits are tested on both sides: 30 and 31 bytes, 4096 and 4097, 200 and 201. The literal with
  // \xff is split in two because b is a hex digit and would otherwise be read as part of the
  // escape.
  const Row rows[] = {
      {T("fori", "for i := 0; i < n; i++ {\n\t$END$\n}", "go", "a loop\twith a tab"), ""},
      {T("_x"), ""},
      {T(std::string(30, 'a')), ""},
      {T(std::string(31, 'a')), abbr},
      {T("1st"), abbr},
      {T("a-b"), abbr},
      {T(""), abbr},
      {T("x", "b", "Go"), "invalid: a template is for Go, TypeScript, Python or every language"},
      {T("x", "b", "javascript"), "invalid: a template is for Go, TypeScript, Python or every language"},
      {T("log", "  \n\t \n"), "invalid: log writes nothing"},
      {T("big", std::string(4097, 'b')), "too_large: a template is at most 4096 bytes"},
      {T("big", std::string(4096, 'b')), ""},
      {T("d", "b", "", std::string(201, 'd')), "too_large: a description is at most 200 bytes"},
      {T("d", "b", "", std::string(200, 'd')), ""},
      {T("cr", "line\r\nnext"), plain},
      {T("zw", "a\u200bb"), plain},
      {T("ls", "a\u2028b"), plain},
      {T("ps", "a\u2029b"), plain},
      {T("c1", "a\u0085b"), plain},
      {T("bad", "a\xff" "b"), plain},
      {T("d", "b", "", "two\nlines"), plain},
      {T("d", "b", "", "rtl\u200fmark"), plain},
  };
  for (const auto& r : rows) EXPECT_EQ(codeOf(Check(r.t)), r.want) << r.t.Abbr << " " << r.t.Body;
}

TEST(Templates, SetWholeLists) {
  TempDir d;
  auto b = Book::Open(std::make_unique<File>(d.file()));
  ASSERT_TRUE(b.has_value());
  Book& book = **b;

  // The same abbreviation twice is allowed here, because the key includes the language: one is for
  // Go, the other for every language.
  Templates two{T("err", "if err != nil {}", "go"), T("err", "error")};
  ASSERT_TRUE(book.Set(two).has_value());
  EXPECT_EQ(book.List().Templates, two);
  // Empty fields are left out of the file: neither entry has a description, and the second has no
  // language.
  EXPECT_EQ(Json::parse(std::ifstream(d.file())), Json::parse(R"([{"abbr":"err","language":"go","body":"if err != nil {}"},
                                                                   {"abbr":"err","body":"error"}])"));

  Templates many;
  for (int i = 0; i < 200; ++i) many.push_back(T("t" + std::to_string(i)));
  ASSERT_TRUE(book.Set(many).has_value());
  // The 200 entries just stored are exactly the limit; this makes 201 for the first refused row.
  many.push_back(T("one_more"));
  struct Row {
    Templates list;
    std::string want;
  };
  // In the last two rows the fault comes after valid entries, which shows that no valid part of a
  // refused list is kept.
  const Row refused[] = {
      {many, "too_large: keep at most 200 templates"},
      {{T("p", "a", "python"), T("q"), T("p", "b", "python")}, "invalid: two templates are p for the same language"},
      {{T("ok"), T("9lives")}, "invalid: an abbreviation is a letter or _, then letters, digits or _, at most 30"},
  };
  for (const auto& r : refused) {
    auto st = book.Set(r.list);
    EXPECT_EQ(codeOf(st ? Error() : st.error()), r.want);
    EXPECT_EQ(book.List().Templates.size(), 200u);
  }

  // A save that fails is an uncoded failure and changes nothing.
  store::SetFault([](store::Op op, const std::string&) { return op == store::Op::Rename ? EIO : 0; });
  auto st = book.Set(two);
  // Removed before the assertions, since a failing ASSERT leaves the test at once and would keep
  // the fault active for later tests.
  store::SetFault(nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(api::AsCoded(st.error()), nullptr);
  EXPECT_EQ(book.List().Templates.size(), 200u);
  EXPECT_EQ(Json::parse(std::ifstream(d.file())).size(), 200u);
}

TEST(Templates, OpenKeepsWhatIsSound) {
  TempDir d;
  Json file = Json::array();
  file.push_back(Json::parse(R"({"abbr":"9bad","body":"x"})"));
  file.push_back(Json::parse(R"({"abbr":"dup","body":"first"})"));
  file.push_back(Json::parse(R"({"abbr":"dup","body":"second"})"));
  file.push_back(Json::parse(R"({"abbr":"empty","body":"   "})"));
  for (int i = 0; i < 250; ++i) file.push_back(Json{{"abbr", "t" + std::to_string(i)}, {"body", "b"}});
  // The temporary stream is closed at the end of this statement, so the whole text is on disk
  // before Open reads it.
  std::ofstream(d.file()) << file.dump();

  auto b = Book::Open(std::make_unique<File>(d.file()));
  ASSERT_TRUE(b.has_value());
  auto l = (*b)->List();
  // Of 254 entries, "9bad", the second "dup" and "empty" are dropped without counting towards the
  // limit. The first "dup" plus t0 to t198 make 200, and t199 onwards is cut off.
  ASSERT_EQ(l.Templates.size(), 200u);
  EXPECT_EQ(l.Templates[0].Body, "first");
  EXPECT_EQ(l.Templates[1].Abbr, "t0");
  EXPECT_EQ(l.Templates[199].Abbr, "t198");
  // The file parsed, so it was not set aside, although some of its entries were dropped.
  EXPECT_TRUE(l.Unreadable.empty());
  // What was dropped stays in the file until the next set.
  EXPECT_EQ(Json::parse(std::ifstream(d.file())).size(), 254u);
}

TEST(Templates, DamagedFileAndTheMethods) {
  TempDir d;
  std::ofstream(d.file()) << R"([{"abbr":"x", oops)";
  auto opened = Book::Open(std::make_unique<File>(d.file()));
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<Book> book = std::move(*opened);
  auto aside = statefile::Damaged(d.path);
  ASSERT_EQ(aside.size(), 1u);
  // The path the book reports must be the one file that was really set aside in the directory.
  EXPECT_EQ(book->List().Unreadable, aside[0]);

  api::testing::Fixture fx;
  Register(*fx.srv, book, fx.srv->Notify<"templates.changed">());
  api::Harness owner(*fx.srv, "owner");
  api::Harness watch(*fx.srv, "watch");
  owner.Hello();
  watch.Hello();
  auto events = [](api::Harness& h) {
    h.Call("files.Read");  // events broadcast earlier are queued ahead of this answer
    std::vector<Json> out;
    for (auto& e : h.TakeEvents()) out.push_back(Json::parse(e));
    return out;
  };

  auto r = api::testing::Parse(owner.Call("templates.list"));
  EXPECT_EQ(r["result"], (Json{{"templates", Json::array()}, {"unreadable", aside[0]}}));

  // Both refused requests come before the good one, so the event counts below also show that a
  // refusal announces nothing. The "unreadable" sent here is not used by the handler.
  r = api::testing::Parse(owner.Call("templates.set", R"({"templates":[{"abbr":"a","body":"x\r"}],"unreadable":"/x"})"));
  EXPECT_EQ(r["error"]["message"], "a template is plain text, without control characters");
  // An object where a list belongs fails while the parameters are decoded, hence the general
  // message instead of one from Check.
  r = api::testing::Parse(owner.Call("templates.set", R"({"templates":{}})"));
  EXPECT_EQ(r["error"]["message"], "bad params");
  EXPECT_TRUE(events(owner).empty());
  EXPECT_TRUE(events(watch).empty());

  r = api::testing::Parse(owner.Call("templates.set", R"({"templates":[{"abbr":"a","body":"x","language":"python"}]})"));
  // The reply no longer has "unreadable": the successful set cleared the path that the first list
  // call still returned.
  EXPECT_EQ(r["result"], Json::parse(R"({"templates":[{"abbr":"a","language":"python","body":"x"}]})"));
  // The change reaches every connection, watch-only ones too.
  for (api::Harness* h : {&owner, &watch}) {
    auto ev = events(*h);
    // TakeEvents was already called for both connections above, so this one event comes from the
    // successful set alone.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], Json::parse(R"({"event":"templates.changed","data":{}})"));
  }
  // Only owners may read or change the list.
  EXPECT_EQ(api::testing::Parse(watch.Call("templates.list"))["error"]["code"], "forbidden");
}

}  // namespace
}  // namespace qm::templates
