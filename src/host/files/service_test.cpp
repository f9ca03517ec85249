/*
 * Runs the file methods on a real RPC server over temporary folders and checks three things for
 * each: the answer, the bytes on disk and the calls made to the history. A test opens a harness as
 * a connection, sends a request with call, then moves contents with drain or upload, which play
 * the client's side of the stream. Notes stands in for the history and writes down its calls in
 * order, so a test can tell what was recorded before a change from what was recorded after it.
 * Taking the notes empties them, so each check covers just the calls since the last one.
 */
#include "host/files/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>

#include "host/api/pipe.hpp"
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "host/api/testutil_test.hpp"
#include "host/files/access.hpp"
#include "host/files/rpc.hpp"
#include "host/files/served_test.hpp"
#include "host/files/testutil_test.hpp"
#include "proto/frame.hpp"

namespace qm::files {
namespace {

using namespace testing;
using Json = nlohmann::json;

// A history that notes every call, with the content each recorded file has at
// that moment ("-" when there is none).
class Notes final : public History {
 public:
  // Joins the call into one line, such as "changed /p: a b" for folder /p with paths a and b, so a
  // test can compare the whole change list, order included, as a single string.
  void Changed(const std::string& folder, const std::vector<std::string>& paths) override {
    std::string line = "changed " + folder + ":";
    for (const auto& p : paths) line += " " + p;
    add(line);
  }
  // Hands back an empty keeper and notes nothing, so calls to it do not show up in the expected
  // lines.
  Keeper Keeping(const std::string&, const std::vector<std::string>&) override { return {}; }
  // Reads the file during the call, not when the test looks. That is what tells a record made
  // before a write, which shows the old content, from one made after it. The read happens before
  // the lock is taken, as only the lists need guarding.
  void Record(const std::string& folder, const std::string& path, const proto::HistoryAuthor& by) override {
    std::string content = fs::is_regular_file(folder + "/" + path) ? testing::Read(folder + "/" + path) : "-";
    add("record " + path + " [" + by.Kind + "] " + content);
  }
  // Takes the lock itself and pushes the line directly: going through add would lock the same
  // mutex twice on one thread. The call goes into both lists, in full to all_ and as a count to
  // lines_, so long path lists stay out of the text lines.
  void RecordAll(const std::string&, const std::vector<std::string>& paths,
                 const proto::HistoryAuthor& by) override {
    std::lock_guard l(mu_);
    all_.push_back({by.Kind, paths});
    lines_.push_back("recordAll " + std::to_string(paths.size()) + " [" + by.Kind + "]");
  }
  // Swaps in an empty list under the lock. The calls kept for TakeAll stay, just as TakeAll leaves
  // the lines here in place.
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    return std::exchange(lines_, {});
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> TakeAll() {
    std::lock_guard l(mu_);
    return std::exchange(all_, {});
  }

 private:
  void add(std::string s) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(s));
  }
  // Guards both lists: history calls come from the server's threads while the test thread takes
  // the notes.
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Author kind and paths of each RecordAll call, in call order.
  std::vector<std::pair<std::string, std::vector<std::string>>> all_;
};

// How a stream ended, and what came on it.
struct Ended {
  std::string bytes;
  uint8_t how = 0;  // end or reset frame; 0 when neither came
  Json error;       // a reset frame's error record
};

// The file service on a real RPC server with one project over a real folder.
class FileMethods : public ::testing::Test, protected Served {
 protected:
  // The service gets pointers to notes and clock, and callbacks that read local, shown and
  // showFails through this fixture. A test can therefore change the machine's behaviour between
  // two calls just by setting a field.
  void SetUp() override {
    top = TempDir();
    fs::create_directories(top + "/data");
    fs::create_directories(top + "/project");
    // The watcher's own task waits on a clock that never moves: the tests poll.
    Start(top + "/data", top + "/project",
          {
              .history = &notes,
              .clock = &clock,
              .isLocal = [this](const Ctx&, api::Conn&) { return local; },
              .show = [this](const std::string& path) -> Status {
                // The path is noted before the failure is returned, so shown tells that the file
                // manager was asked even when it fails.
                shown.push_back(path);
                if (!showFails.empty()) return Fail(base::New(showFails));
                return {};
              },
          });
    // A fatal assertion inside Start leaves only Start. Without this check SetUp would go on and
    // use a list that may not be there.
    ASSERT_FALSE(HasFatalFailure());
    projects = &list->projects();
  }
  // The service must stop here and not in the base class's destructor: the fixture's own fields,
  // notes and clock among them, are destroyed before the base, while the service still points at
  // them. Stopping first also means the folder is not removed under a running handler.
  void TearDown() override {
    Stop();
    fs::remove_all(top);
  }

