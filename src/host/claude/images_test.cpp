// Where uploaded images go and the upload itself over the server.
#include <filesystem>

#include "host/attach/attach.hpp"
#include "host/claude/testutil_test.hpp"
#include "proto/frame.hpp"

namespace qm::claude {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Checks which folder an upload is sent to, and that bytes sent on a stream end up there as a
// file. The fixture opens two projects and adds one idle session to each; s1 has a checkout of its
// own, so the project's folder and the session's can be told apart. The first test calls
// AttachImage directly, the second goes through a served connection with data and end frames. The
// PNG text needs its explicit length of 29 because it holds NUL bytes, at which a plain C string
// would stop.
const std::string PNG("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);

// A coded error becomes "code: message", so one comparison covers both parts; another error gives
// its text alone.
std::string said(const Error& e) {
  const auto* c = api::AsCoded(e);
  return c ? std::string(c->code) + ": " + c->message : e.Text();
}

struct Images : ::testing::Test {
  Fixture f;
  testkit::TempDir work{"qm-images"};
  void SetUp() override {
    fs::create_directories(work / "home");
    fs::create_directories(work / "wt");
    f.projects.Add("p1", work / "home");
    f.projects.Add("p2", work / "other");
    f.open();
    f.m->AddForTest(session("s1", work / "wt", proto::state::Idle));
    f.m->AddForTest(session("s2", work / "other", proto::state::Idle, "p2"));
  }
};

TEST_F(Images, GoToTheSessionsFolderOrTheProjects) {
  auto up = f.m->AttachImage({"p1", "", "shot.png", 100});
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->root, work / "home");
  EXPECT_TRUE(up->path.starts_with(attach::Dir(work / "home") + "/")) << up->path;
  up = f.m->AttachImage({"p1", "s1", "shot.png", 100});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->root, work / "wt");

  // Session s2 exists but belongs to p2, so its row gets past the lookup and fails at the project
  // comparison. The id "../p" fails before the project list is asked.
  struct {
    proto::AttachImageParams p;
    std::string error;
  } cases[] = {
      {{"p1", "s2", "a.png", 10}, "invalid: that session is in another project"},
      {{"p1", "gone", "a.png", 10}, "not_found: that session is gone"},
      {{"../p", "", "a.png", 10}, "invalid: that is not a project"},
      {{"p9", "", "a.png", 10}, "not_found: that project is not open"},
      {{"p1", "", "a.bmp", 10}, "invalid: attach a PNG, JPEG, GIF or WebP image"},
      {{"p1", "", "a.png", 0}, "too_large: an image is at most 10 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(said(f.m->AttachImage(c.p).error()), c.error) << c.p.Name;
  EXPECT_FALSE(fs::exists(work / "home/.quillmere")) << "nothing written before the upload";
}

TEST_F(Images, UploadedOnAStream) {
  Served srv(f);
  api::Harness& h = srv.owner;
  // Runs one whole upload and skips frames until its own stream ends or resets. The pair holds the
  // promised path and the reset's JSON, which stays null when the stream ended well.
  auto upload = [&](const std::string& bytes, int64_t size) {
    Json r = Json::parse(h.Call("sessions.attachImage",
                                Json{{"projectId", "p1"}, {"name", "Screen Shot.png"}, {"size", size}}.dump())
                             .value_or("null"));
    uint32_t stream = r["result"]["stream"];
    h.SendFrame(proto::TypeData, stream, bytes);
    h.SendFrame(proto::TypeEnd, stream, "");
    for (auto fr = h.Next(); fr; fr = h.Next())
      if (fr->stream == stream && (fr->type == proto::TypeEnd || fr->type == proto::TypeReset))
        return std::pair{r["result"]["path"].get<std::string>(),
                         fr->type == proto::TypeReset ? Json::parse(fr->payload, nullptr, false) : Json()};
    return std::pair{std::string(), Json()};
  };
  auto [path, error] = upload(PNG, int64_t(PNG.size()));
  EXPECT_TRUE(error.is_null()) << error.dump();
  EXPECT_TRUE(path.ends_with("/image-Screen-Shot.png")) << path;
  EXPECT_EQ(testkit::ReadFile(path), PNG);

  // One byte more is announced than is sent, so the stream must be reset and no file left at the
  // promised path.
  auto [short_, why] = upload(PNG, int64_t(PNG.size()) + 1);
  EXPECT_FALSE(fs::exists(short_));
  EXPECT_EQ(why.value("message", ""), "the upload size does not match") << why.dump();
}

}  // namespace
}  // namespace qm::claude
