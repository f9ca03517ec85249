/*
 * Holds the JSON readers and writers to fixed texts and to one another. Inner and Outer are the
 * sample records that the Record tests encode and decode, and Outer also supplies keys for the
 * lead test. The flat route and the stream reader have no expected results of their own: Parse
 * gives the answer they must match. For the stream reader, streamed feeds a text in pieces of a
 * chosen size, and Tree builds a value from the events that come out. Texts at the nesting limit
 * are made from MaxDepth, so they follow it when it changes.
 */
#include <gtest/gtest.h>

#include "lib/json/lead.hpp"
#include "lib/json/record.hpp"
#include "lib/json/stream.hpp"

namespace qm::json {
namespace {

// The order in JsonFields is the order of writing. A field without OmitEmpty, here projectId, is
// written even when empty.
struct Inner {
  std::string ProjectID, Repo, Checkout;
  static constexpr auto JsonFields() {
    return std::tuple{Field("projectId", &Inner::ProjectID), Field("repo", &Inner::Repo, OmitEmpty),
                      Field("checkout", &Inner::Checkout, OmitEmpty)};
  }
};

// Embed puts Inner's three members flat into the same object, ahead of path. With the nine fields
// here that makes the 12 keys the lead test counts.
struct Outer : Inner {
  std::string Path;
  int64_t Major = 0;
  uint32_t Stream = 0;
  bool Flag = false;
  double F = 0;
  std::vector<std::string> List;
  std::map<std::string, int> Counts;
  std::optional<Inner> Maybe;
  RawJSON Raw;
  static constexpr auto JsonFields() {
    return std::tuple{Embed<Inner>(),
                      Field("path", &Outer::Path),
                      Field("major", &Outer::Major, OmitEmpty),
                      Field("stream", &Outer::Stream, OmitEmpty),
                      Field("flag", &Outer::Flag, OmitEmpty),
                      Field("f", &Outer::F, OmitEmpty),
                      Field("list", &Outer::List, OmitEmpty),
                      Field("counts", &Outer::Counts, OmitEmpty),
                      Field("maybe", &Outer::Maybe, OmitEmpty),
                      Field("raw", &Outer::Raw, OmitEmpty)};
  }
};

TEST(Record, WritesFlatInOrderAndLeavesOutEmpty) {
  Outer o;
  o.ProjectID = "p1";
  o.Path = "a/b";
  EXPECT_EQ(Encode(o), R"({"projectId":"p1","path":"a/b"})");
  o.Repo = "lib";
  // Given with b first, but std::map keeps its keys sorted, so the output has a before b.
  o.Counts = {{"b", 2}, {"a", 1}};
  o.Raw.text = R"({"x":[1,2]})";
  o.F = 0.5;
  EXPECT_EQ(Encode(o), R"({"projectId":"p1","repo":"lib","path":"a/b","f":0.5,"counts":{"a":1,"b":2},"raw":{"x":[1,2]}})");
  // The raw text was stored compact and is still laid out with the rest, its list one element to a
  // line.
  EXPECT_EQ(EncodeIndent(o),
            "{\n  \"projectId\": \"p1\",\n  \"repo\": \"lib\",\n  \"path\": \"a/b\",\n  \"f\": 0.5,\n  \"counts\": {\n"
            "    \"a\": 1,\n    \"b\": 2\n  },\n  \"raw\": {\n    \"x\": [\n      1,\n      2\n    ]\n  }\n}");
}

TEST(Record, ReadsLeniently) {
  Outer o;
  // Keys match whatever their case, so PROJECTID fills projectId, and both Major and major reach
  // the same field. The unknown member extra is passed over, nested values included.
  ASSERT_FALSE(DecodeInto(R"({"PROJECTID":"p","path":"x","extra":[1,{"y":2}],"Major":3,"major":1,"stream":7})", o));
  EXPECT_EQ(o.ProjectID, "p");
  EXPECT_EQ(o.Path, "x");
  EXPECT_EQ(o.Major, 1);  // later key wins, as Go reads it
  EXPECT_EQ(o.Stream, 7u);
  // A type mismatch is reported while the other fields are still filled.
  Outer m;
  // 1.0 is refused for an integer field although its value is whole, and Major keeps the 0 it had.
  Error e = DecodeInto(R"({"major":1.0,"path":"p","stream":-1})", m);
  ASSERT_TRUE(e);
  EXPECT_NE(qm::base::As<qm::base::JSONTypeError>(e), nullptr);
  EXPECT_EQ(m.Path, "p");
  EXPECT_EQ(m.Major, 0);
  // Syntax errors.
  EXPECT_NE(qm::base::As<qm::base::JSONSyntaxError>(DecodeInto("", m)), nullptr);
  EXPECT_NE(qm::base::As<qm::base::JSONSyntaxError>(DecodeInto("{\"a\":", m)), nullptr);
  EXPECT_TRUE(DecodeInto("[]", m));
  EXPECT_TRUE(DecodeInto(std::string(20000, '['), m));
}

TEST(Writer, StringsAndNumbers) {
  std::string s;
  // The length is given by hand: eight single bytes, three for U+2028 and one invalid byte make
  // 12. Of these "<", ">" and "&" go out as they are, U+2028 is escaped, and the invalid byte
  // turns into U+FFFD.
  AppendString(s, std::string("a\"\\\n\x01<>&\u2028\xff", 12));
  EXPECT_EQ(s, "\"a\\\"\\\\\\n\\u0001<>&\\u2028\xEF\xBF\xBD\"");
  // The table holds both sides of the change to exponent form: 1e20 and 0.000001 are written out,
  // 1e21 and 1.5e-7 are not. Negative zero keeps its sign. The last two are the smallest and the
  // largest positive finite double, written with no more digits than it takes to read them back.
  struct {
    double d;
    const char* want;
  } nums[] = {{0, "0"}, {-0.0, "-0"}, {1, "1"}, {1.5, "1.5"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
              {1.5e-7, "1.5e-7"}, {0.000001, "0.000001"}, {123456.789, "123456.789"}, {-2.5e-10, "-2.5e-10"},
              {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (auto& n : nums) EXPECT_EQ(NumberText(n.d), n.want) << n.d;
  // Empty containers stay closed on one line, and the comma and brace inside the string must not
  // start a new one.
  EXPECT_EQ(Indent(R"({"a":[],"b":{},"c":"x,{"})"), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": \"x,{\"\n}");
}

// The reader's rules for every text: a byte-order mark at the start is skipped;
// an unpaired surrogate escape reads as U+FFFD instead of failing the whole
// text; nesting past the limit is refused.
TEST(Record, ReaderRules) {
  struct Case {
    std::string text;
    std::string path;  // what "path" reads as
  } cases[] = {
      {"\xEF\xBB\xBF{\"path\":\"bom\"}", "bom"},
      {R"({"path":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
      {R"({"path":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"path":"\uD800\uD800\uDC00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"({"path":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"path":"\ud800\n"})", "\xEF\xBF\xBD\n"},
      {R"({"path":"\\ud800"})", "\\ud800"},  // an escaped backslash, then letters
      {R"({"path":"x\ud800"})", "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Outer o;
    Error e = DecodeInto(c.text, o);
    EXPECT_FALSE(e) << c.text << ": " << e.Text();
    EXPECT_EQ(o.Path, c.path) << c.text;
  }
  Outer o;
  EXPECT_TRUE(DecodeInto("\xEF\xBB{}", o)) << "half a byte-order mark";
  EXPECT_TRUE(DecodeInto(" \xEF\xBB\xBF{}", o)) << "a byte-order mark after white space";

  // Exactly MaxDepth levels pass and one more fails, in Parse and in Admit alike.
  const std::string deepest = std::string(MaxDepth, '[') + std::string(MaxDepth, ']');
  const std::string deeper = "[" + deepest + "]";
  EXPECT_TRUE(Parse(deepest));
  EXPECT_TRUE(Admit(deepest));
  EXPECT_FALSE(Parse(deeper));
  EXPECT_FALSE(Admit(deeper));
  auto bom = Admit("\xEF\xBB\xBF{}");
  ASSERT_TRUE(bom);
  // Admit hands the text back without the mark, so whoever reads it next need not skip it again.
  EXPECT_EQ(*bom, "{}");
}

// Flat objects are read without a document; whatever the text, the record and
// the error come out as the document reader gives them.
TEST(Record, FlatObjectsReadAsTheDocumentReaderReadsThem) {
  const std::string texts[] = {
      R"({"projectId":"p","path":"a/b","major":-3,"stream":7,"flag":true})",
      " {\n\t\"PATH\" : \"x\" ,\r\"path\":\"exact\" } ",
      R"({})",
      R"({"path":null,"flag":false,"major":0,"stream":-0})",
      R"({"major":999999999999999999,"stream":4294967296})",  // 18 digits; a stream too large
      R"({"major":1.5})",                                      // not flat: a fraction
      R"({"major":1e3})",
      R"({"major":0123})",                                     // a syntax error
      R"({"major":1234567890123456789012})",                   // past 18 digits
      R"({"path":"a"b"})",                                    // an escape
      R"({"path":"café"})",
      "{\"path\":\"caf\xC3\xA9\"}",
      "{\"path\":\"bad\xC3\"}",                               // invalid UTF-8
      "{\"path\":\"tab\there\"}",                               // a control character
      R"({"path":"a","path":"b"})",                            // a key twice
      R"({"path":"a","PATH":"b","path":"c"})",
      R"({"path":1})",                                         // a mismatch, the rest still read
      R"({"list":["a"],"path":"x"})",                          // not flat: nested
      R"({"path":"x",})",
      R"({"path":"x"} extra)",
      R"({"path":"x"}})",
      R"({"path" "x"})",
      R"({"flag":tru})",
      R"({"flag":truex})",
      R"({"path":"x")",
      R"([])",
      "",
  };
  for (const auto& text : texts) {
    Outer fast;
    // A value set beforehand shows whether a missing, null or mismatched path leaves the field
    // alone.
    fast.Path = "kept";
    Error e = DecodeInto(text, fast);
    Outer doc;
    doc.Path = "kept";
    Error want;
    // The long way round: Parse builds a document, then Read fills the record and gathers
    // mismatches in st.err. After a syntax error doc is not touched at all. The fast route must
    // therefore leave its record alone too, even when the fault comes after members it has already
    // seen, as in {"path":"x",}.
    if (auto j = Parse(text)) {
      ReadState st;
      Read(*j, doc, st);
      want = st.err;
    } else {
      want = j.error();
    }
    EXPECT_EQ(bool(e), bool(want)) << text;
    if (e && want) {
      EXPECT_EQ(e.Text(), want.Text()) << text;
    }
    EXPECT_EQ(Encode(fast), Encode(doc)) << text;
  }
  // The comparison above would also hold if no text took the flat route, so this asks FlatObject
  // directly about a plain object.
  EXPECT_TRUE(detail::FlatObject(R"({"projectId":"p","path":""})"));
  EXPECT_FALSE(detail::FlatObject(R"({"path":"a"b"})"));
}

// Indented output lays out the first levels like Go's MarshalIndent and writes
// what is deeper compact, so its size stays proportional to the value's.
TEST(Writer, DeepValuesIndentAtLinearCost) {
  // As deep as the reader takes: objects and lists in turn.
  std::string deep;
  // Each round opens an object and a list, so MaxDepth / 2 rounds make MaxDepth levels.
  for (size_t i = 0; i < MaxDepth / 2; ++i) deep += "{\"k\":[";
  deep += "1";
  for (size_t i = 0; i < MaxDepth / 2; ++i) deep += "]}";
  std::string laid = Indent(deep);
  // Indenting every level in full would add white space that grows with the square of the depth,
  // far past this bound.
  EXPECT_LT(laid.size(), 2 * deep.size()) << "indentation grew with the depth";
  EXPECT_EQ(Indent(laid), laid) << "laying it out again changes nothing";
  EXPECT_TRUE(Parse(laid));
  // Taking out spaces and newlines gives the original back only because deep has neither, inside
  // its strings or out.
  std::string squeezed;
  for (char c : laid)
    if (c != ' ' && c != '\n') squeezed += c;
  EXPECT_EQ(squeezed, deep);

  // The writer and the re-indenter agree, raw values inside records included.
  std::map<std::string, RawJSON> m{{"v", RawJSON{deep}}};
  // The map puts the raw value one level further down. Both ways must count that level when they
  // decide where the compact part begins.
  EXPECT_EQ(EncodeIndent(m), Indent(Encode(m)));
  // Shallow values keep Go's layout exactly.
  EXPECT_EQ(Indent(R"({"a":{"b":[1,{"c":true}]}})"),
            "{\n  \"a\": {\n    \"b\": [\n      1,\n      {\n        \"c\": true\n      }\n    ]\n  }\n}");
}

// The start of a large object holds a record's members; the cut falls before
// the first other member once every key the record always writes was met.
TEST(Lead, CutsAfterTheRecordsMembers) {
  struct Head {
    std::string ID;
    std::vector<std::string> Files;
    std::string Note;
    static constexpr auto JsonFields() {
      return std::tuple{Field("id", &Head::ID), Field("files", &Head::Files), Field("note", &Head::Note, OmitEmpty)};
    }
  };
  const auto keys = LeadKeys<Head>();
  ASSERT_EQ(keys.size(), 3u);
  // A key counts as always written when its field lacks OmitEmpty. The cut has to wait for id and
  // files but not for note, which may never come.
  EXPECT_TRUE(keys[0].always && keys[1].always && !keys[2].always);
  auto outer = LeadKeys<Outer>();
  ASSERT_EQ(outer.size(), 12u) << "an embedded record's keys count";
  EXPECT_EQ(outer[0].key, "projectId");
  EXPECT_EQ(outer[3].key, "path");

  // A cut gives the members so far closed with "}", the comma before the next one left out. In the
  // first row id and files are both met when patch appears, so the half-read patch is dropped.
  // When patch comes before id it is kept, as the cut cannot fall there yet. An object that closes
  // without a foreign member is also "more", although nothing follows it.
  struct Case {
    std::string text;
    Lead::Found found;
    std::string object;
  } cases[] = {
      {R"({"id":"a","files":["x","y"],"patch":"diff --git a/x)", Lead::cut, R"({"id":"a","files":["x","y"]})"},
      {R"({"id":"a","note":"n","files":[],"patch":")", Lead::cut, R"({"id":"a","note":"n","files":[]})"},
      // Until every always-written key is met, other members are kept and passed over.
      {R"({"patch":"p","id":"a","files":[],"roots":["r")", Lead::cut, R"({"patch":"p","id":"a","files":[]})"},
      {R"({"id":"a","patch":"no files yet)", Lead::more, ""},
      // Keys match whatever their case, and escapes in them are read.
      {R"({"ID":"a","fil\u0065s":[],"\u0070atch":1)", Lead::cut, R"({"ID":"a","fil\u0065s":[]})"},
      // Quotes, commas and brackets inside strings and nested values do not end a member.
      {R"({"id":"a\",}{[","files":["],\\"],"x":)", Lead::cut, R"({"id":"a\",}{[","files":["],\\"]})"},
      {R"({"id":{"a":[1,{"b":"}"}]},"files":[],"x")", Lead::cut, R"({"id":{"a":[1,{"b":"}"}]},"files":[]})"},
      {"\xEF\xBB\xBF \n{\n  \"id\": \"a\",\n  \"files\": [],\n  \"patch\": \"", Lead::cut,
       "{\n  \"id\": \"a\",\n  \"files\": []}"},
      // The text ends, or the object closes, before the cut: read on.
      {R"({"id":"a","files":[]})", Lead::more, ""},
      {R"({"id":"a","files":["x)", Lead::more, ""},
      {R"({"id":"a","files")", Lead::more, ""},
      {R"({"id":"a)", Lead::more, ""},
      {"", Lead::more, ""},
      {"  ", Lead::more, ""},
      // No object.
      {"[1,2]", Lead::bad, ""},
      {"null", Lead::bad, ""},
      {R"({id:"a"})", Lead::bad, ""},
      {R"({"id" "a"})", Lead::bad, ""},
      {R"({"\x":1,"files":[],"p":1})", Lead::bad, ""},
  };
  for (const auto& c : cases) {
    Lead l = LeadOf(c.text, keys);
    EXPECT_EQ(l.found, c.found) << c.text;
    EXPECT_EQ(l.object, c.object) << c.text;
  }

  // What is cut reads as the whole text does.
  Head whole, lead;
  // The key in another case, the escape and the optional note all lie before patch, so the cut
  // text must still hold them and decode to the same record.
  const std::string text = R"({"Id":"a\u00e9","files":["x"],"note":"n","patch":"p"})";
  ASSERT_FALSE(DecodeInto(text, whole));
  ASSERT_FALSE(DecodeInto(LeadOf(text, keys).object, lead));
  EXPECT_EQ(lead.ID, "a\xC3\xA9");
  EXPECT_EQ(lead.ID, whole.ID);
  EXPECT_EQ(lead.Files, whole.Files);
  EXPECT_EQ(lead.Note, whole.Note);
}

TEST(Members, EachMembersTextAsItStands) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // empty with ok false: refused
    bool ok = true;
  };
  const Case cases[] = {
      {"{}", {}},
      {" { } ", {}},
      {R"({"a":1,"b":[1,{"c":"}]"}], "d" : {"e":null} })", {{"a", "1"}, {"b", R"([1,{"c":"}]"}])"}, {"d", R"({"e":null})"}}},
      {R"({"\u0061\"b":"x\"y,"})", {{"a\"b", R"("x\"y,")"}}},
      {"\xEF\xBB\xBF{\"a\":true}", {{"a", "true"}}},
      {"[1]", {}, false},
      {R"({"a":1,})", {}, false},
      {R"({"a":})", {}, false},
      {R"({"a":1} x)", {}, false},
      {R"({"a":"open)", {}, false},
      {R"({"a" 1})", {}, false},
  };
  for (const auto& c : cases) {
    auto got = Members(c.text);
    ASSERT_EQ(bool(got), c.ok) << c.text;
    // A refused text has no members to compare.
    if (!got) continue;
    std::vector<std::pair<std::string, std::string>> have;
    for (const auto& m : *got) have.emplace_back(m.key, std::string(m.raw));
    EXPECT_EQ(have, c.want) << c.text;
  }
}

}  // namespace
}  // namespace qm::json