  // Folds an error record into "code: message", with "-" for a field that is absent. The argument
  // must be a JSON object, as value throws on anything else, null included.
  static std::string said(const Json& err) {
    return err.value("code", std::string("-")) + ": " + err.value("message", std::string("-"));
  }
  // Reads the stream to its end, returning credit as the bytes come.
  static Ended drain(api::Harness& h, uint32_t stream) {
    Ended out;
    // Frames of other streams that arrive meanwhile are dropped, so a test should finish one
    // stream before it needs the next. If the frames run out before an end or a reset, how stays
    // 0.
    while (auto f = h.Next()) {
      if (f->stream != stream) continue;
      if (f->type == proto::TypeData) {
        out.bytes += f->payload;
        // Gives back as much credit as was just received. Without it the host would stop once the
        // first window is used up, and a file larger than that would never arrive whole.
        auto w = proto::Window(stream, uint32_t(f->payload.size()));
        h.SendFrame(w.Type, w.Stream, w.Payload.view());
      } else if (f->type == proto::TypeEnd || f->type == proto::TypeReset) {
        out.how = f->type;
        // Parsing without exceptions turns a malformed record into a discarded value, so a bad
        // frame does not throw here.
        if (f->type == proto::TypeReset) out.error = Json::parse(f->payload, nullptr, false);
        break;
      }
    }
    return out;
  }
  // Sends the bytes (at most the first window) and the end, then waits for the
  // host's side to end.
  static Ended upload(api::Harness& h, uint32_t stream, const std::string& bytes) {
    // Cuts the bytes into the largest payload a frame may carry and does not wait for credit,
    // hence the limit of one window. Empty input skips the loop and sends the end alone, which is
    // how an empty file is uploaded.
    for (size_t at = 0; at < bytes.size(); at += proto::MaxDataPayload)
      h.SendFrame(proto::TypeData, stream, std::string_view(bytes).substr(at, proto::MaxDataPayload));
    h.SendFrame(proto::TypeEnd, stream, "");
    return drain(h, stream);
  }

  // The events received so far, as (name, data), after one more call so that
  // whatever the host sent before it has arrived.
  static std::vector<std::pair<std::string, Json>> events(api::Harness& h) {
    // The answer to this call marks a point in the connection's order: what the host sent earlier
    // has been received by then. Events are taken out as they are read, so calling this and
    // ignoring the result clears the old ones.
    h.Call("projects.list");
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : h.TakeEvents()) {
      auto j = Json::parse(e, nullptr, false);
      out.emplace_back(j.value("event", ""), j["data"]);
    }
    return out;
  }

  std::string top;
  base::FakeClock clock;
  // The answer to whether the caller sits at this machine.
  bool local = true;
  std::vector<std::string> shown;
  // When not empty, showing a path fails with this message.
  std::string showFails;
  // Borrowed from the list made by Start, so it is of use only until Stop.
  Projects* projects = nullptr;
  Notes notes;
};

