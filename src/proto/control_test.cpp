/*
 * Tests the control records, ReadRequest and the patch functions. The first tests compare encoded
 * records with literal JSON and read handwritten payloads, one passes a request through a frame,
 * and the last two run the cases that Vectors() supplies. A vector case with an "error" member has
 * to fail with ErrBadPatch; the others have to give exactly the listed result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/json/record.hpp"
#include "proto/control.hpp"
#include "proto/digest.hpp"
#include "proto/frame.hpp"
#include "proto/vectors_test.hpp"

namespace qm::proto {
namespace {

// ApplySplices and json::Decode take JSON text, so parsed vector values are written out again
// first.
std::string Dump(const json::Value& v) { return v.dump(); }

// Whole strings are compared, so the order of the members in JsonFields is checked along with
// their names.
TEST(Control, RecordsWriteExactKeysAndLeaveOutEmpties) {
  EXPECT_EQ(json::Encode(Request{7, "files.read", {}, {}}), R"({"id":7,"method":"files.read"})");
  // The largest 64-bit id has to come out digit for digit; a detour through a double would round
  // it.
  EXPECT_EQ(json::Encode(Request{18446744073709551615u, "x", {R"({"a":1})"}, "abc"}),
            R"({"id":18446744073709551615,"method":"x","params":{"a":1},"have":"abc"})");

  Response r;
  r.ID = 3;
  EXPECT_EQ(json::Encode(r), R"({"id":3})");
  r.Result.text = R"([1,2])";
  r.Digest = "d";
  EXPECT_EQ(json::Encode(r), R"({"id":3,"result":[1,2],"digest":"d"})");
  Response e;
  e.ID = 4;
  e.Error = Error{"forbidden", "not for you", "", "watch_only"};
  EXPECT_EQ(json::Encode(e), R"({"id":4,"error":{"code":"forbidden","message":"not for you","reason":"watch_only"}})");
  Response s;
  s.ID = 5;
  s.Same = true;
  EXPECT_EQ(json::Encode(s), R"({"id":5,"same":true})");
  Response p;
  p.ID = 6;
  // The first splice keeps "at":0, as that field is not marked OmitEmpty, while its del and ins
  // vanish. Set is given z before a but is written a first, because std::map sorts its keys.
  p.Patch = Patch{{{"list", {Splice{0, 0, {}}, Splice{2, 1, {{"3"}}}}}}, {{"z", {"1"}}, {"a", {"true"}}}, {"gone"}, "ck"};
  EXPECT_EQ(json::Encode(p),
            R"({"id":6,"patch":{"splice":{"list":[{"at":0},{"at":2,"del":1,"ins":[3]}]},)"
            R"("set":{"a":true,"z":1},"unset":["gone"],"check":"ck"}})");

  EXPECT_EQ(json::Encode(Notification{"session.changed", {}}), R"({"event":"session.changed"})");
  EXPECT_EQ(json::Encode(Notification{"x", {"{}"}}), R"({"event":"x","data":{}})");
  EXPECT_EQ(json::Encode(Error{"internal", "it broke", "0a1b2c3d", ""}),
            R"({"code":"internal","message":"it broke","detail":"0a1b2c3d"})");
}

TEST(Control, RecordsReadBack) {
  // "ID" and "Patch" differ in case from the described keys and "extra" is unknown, so this covers
  // the lenient side of json::Decode.
  auto r = json::Decode<Response>(
      R"({"ID":6,"Patch":{"splice":{"l":[{"at":1,"ins":["a",{"b":1}]}]},"set":{"k":null},"unset":["u"],"check":"c"},"extra":1})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ID, 6u);
  ASSERT_TRUE(r->Patch.has_value());
  EXPECT_EQ(r->Patch->Check, "c");
  // operator[] on the map would create an empty list for a missing key, so the size has to be
  // asserted before element 0 is touched.
  ASSERT_EQ(r->Patch->Splice["l"].size(), 1u);
  EXPECT_EQ(r->Patch->Splice["l"][0].At, 1);
  EXPECT_EQ(r->Patch->Splice["l"][0].Ins.size(), 2u);
  EXPECT_EQ(r->Patch->Unset, std::vector<std::string>{"u"});
  auto err = json::Decode<Error>(R"({"code":"conflict","message":"changed on disk"})");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->String(), "conflict: changed on disk");
  base::Error as = err->ToError();
  EXPECT_EQ(as.Text(), "conflict: changed on disk");
  // The code has to survive as a typed value too, so that host code can branch on it without
  // parsing the text.
  ASSERT_NE(base::As<base::CodedError>(as), nullptr);
  EXPECT_EQ(base::As<base::CodedError>(as)->code, "conflict");
}

TEST(Control, ReadRequestKeepsParamsExactly) {
  auto r = ReadRequest(R"( {"id": 18446744073709551615, "method":"files.read",)"
                       R"( "params": {"b": 1.50,  "a": "\u00e9"} , "have":"h"} )");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ID, 18446744073709551615u);
  EXPECT_EQ(r->Method, "files.read");
  // The trailing zero of 1.50, the double blank and the unresolved escape would all be lost if
  // params were parsed and written again.
  EXPECT_EQ(r->Params.text, R"({"b": 1.50,  "a": "\u00e9"})");
  EXPECT_EQ(r->Have, "h");

  // Keys in any letter case, exact ones first, unknown ones ignored, the last of a
  // repeated key wins; null leaves a field alone but is kept as params.
  auto l = ReadRequest(R"({"ID":1,"Method":"a","METHOD":"b","x":{"id":9},"params":null,"have":null,"Id":2})");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  // "ID" gives 1 and the later "Id" gives 2. Neither is an exact match, so the order in the text
  // decides.
  EXPECT_EQ(l->ID, 2u);
  EXPECT_EQ(l->Method, "b");
  EXPECT_EQ(l->Params.text, "null");
  EXPECT_EQ(l->Have, "");
  auto noParams = ReadRequest(R"({"id":1,"method":"m\u0041"})");
  ASSERT_TRUE(noParams.has_value());
  // Unlike params, the method is a decoded string, so its escape is resolved.
  EXPECT_EQ(noParams->Method, "mA");
  // Absent params leave the text empty, where a sent null above gave "null".
  EXPECT_TRUE(noParams->Params.text.empty());
}

TEST(Control, ReadRequestRefusesWhatIsNotARequest) {
  // The cases cover broken JSON, text that is not one object, a missing, null, zero or empty
  // required member, ids that are not plain digits, and values of the wrong type.
  // 18446744073709551616 is one more than 64 bits can hold.
  for (std::string_view bad : {
           R"()", R"([])", R"("id")", R"({"id":1,"method":"m"} x)", R"({"id":1,"method":"m",})",
           R"({"id":0,"method":"m"})", R"({"method":"m"})", R"({"id":1})", R"({"id":1,"method":""})",
           R"({"id":null,"method":"m"})", R"({"id":-1,"method":"m"})", R"({"id":1.0,"method":"m"})",
           R"({"id":1e2,"method":"m"})", R"({"id":"1","method":"m"})", R"({"id":18446744073709551616,"method":"m"})",
           R"({"id":1,"method":5})", R"({"id":1,"method":"m","have":[]})", R"({"id":1,"method":"m","params":{})",
       }) {
    EXPECT_FALSE(ReadRequest(bad).has_value()) << bad;
  }
  // A quoted number is not converted, and the failure has to be recognisable by its type, not just
  // by its text.
  auto e = ReadRequest(R"({"id":"7","method":"m"})");
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(base::As<base::JSONTypeError>(e.error()), nullptr) << e.error().Text();
}

// A request goes through the frame and back unchanged.
TEST(Control, RequestThroughAFrame) {
  std::string payload = json::Encode(Request{42, "vcs.status", {R"({"project":"p"})"}, "xyz"});
  auto msg = Encode(Frame{TypeControl, 0, payload});
  ASSERT_TRUE(msg.has_value());
  auto f = Decode(*msg);
  ASSERT_TRUE(f.has_value());
  auto r = ReadRequest(f->Payload);
  ASSERT_TRUE(r.has_value());
  // The defaulted comparison covers all four fields, so a change to the params text alone would
  // fail here.
  EXPECT_EQ(*r, (Request{42, "vcs.status", {R"({"project":"p"})"}, "xyz"}));
}

TEST(Control, SharedSpliceVectors) {
  for (const auto& c : Vectors()["splices"]) {
    // Names the vector case in a failure message, since all cases share the same lines.
    SCOPED_TRACE(c["name"].get<std::string>());
    std::vector<std::string> oldTexts;
    for (const auto& e : c["old"]) oldTexts.push_back(Dump(e));
    // These views point into oldTexts, which is therefore filled completely first; growing it
    // later could invalidate them. The result in got views oldTexts and splices as well.
    std::vector<std::string_view> old(oldTexts.begin(), oldTexts.end());
    auto splices = json::Decode<std::vector<Splice>>(Dump(c["splices"]));
    ASSERT_TRUE(splices.has_value());
    auto got = ApplySplices(old, *splices);
    if (c.contains("error")) {
      ASSERT_FALSE(got.has_value());
      // Just the sentinel is checked, so the wording of a message can change without breaking the
      // shared cases.
      EXPECT_TRUE(base::Is(got.error(), ErrBadPatch()));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    std::vector<std::string> want;
    for (const auto& e : c["new"]) want.push_back(Dump(e));
    EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), want);
  }
}

TEST(Control, SharedPatchVectors) {
  for (const auto& c : Vectors()["patches"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto patch = json::Decode<Patch>(Dump(c["patch"]));
    ASSERT_TRUE(patch.has_value());
    // The old answer is stored as a string holding JSON, so its exact bytes reach ApplyPatch.
    auto got = ApplyPatch(c["old"].get<std::string>(), *patch);
    if (c.contains("error")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), ErrBadPatch())) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Compared as text, which tests the canonical form and not just equal content.
    EXPECT_EQ(*got, c["new"].get<std::string>());
  }
}

}  // namespace
}  // namespace qm::proto