namespace qm::json {
namespace {

// A tree made of a stream reader's events, as Parse would make it.
class Tree : public StreamHandler {
 public:
  Value root;
  size_t longestPiece = 0;

  // Open pushes the new container and Close pops it, so path_ runs from the root to the innermost
  // one still open.
  void Open(bool object) override { put(object ? Value::object() : Value::array(), true); }
  void Close(bool) override { path_.pop_back(); }
  void Key(std::string_view piece, bool end) override {
    longestPiece = std::max(longestPiece, piece.size());
    // A key may arrive in several pieces; it is complete, and fit for use in put, only once end
    // was set.
    key_.append(piece);
    keyDone_ = end;
  }
  void Text(std::string_view piece, bool end) override {
    longestPiece = std::max(longestPiece, piece.size());
    text_.append(piece);
    // The value is placed when the last piece arrives, and the exchange leaves text_ empty for the
    // next string.
    if (end) put(Value(std::exchange(text_, {})), false);
  }
  void Scalar(const Value& v) override { put(v, false); }

 private:
  // Stores a value as the root, under the pending key or at the end of a list, and makes a
  // container the new innermost one. The pointers in path_ stay good because only the innermost
  // container grows. An element can be moved by a later push_back into its list, but by then it is
  // closed and off the path.
  void put(Value v, bool container) {
    Value* slot;
    if (path_.empty()) {
      root = std::move(v);
      slot = &root;
    } else if (path_.back()->is_object()) {
      EXPECT_TRUE(keyDone_);
      // Takes the key and clears it for the next member. A repeated key finds the earlier slot and
      // overwrites it, so {"a":1,"a":2} ends with 2, as a later key wins elsewhere.
      slot = &(*path_.back())[std::exchange(key_, {})];
      *slot = std::move(v);
    } else {
      path_.back()->push_back(std::move(v));
      slot = &path_.back()->back();
    }
    if (container) path_.push_back(slot);
  }
  std::vector<Value*> path_;
  std::string key_, text_;
  bool keyDone_ = false;
};

// The text fed in pieces of n bytes: the tree, or the error.
Result<Value> streamed(std::string_view text, size_t n, size_t* longest = nullptr) {
  Tree t;
  StreamReader r(t);
  // substr shortens the last piece by itself. An empty text is never fed, so its error has to come
  // from End.
  for (size_t i = 0; i < text.size(); i += n)
    if (auto st = r.Feed(text.substr(i, n)); !st) return Fail(st.error());
  if (auto st = r.End(); !st) return Fail(st.error());
  if (longest) *longest = t.longestPiece;
  return std::move(t.root);
}

TEST(StreamReader, ReadsAsParseDoesInPiecesOfAnySize) {
  std::string deep(MaxDepth, '['), tooDeep(MaxDepth + 1, '[');
  deep += std::string(MaxDepth, ']');
  tooDeep += std::string(MaxDepth + 1, ']');
  // These numbers are longer than the small pieces, so their digits must be carried across many
  // calls. huge is 1 with 400 zeros, beyond the range of a double. hugeExp only looks large: the
  // 300 zeros lead its exponent, which makes it 1e9.
  const std::string longZero = "0." + std::string(200, '0') + "1";
  const std::string longOne = "1." + std::string(200, '0') + "1e-2";
  const std::string huge = "1" + std::string(400, '0');
  const std::string hugeExp = "1e" + std::string(300, '0') + "9";
  const std::string texts[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"a":2})",
      "\xEF\xBB\xBF{\"bom\":1}",
      "  [1, -0, -12, 18446744073709551615, 18446744073709551616, -9223372036854775809, 1.5e3, 0.25, 1E-2] ",
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "\ud800", "\udc00x", "\ud800\u0041", "\ud800\ud800\udc00", "\ud800\n", "\ud800"])",
      "[\"caf\xC3\xA9\", \"bad \xFF byte\", \"cut \xE2\x82\", \"\xF0\x9F\x98\x80\"]",
      "[\"" + std::string(70000, 'x') + "\"]",
      "[" + longZero + "," + longOne + "]",
      "[" + huge + "]",
      "[" + hugeExp + "]",
      "[1e400]",
      "[1e-400]",
      deep,
      tooDeep,
      "",
      "   ",
      "{",
      R"({"a":1}x)",
      R"({"a":1,})",
      "[01]",
      "[1.]",
      "[-]",
      "[tru]",
      "[truex]",
      "{\"a\":\"ctl \x01\"}",
      R"(["\x"])",
      R"(["\u12G4"])",
      "\xFF{}",
      "\"plain\"",
      "42",
      " { \"n\" : [ 0 , -0 , 7 , -123456789012345678 , 123456789012345678 , 1234567890123456789 , 12e1 , 3.5 ] ,"
      " \"t\" : true , \"f\" : false , \"z\" : null , \"s\" : \"a\\\"b\" , \"e\" : \"\" , \"o\" : { } } ",
      "[-01]",
      "[-x]",
      "[nul]",
      "[nulll]",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "{\"\xC3\xA9\":{}}",
  };
  for (const auto& text : texts) {
    auto want = Parse(text);
    // Pieces of one byte split every escape, literal and multibyte character. The last size hands
    // the text over whole, and its + 1 keeps the step above zero for the empty text, where the
    // loop would otherwise have no valid size.
    for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4096), text.size() + 1}) {
      auto got = streamed(text, n);
      std::string what = text.substr(0, 60) + " in pieces of " + std::to_string(n);
      ASSERT_EQ(bool(got), bool(want)) << what << ": " << (got ? std::string() : got.error().Text());
      // deep is exactly 2 * MaxDepth bytes long, so it and longer texts are compared only by
      // whether they are accepted.
      if (want && text.size() < 2 * MaxDepth) {
        EXPECT_EQ(got->dump(), want->dump()) << what;
      }
    }
  }
}

TEST(StreamReader, HandsLongTextsOnInPieces) {
  // Key and value are 1 MiB each, sixteen times the size of the pieces fed in.
  std::string text = "{\"" + std::string(1 << 20, 'k') + "\":\"" + std::string(1 << 20, 'v') + "\"}";
  size_t longest = 0;
  auto got = streamed(text, 65536, &longest);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->dump(), Parse(text)->dump());
  // One fed piece plus 16 KiB is the most a single event may carry. A reader that gathered the
  // whole key or value first would hand on 1 MiB and fail here.
  EXPECT_LE(longest, size_t(65536 + 16 * 1024));
}

}  // namespace
}  // namespace qm::json