// Both methods must behave alike here, so one loop covers them. The stream is drained to its end
// before the next request, since the file takes more than one window of credit.
TEST_F(FileMethods, ReadStreamsTheFileOrAnswersSame) {
  std::string content(300000, 'r');  // more than one window
  Write(co + "/src/big.txt", content);
  api::Harness h(*srv);
  h.Hello();
  for (const char* method : {"files.read", "files.download"}) {
    auto r = call(h, method, params({{"path", "src/big.txt"}}));
    ASSERT_TRUE(r.contains("result")) << r;
    auto res = r["result"];
    EXPECT_EQ(res["version"], Version(content));
    EXPECT_EQ(res["size"], content.size());
    EXPECT_FALSE(res.contains("same"));
    ASSERT_NE(res["stream"], 0);
    auto got = drain(h, res["stream"]);
    EXPECT_EQ(got.how, proto::TypeEnd);
    EXPECT_EQ(got.bytes, content);

    // The client names the version it holds. As it is the current one, the answer carries stream 0
    // and "same", with the version and size still filled in.
    auto again = call(h, method, params({{"path", "src/big.txt"}, {"have", Version(content)}}))["result"];
    EXPECT_EQ(again, Json({{"stream", 0}, {"version", Version(content)}, {"size", content.size()}, {"same", true}}));
    // Another version held opens a stream, numbered right after the last one:
    // no stream was opened for the answer "same".
    auto other = call(h, method, params({{"path", "src/big.txt"}, {"have", Version("old")}}))["result"];
    EXPECT_EQ(other["stream"], res["stream"].get<uint32_t>() + 1);
    EXPECT_EQ(drain(h, other["stream"]).bytes, content);
  }
  // Each opening asks the history to keep the file as it was opened.
  ASSERT_TRUE(api::testing::Eventually([&] {
    // The record may come after the answer, so the test polls. Each poll empties the notes, which
    // does no harm because a single matching line in one of them is enough. The empty brackets
    // mean a record with no author.
    auto lines = notes.Take();
    return std::find(lines.begin(), lines.end(), "record src/big.txt [] " + content) != lines.end();
  }));
}

// Writes take two steps: the call announces the size and expected version and returns a stream,
// then the bytes follow on it. An empty expected version goes with a file that does not exist yet.
TEST_F(FileMethods, WriteThroughAStreamKeepsBothVersions) {
  api::Harness h(*srv);
  h.Hello();
  auto r = call(h, "files.write", params({{"path", "notes.md"}, {"expectedVersion", ""}, {"size", 5}}));
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(upload(h, r["result"]["stream"], "hello").how, proto::TypeEnd);
  EXPECT_EQ(Read(co + "/notes.md"), "hello");
  // The first record shows "-" because there was no file before the write, the second shows the
  // new content under the user's name.
  EXPECT_EQ(notes.Take(), (std::vector<std::string>{"record notes.md [] -", "record notes.md [you] hello"}));

  r = call(h, "files.upload", params({{"path", "notes.md"}, {"expectedVersion", Version("hello")}, {"size", 0}}));
  EXPECT_EQ(upload(h, r["result"]["stream"], "").how, proto::TypeEnd);
  EXPECT_EQ(Read(co + "/notes.md"), "");
  // The last line ends in a space and nothing more: the file exists and is empty, which differs
  // from the "-" of a missing file.
  EXPECT_EQ(notes.Take(), (std::vector<std::string>{"record notes.md [] hello", "record notes.md [you] "}));

  // An old version: the stream is reset with the conflict, the file kept, and
  // only the content before the attempt is recorded.
  r = call(h, "files.write", params({{"path", "notes.md"}, {"expectedVersion", Version("hello")}, {"size", 3}}));
  auto end = upload(h, r["result"]["stream"], "new");
  EXPECT_EQ(end.how, proto::TypeReset);
  EXPECT_EQ(said(end.error), "conflict: the file changed on disk");
  EXPECT_EQ(Read(co + "/notes.md"), "");
  EXPECT_EQ(notes.Take(), std::vector<std::string>{"record notes.md [] "});
}

// With 10 bytes announced, 11 is the first size that is too long, 9 is one short, and 300 goes far
// past the size + 1 bytes that Receive will take. The file stays as it was, so the same expected
// version serves each round.
TEST_F(FileMethods, UploadSizeMustMatch) {
  Write(co + "/f", "kept");
  api::Harness h(*srv);
  h.Hello();
  for (std::string sent : {std::string(11, 'x'), std::string(9, 'x'), std::string(300, 'x')}) {
    auto r = call(h, "files.write", params({{"path", "f"}, {"expectedVersion", Version("kept")}, {"size", 10}}));
    ASSERT_TRUE(r.contains("result")) << r;
    auto end = upload(h, r["result"]["stream"], sent);
    EXPECT_EQ(end.how, proto::TypeReset) << sent.size();
    EXPECT_EQ(said(end.error), "invalid: the upload size does not match") << sent.size();
  }
  EXPECT_EQ(Read(co + "/f"), "kept");
  // Not even a record of the old content: a body of the wrong size is refused before the history
  // is asked for anything.
  EXPECT_TRUE(notes.Take().empty());
}

// A negative size gets the same refusal as one that is too large, and the limit itself is still
// accepted. The refusals are in the answer to the call, so the client need not send any bytes to
// learn of them.
TEST_F(FileMethods, WriteSizeEdges) {
  api::Harness h(*srv);
  h.Hello();
  struct {
    int64_t size;
    std::string want;
  } cases[] = {
      {-1, "too_large: the file is over 5 MB"},
      {MaxFileBytes + 1, "too_large: the file is over 5 MB"},
      {int64_t(1) << 62, "too_large: the file is over 5 MB"},
      {MaxFileBytes, "stream"},
  };
  for (auto& c : cases) {
    auto r = call(h, "files.write", params({{"path", "big"}, {"size", c.size}}));
    if (c.want == "stream") {
      ASSERT_TRUE(r.contains("result")) << r;
      // Resetting the accepted stream ends the request without sending a body of the full
      // permitted size. No file may come of it, which the last check of this test confirms.
      h.SendFrame(proto::TypeReset, r["result"]["stream"], "");
    } else {
      EXPECT_EQ(said(r["error"]), c.want) << c.size;
    }
  }
  // Refused before any stream: the path rules come first.
  EXPECT_EQ(said(call(h, "files.write", params({{"path", ".git/x"}, {"size", 1}}))["error"]),
            "invalid: git's own files cannot be changed here");
  EXPECT_EQ(said(call(h, "files.write", params({{"path", ""}, {"size", 1}}))["error"]),
            "invalid: name a file or folder in the project");
  // A path of the wrong JSON type is refused while the record is decoded.
  EXPECT_EQ(said(call(h, "files.write", R"({"path":5})"_json)["error"]), "invalid: bad params");
  EXPECT_FALSE(fs::exists(co + "/big"));
}

// Covers which records surround each kind of change: creating keeps the new content, renaming
// keeps both sides, and deleting keeps only what was there before.
TEST_F(FileMethods, CreateRenameDeleteRecordAroundTheChange) {
  api::Harness h(*srv);
  h.Hello();
  EXPECT_EQ(call(h, "files.create", params({{"path", "a.txt"}, {"kind", "file"}, {"content", "first"}}))["result"],
            Json::object());
  EXPECT_EQ(call(h, "files.create", params({{"path", "empty.txt"}, {"kind", "file"}}))["result"], Json::object());
  EXPECT_EQ(call(h, "files.create", params({{"path", "dir"}, {"kind", "dir"}}))["result"], Json::object());
  // Three things were created but one record is expected: neither the empty file nor the folder
  // adds one.
  EXPECT_EQ(notes.Take(), std::vector<std::string>{"record a.txt [you] first"});
  EXPECT_EQ(said(call(h, "files.create", params({{"path", "dir"}, {"kind", "dir"}}))["error"]),
            "conflict: something with that name already exists");

  // Counting from 10000 gives names of equal length, so their alphabetical order is also their
  // numeric order. Of the 3000 files the first 2000 are recorded, 10000 to 11999, which the front
  // and back checks below rely on.
  for (int i = 0; i < 3000; ++i) Write(co + "/dir/" + std::to_string(10000 + i), "");
  // Since "." sorts before digits, this path would come first in the recorded list if git's folder
  // were not left out.
  Write(co + "/dir/.git/config", "");
  EXPECT_EQ(call(h, "files.rename", params({{"path", "dir"}, {"to", "moved"}}))["result"], Json::object());
  auto all = notes.TakeAll();
  // One call before the move with the old paths and no author, one after it with the new paths by
  // the user.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "");
  EXPECT_EQ(all[1].first, "you");
  ASSERT_EQ(all[0].second.size(), 2000u);
  EXPECT_EQ(all[0].second.front(), "dir/10000");
  EXPECT_EQ(all[0].second.back(), "dir/11999");
  EXPECT_EQ(all[1].second.front(), "moved/10000");

  EXPECT_EQ(call(h, "files.delete", params({{"path", "moved"}}))["result"], Json::object());
  all = notes.TakeAll();
  // After a delete there is no content left to record, so the call made beforehand is the only
  // one.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "");
  EXPECT_EQ(all[0].second.size(), 2000u);
  EXPECT_FALSE(fs::exists(co + "/moved"));

  // A failed move keeps only what was recorded before it.
  Write(co + "/x", "x");
  Write(co + "/y", "y");
  EXPECT_EQ(said(call(h, "files.rename", params({{"path", "x"}, {"to", "y"}}))["error"]),
            "conflict: something with that name already exists");
  all = notes.TakeAll();
  // The old content is recorded before the move is tried, so that call remains although the target
  // name was taken. The second call, by the user, must not follow.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "");
  EXPECT_EQ(said(call(h, "files.delete", params({{"path", "nothing"}}))["error"]),
            "not_found: there is nothing at that path");
}

TEST_F(FileMethods, TreeOfTheCheckoutAndItsScratchFolder) {
  Write(co + "/b", "bb");
  fs::create_directories(co + "/a");
  api::Harness h(*srv);
  h.Hello();
  auto t = call(h, "files.tree", params({{"path", ""}}));
  EXPECT_EQ(t["result"], Json::parse(R"({"entries":[{"name":"a","kind":"dir","size":0},)"
                                     R"({"name":"b","kind":"file","size":2}],"truncated":false})"));
  // The same path in the other checkout resolves to a different folder, so neither a nor b may
  // appear.
  auto s = call(h, "files.tree", params({{"path", ""}}, "scratch"));
  EXPECT_EQ(s["result"], Json::parse(R"({"entries":[],"truncated":false})"));
  EXPECT_EQ(said(call(h, "files.tree", R"({"projectId":"nope"})"_json)["error"]),
            "not_found: that project is not open");
}

// Listed again and again, as the Files tool does, a folder shows each change made
// on disk in between, to an owner and to a watching device alike.
TEST_F(FileMethods, TreeListedAgainShowsEachChangeOnDisk) {
  Write(co + "/a.txt", "a");
  Write(co + "/sub/s.txt", "s");
  api::Harness h(*srv);
  h.Hello();
  api::Harness viewer(*srv, "watch");
  viewer.Hello();
  ASSERT_EQ(call(h, "files.watch", params({}))["result"], Json::object());
  // Flattens a listing to "name:size " for each entry in the order given, so order and sizes are
  // compared along with names. An error comes back as its whole JSON text, which matches no
  // expected listing and shows up in the failure.
  auto names = [&](api::Harness& c, const std::string& path) {
    auto r = call(c, "files.tree", params({{"path", path}}));
    std::string out;
    for (const auto& e : r["result"]["entries"]) out += e["name"].get<std::string>() + ":" + std::to_string(e["size"].get<int>()) + " ";
    return r.contains("result") ? out : r.dump();
  };
  // The steps build on each other: each changes the disk as the last one left it, and top and sub
  // are the listings expected afterwards. Folders come first with size 0, hence "sub:0 a.txt:1".
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* top;
    const char* sub;
  } steps[] = {
      {"as it was", [] {}, "sub:0 a.txt:1 ", "s.txt:1 "},
      {"a new file", [&] { Write(co + "/b.txt", "bb"); }, "sub:0 a.txt:1 b.txt:2 ", "s.txt:1 "},
      {"a file grown", [&] { Write(co + "/sub/s.txt", "sss"); }, "sub:0 a.txt:1 b.txt:2 ", "s.txt:3 "},
      {"a file removed", [&] { fs::remove(co + "/a.txt"); }, "sub:0 b.txt:2 ", "s.txt:3 "},
      {"the folder replaced", [&] {
         // The path sub now names a new folder holding other files. An answer kept for the old
         // folder would still list s.txt.
         fs::rename(co + "/sub", co + "/old");
         Write(co + "/sub/t.txt", "t");
       }, "old:0 sub:0 b.txt:2 ", "t.txt:1 "},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    // The second round lists with nothing changed in between, so an answer from the listing cache
    // must equal the one before it. The viewer asks with a trailing slash, which must name the
    // same folder.
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(names(h, ""), st.top);
      EXPECT_EQ(names(h, "sub"), st.sub);
      EXPECT_EQ(names(viewer, "sub/"), st.sub);
    }
  }
}

// A connection with the "watch" role may read ordinary files of the checkout, but not git's
// folder, scratch files, downloads or changes.
TEST_F(FileMethods, WatchOnlyConnections) {
  Write(co + "/.git/config", "[core]");
  Write(co + "/ok.txt", "fine");
  auto scratch = projects->Folder(id, "", "scratch");
  ASSERT_TRUE(scratch);
  Write(*scratch + "/s.txt", "s");
  api::Harness h(*srv, "watch");
  h.Hello();
  auto ok = call(h, "files.read", params({{"path", "ok.txt"}}));
  ASSERT_TRUE(ok.contains("result")) << ok;
  EXPECT_EQ(drain(h, ok["result"]["stream"]).bytes, "fine");
  struct {
    std::string method;
    Json p;
    std::string want;
  } cases[] = {
      {"files.read", params({{"path", ".git/config"}}), "forbidden: this device can only watch, and cannot read inside .git"},
      {"files.tree", params({{"path", ".git"}}), "forbidden: this device can only watch, and cannot read inside .git"},
      {"files.read", params({{"path", "s.txt"}}, "scratch"),
       "forbidden: this device can only watch, and cannot read scratch files"},
      {"files.download", params({{"path", "ok.txt"}}), "forbidden: -"},
      {"files.write", params({{"path", "ok.txt"}, {"size", 1}}), "forbidden: -"},
      {"files.delete", params({{"path", "ok.txt"}}), "forbidden: -"},
  };
  for (auto& c : cases) {
    auto err = call(h, c.method, c.p)["error"];
    std::string got = said(err);
    // For methods closed to the role as a whole the test fixes only the code, not the wording, so
    // the message is cut off before comparing. The reason "watch_only" is checked for each case.
    if (c.want == "forbidden: -") got = err.value("code", "");
    EXPECT_EQ(got, c.want == "forbidden: -" ? "forbidden" : c.want) << c.method << " " << c.p;
    EXPECT_EQ(err.value("reason", ""), "watch_only") << c.method;
  }
  EXPECT_TRUE(fs::exists(co + "/ok.txt"));
}

TEST_F(FileMethods, BrowseCompareAndCopy) {
  const std::string home = top + "/home";
  fs::create_directories(home + "/code");
  const char* was = std::getenv("HOME");
  // Copied before HOME is set, because setenv may invalidate the pointer that getenv returned.
  std::string old = was ? was : "";
  ::setenv("HOME", home.c_str(), 1);
  api::Harness h(*srv);
  h.Hello();
  // No parameters at all: the home folder.
  auto b = call(h, "files.browse", nullptr);
  // Put back right after the one call that needs it, as the variable belongs to the whole process
  // and later tests share it. If it was not set before, it is removed again.
  if (was) ::setenv("HOME", old.c_str(), 1);
  else ::unsetenv("HOME");
  EXPECT_EQ(b["result"], Json({{"path", home}, {"parent", top}, {"folders", {"code"}}})) << b;

  Write(co + "/a/x", "1");
  Write(co + "/a/deep/y", "y");
  Write(co + "/b/x", "2");
  // The states are seen from path towards to: deep/y exists only in a and so is "removed", while x
  // is in both with different content and so is "changed".
  auto d = call(h, "files.compareFolders", params({{"path", "a"}, {"to", "b"}}));
  EXPECT_EQ(d["result"], Json::parse(R"({"entries":[{"path":"deep/y","state":"removed"},{"path":"x","state":"changed"}]})"))
      << d;

  // A copy keeps the new files as the user's; a refused one keeps nothing.
  EXPECT_EQ(call(h, "files.copy", params({{"path", "a"}, {"to", "c"}}))["result"], Json::object());
  EXPECT_EQ(Snapshot(co + "/c"), Snapshot(co + "/a"));
  auto all = notes.TakeAll();
  // One call only: nothing existed at the target, so there is no earlier content to keep.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "you");
  EXPECT_EQ(all[0].second, (std::vector<std::string>{"c/deep/y", "c/x"}));
  EXPECT_EQ(said(call(h, "files.copy", params({{"path", "a"}, {"to", "b"}}))["error"]),
            "conflict: something with that name already exists");
  EXPECT_TRUE(notes.TakeAll().empty());
  EXPECT_EQ(Read(co + "/b/x"), "2");
}

// Changes files on disk behind the service's back and follows them to an owner, a watching device
// and the history.
TEST_F(FileMethods, ChangesOnDiskReachClientsAndTheHistory) {
  Write(co + "/sub/s", "s");
  Write(co + "/docs/r.txt", "r");
  auto scratch = projects->Folder(id, "", "scratch");
  ASSERT_TRUE(scratch);
  api::Harness h(*srv);
  h.Hello();
  api::Harness viewer(*srv, "watch");
  viewer.Hello();
  EXPECT_EQ(call(h, "files.watch", params({}))["result"], Json::object());
  EXPECT_EQ(call(h, "files.watch", params({}, "scratch"))["result"], Json::object());
  // Listing a folder and reading a file show their folders.
  ASSERT_TRUE(call(h, "files.tree", params({{"path", "sub/"}})).contains("result"));
  auto r = call(h, "files.read", params({{"path", "docs/r.txt"}}));
  ASSERT_TRUE(r.contains("result")) << r;
  drain(h, r["result"]["stream"]);
  // Waits for the record caused by the read above and clears it. Arriving later, it would mix with
  // the line expected from the change.
  ASSERT_TRUE(api::testing::Eventually([&] { return !notes.Take().empty(); }));  // the opening's record
  (void)events(h);
  (void)events(viewer);

  Write(co + "/top.txt", "t");
  Write(co + "/sub/new", "n");
  Write(co + "/docs/r.txt", "changed");
  Write(*scratch + "/idea.md", "i");
  // Looks for changes now, on the test's own thread, so the events are on their way once it
  // returns.
  svc->watcher().Poll();

  Json working = {{"projectId", id}, {"paths", {"docs/r.txt", "sub/new", "top.txt"}}};
  Json inScratch = {{"projectId", id}, {"checkout", "scratch"}, {"paths", {"idea.md"}}};
  auto got = events(h);
  // The two checkouts may be reported in either order. JSON objects keep their keys sorted, so the
  // scratch event, which starts with "checkout", sorts before the one that starts with "paths".
  std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.second.dump() < y.second.dump(); });
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Json>>{{"files.changed", inScratch}, {"files.changed", working}}));
  // The scratch folder is owners' data, and keeps no history.
  EXPECT_EQ(events(viewer), (std::vector<std::pair<std::string, Json>>{{"files.changed", working}}));
  // A single line for the three files, so they reach the history as one change list.
  EXPECT_EQ(notes.Take(), std::vector<std::string>{"changed " + co + ": docs/r.txt sub/new top.txt"});

  // Closing the project forgets its folders.
  EXPECT_EQ(svc->watcher().Dirs().size(), 2u);
  EXPECT_EQ(call(h, "projects.close", Json({{"id", id}}))["result"], Json::object());
  EXPECT_TRUE(svc->watcher().Dirs().empty());
}

TEST_F(FileMethods, RevealShowsTheFileManagerFromTheMachineOnly) {
  Write(co + "/src/main.c", "int main;");
  Write(co + "/.git/config", "[core]");
  // The name on disk is "e" followed by a combining accent, while the request below uses the
  // single composed letter. The path shown must be the disk's spelling, as the other one may name
  // nothing there.
  Write(co + "/cafe\u0301.txt", "on disk decomposed");
  // The link itself is to be shown, not the folder it points to.
  fs::create_symlink("src", co + "/link");
  api::Harness h(*srv);
  h.Hello();
  struct {
    std::string path;
    std::string want;  // the path shown, or the error
  } cases[] = {
      {"src/main.c", co + "/src/main.c"},
      {"src", co + "/src"},
      {"", co},
      {"link", co + "/link"},
      {"caf\u00e9.txt", co + "/cafe\u0301.txt"},
      {"missing", "not_found: there is nothing at that path"},
      {".git/config", "forbidden: git's own folder cannot be opened here"},
      {"../x", "invalid: that path is not inside the project"},
  };
  for (const auto& c : cases) {
    shown.clear();
    auto r = call(h, "files.reveal", params({{"path", c.path}}));
    if (r.contains("result")) {
      EXPECT_EQ(shown, std::vector<std::string>{c.want}) << c.path;
    } else {
      EXPECT_EQ(said(r["error"]), c.want) << c.path;
      EXPECT_TRUE(shown.empty()) << c.path;
    }
  }
  showFails = "the file manager could not be opened: no such program";
  EXPECT_EQ(said(call(h, "files.reveal", params({{"path", "src"}}))["error"]),
            "unavailable: the file manager could not be opened: no such program");
  showFails.clear();
  // The failed attempt above was noted too, so it must be cleared before checking that a remote
  // caller triggers nothing.
  shown.clear();
  local = false;
  EXPECT_EQ(said(call(h, "files.reveal", params({{"path", "src"}}))["error"]),
            "forbidden: folders can only be opened from the machine itself");
  EXPECT_TRUE(shown.empty());
}

// Sends a name of 256 bytes through each method in every position it can take: as the last part,
// as a folder in the middle, as source and as target. All must give the same message and leave the
// checkout as it was.
TEST_F(FileMethods, ANameOverTheDiskLimitIsRefusedAsInvalid) {
  Write(co + "/a/x", "1");
  Write(co + "/b/x", "2");
  const std::string longest(255, 'n');  // what the disk takes
  const std::string over(256, 'n');
  Write(co + "/a/" + longest, "255");
  api::Harness h(*srv);
  h.Hello();
  const std::string refused = "invalid: a file or folder name can have at most 255 bytes";
  struct {
    std::string method;
    Json params;
  } cases[] = {
      {"files.read", {{"path", over}}},
      {"files.read", {{"path", "a/" + over + "/x"}}},
      {"files.download", {{"path", "a/" + over}}},
      {"files.tree", {{"path", over}}},
      {"files.create", {{"path", "a/" + over}, {"kind", "file"}}},
      {"files.create", {{"path", over}, {"kind", "dir"}}},
      {"files.delete", {{"path", "a/" + over}}},
      {"files.rename", {{"path", "a/x"}, {"to", "a/" + over}}},
      {"files.rename", {{"path", over}, {"to", "c"}}},
      {"files.copy", {{"path", "a"}, {"to", over}}},
      {"files.copy", {{"path", "a/" + over}, {"to", "c"}}},
      {"files.compareFolders", {{"path", "a"}, {"to", over}}},
      {"files.compareFolders", {{"path", over}, {"to", "b"}}},
      {"files.reveal", {{"path", "a/" + over}}},
  };
  const auto before = Snapshot(co);
  for (const auto& c : cases) {
    auto r = call(h, c.method, params(c.params));
    // The parameters are cut to 60 characters since the long name would fill the failure message.
    EXPECT_EQ(said(r["error"]), refused) << c.method << " " << c.params.dump().substr(0, 60);
  }
  // Names the disk would take in a path it would not: the disk's own refusal.
  std::string deep;
  // Each name is 250 bytes and so allowed, but 17 of them with their slashes make 17 * 251 = 4267
  // bytes, more than the 4096 Linux takes for a path.
  for (int i = 0; i < 17; ++i) deep += std::string(250, 'd') + "/";
  for (const char* method : {"files.read", "files.tree", "files.delete"}) {
    auto r = call(h, method, params({{"path", deep + "x"}}));
    EXPECT_EQ(said(r["error"]), "invalid: that name or path is too long for the disk") << method;
  }
  auto made = call(h, "files.create", params({{"path", deep + "x"}, {"kind", "dir"}}));
  EXPECT_EQ(said(made["error"]), "invalid: that name or path is too long for the disk");
  // Compares the whole checkout with its state before the requests, so a create or rename that
  // stopped halfway would be noticed.
  EXPECT_EQ(Snapshot(co), before);
  EXPECT_TRUE(shown.empty());
  // A name of 255 bytes is a name like any other.
  auto r = call(h, "files.read", params({{"path", "a/" + longest}}));
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(drain(h, r["result"]["stream"]).bytes, "255");
}

}  // namespace
}  // namespace qm::files
