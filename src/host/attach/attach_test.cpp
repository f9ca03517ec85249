/*
 * Runs the attachment functions on real temporary folders and checks both what they return and
 * what is left on disk. The Uploads fixture supplies a working folder, a fixed time to pass as now
 * and a path for the sweep record; its upload helper goes through Path and then Save, as a caller
 * would. Tests of sweeping set file times back with age instead of waiting, and a lambda stands in
 * for git.
 */
#include "host/attach/attach.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "host/api/errors.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::attach {
namespace {

namespace fs = std::filesystem;

// The first bytes of real images of each kind.
const std::string PNG("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
// The lengths are given because the data holds zero bytes: built from a plain literal, this string
// would end after its fourth byte.
const std::string JPEG("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
const std::string GIF("GIF89a\x01\0\x01\0\x80\0\0", 13);
const std::string WEBP("RIFF\x24\0\0\0WEBPVP8 \x18\0\0\0", 20);

// Joins code and message, so that one comparison checks both; an error without a code gives its
// plain text.
std::string said(const Error& e) {
  const auto* c = api::AsCoded(e);
  return c ? std::string(c->code) + ": " + c->message : e.Text();
}

// Sets access and modification time to t in whole seconds, on a link itself if path is one.
void age(const std::string& path, base::SysTime t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{s, 0}, {s, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

struct Uploads : ::testing::Test {
  testkit::TempDir root{"qm-attach"};
  base::SysTime now{std::chrono::seconds(1780000000)};
  // Neither parent folder exists at first, so a sweep that has something to record must make them.
  std::string seen = root / "state/uploads-seen/k.json";

  // An empty at means the fixture's root. Failures are noted without ending the test, and the path
  // is returned even when Save failed.
  std::string upload(const std::string& name, const std::string& bytes, const std::string& at = "") {
    auto p = Path(at.empty() ? root.path : at, name, int64_t(bytes.size()));
    EXPECT_TRUE(p) << name;
    if (!p) return {};
    auto s = Save(at.empty() ? root.path : at, *p, bytes);
    EXPECT_TRUE(s) << said(s.error());
    return *p;
  }
};

TEST_F(Uploads, SavedInAFolderOfTheirOwnAndKeptOutOfGit) {
  std::string p = upload("Screen Shot 1.PNG", PNG);
  std::string dir = Dir(root.path);
  ASSERT_TRUE(p.starts_with(dir + "/"));
  std::string rel = p.substr(dir.size() + 1);
  // 16 hex digits, a slash and the 23 characters of the cleaned name: 40 in all.
  EXPECT_EQ(rel.size(), 16 + 1 + std::string("image-Screen-Shot-1.png").size());
  EXPECT_TRUE(rel.ends_with("/image-Screen-Shot-1.png")) << rel;
  EXPECT_EQ(testkit::ReadFile(p), PNG);
  EXPECT_EQ(testkit::ReadFile(dir + "/.gitignore"), "*\n");
  struct stat sb{};
  ASSERT_EQ(::stat(p.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(p).parent_path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_TRUE(Is(root.path, p));
  // The added letter makes the extension ".pngx", which the upload pattern does not accept.
  EXPECT_FALSE(Is(root.path, p + "x"));

  for (auto [name, bytes] : {std::pair{"a.jpeg", JPEG}, {"b.JPG", JPEG}, {"c.gif", GIF}, {"d.webp", WEBP}})
    EXPECT_TRUE(Is(root.path, upload(name, bytes))) << name;
  // The second Save passes the name and content checks and fails only when the file is to be
  // created as new.
  EXPECT_EQ(said(Save(root.path, p, PNG).error()).find("exists") != std::string::npos, true) << "never overwritten";
}

TEST_F(Uploads, RefusedBeforeAnythingIsWritten) {
  struct {
    std::string name;
    int64_t size;
    std::string error;
  } cases[] = {
      {"notes.txt", 10, "invalid: attach a PNG, JPEG, GIF or WebP image"},
      {"noext", 10, "invalid: attach a PNG, JPEG, GIF or WebP image"},
      {"a.png", 0, "too_large: an image is at most 10 MB"},
      {"a.png", MaxImage + 1, "too_large: an image is at most 10 MB"},
  };
  // Only Path is called here, so these errors come before there are any bytes to look at.
  for (const auto& c : cases) EXPECT_EQ(said(Path(root.path, c.name, c.size).error()), c.error) << c.name;
  EXPECT_TRUE(Path(root.path, "a.png", MaxImage));
  // Holds even after the successful Path above, as a path alone creates no folder.
  EXPECT_FALSE(fs::exists(root / ".quillmere"));

  auto p = Path(root.path, "lies.png", int64_t(JPEG.size()));
  EXPECT_EQ(said(Save(root.path, *p, JPEG).error()), "invalid: that file is not the image its name says");
  // Three ways to miss: outside the attachments folder, a path that Clean would shorten, and an id
  // in upper-case digits.
  for (std::string bad : {root / "x.png", Dir(root.path) + "/0123456789abcdef/../image-x.png",
                          Dir(root.path) + "/0123456789ABCDEF/image-x.png"})
    EXPECT_EQ(said(Save(root.path, bad, PNG).error()), "invalid: that is not where an upload goes") << bad;
}

TEST_F(Uploads, ALinkOrAForeignIgnoreFileIsRefused) {
  testkit::TempDir elsewhere{"qm-attach-else"};
  fs::create_directory_symlink(elsewhere.path, root / ".quillmere");
  auto p = Path(root.path, "a.png", int64_t(PNG.size()));
  EXPECT_EQ(said(Save(root.path, *p, PNG).error()),
            "forbidden: .quillmere in this folder is a link or a file, not a folder Quillmere can keep uploads in");
  // The link was refused, not followed, so nothing appeared in its target.
  EXPECT_TRUE(fs::is_empty(elsewhere.path));

  // Removes the link, not the folder it points to. The same p serves again, since the failed Save
  // never got as far as creating it.
  fs::remove(root / ".quillmere");
  fs::create_directories(Dir(root.path));
  testkit::WriteFile(Dir(root.path) + "/.gitignore", "!keep\n");
  EXPECT_EQ(said(Save(root.path, *p, PNG).error()),
            "forbidden: .quillmere/attachments/.gitignore is not Quillmere's, so it may not keep uploads out of git");
  EXPECT_EQ(testkit::ReadFile(Dir(root.path) + "/.gitignore"), "!keep\n");
}

TEST_F(Uploads, SweptAfterTwoSweepsTwelveHoursApart) {
  std::string old = upload("old.png", PNG), kept = upload("kept.png", PNG), tracked = upload("tracked.gif", GIF),
              fresh = upload("fresh.png", PNG);
  // The file and its folder both have to be set back, because the newer of the two times decides.
  // fresh is left out.
  for (const auto& p : {old, kept, tracked}) {
    age(p, now - std::chrono::hours(24 * 31));
    age(fs::path(p).parent_path(), now - std::chrono::hours(24 * 31));
  }
  std::string trackedFolder = fs::path(tracked).parent_path().filename();
  for (char& ch : trackedFolder) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  std::vector<std::string> asked;
  TrackedFunc git = [&](const Ctx&, const std::string& folder, const std::string& path) -> Result<std::vector<std::string>> {
    asked.push_back(folder + " " + path);
    return std::vector<std::string>{".quillmere/attachments/" + trackedFolder + "/image-tracked.gif"};
  };
  ASSERT_TRUE(Sweep(Ctx::Background(), root.path, now, git, seen));
  EXPECT_TRUE(fs::exists(old)) << "the first sweep only records it";
  // One call, with the working folder and the path relative to it.
  EXPECT_EQ(asked, std::vector<std::string>{root.path + " .quillmere/attachments"});

  // Touched in between: forgotten by the record.
  testkit::WriteFile(fs::path(kept).parent_path() / "note", "x");
  // Exactly 12 hours later, the smallest gap that lets a second sighting remove a folder. The note
  // written above gave kept's folder a new time, so it is no longer due.
  ASSERT_TRUE(Sweep(Ctx::Background(), root.path, now + std::chrono::hours(12), git, seen));
  EXPECT_FALSE(fs::exists(fs::path(old).parent_path()));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(tracked)) << "git tracks it";
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(seen)) << "nothing left to remember";

  // The sweep returns before git is asked, as there is no attachments folder to open.
  EXPECT_TRUE(Sweep(Ctx::Background(), root / "nowhere", now, git, seen)) << "nothing to sweep";
}

TEST_F(Uploads, AnEmptyFolderOfTheDataFolderGoesAtTheStartUpSweep) {
  std::string p = root / "data/attachments/p-1";
  fs::create_directories(p);
  age(p, now - std::chrono::hours(24 * 40));
  // No upload folder is inside, so nothing is due and the folder goes because it is empty.
  ASSERT_TRUE(SweepFolder(p, now, seen));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(SweepFolder(root / "missing", now, seen));
}

TEST_F(Uploads, CarriedIntoANewWorktree) {
  testkit::TempDir wt{"qm-attach-wt"};
  std::string a = upload("a.png", PNG), b = upload("b.gif", GIF);
  std::string prompt = "look at " + a + " and " + a + ", not " + root / "a.png";
  // The empty source is skipped, and so is the destination named as its own source; only root.path
  // has uploads to carry.
  auto c = Carry({"", wt.path, root.path}, wt.path, prompt, {b});
  ASSERT_TRUE(c) << c.error().Text();
  // A copy keeps its id folder and file name, so only the part before them changes.
  std::string a2 = Dir(wt.path) + a.substr(Dir(root.path).size()), b2 = Dir(wt.path) + b.substr(Dir(root.path).size());
  // Both mentions of the upload are replaced, while the image that lies directly in the root is
  // not an upload and keeps its path.
  EXPECT_EQ(c->prompt, "look at " + a2 + " and " + a2 + ", not " + root / "a.png");
  EXPECT_EQ(c->images, std::vector<std::string>{b2});
  EXPECT_EQ(testkit::ReadFile(a2), PNG);

  // Carried again: the same bytes there already count.
  auto again = Carry({root.path}, wt.path, prompt, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->prompt, c->prompt);
  // A name that is not an upload stays as it was.
  std::string fake = Dir(root.path) + "/0123456789abcdef/image-none.png";
  // The form is right but there is no file behind it, so the text comes back unchanged and without
  // an error.
  EXPECT_EQ(Carry({root.path}, wt.path, fake, {})->prompt, fake);
}

TEST(Sniff, RecognisesImageHeaders) {
  EXPECT_EQ(Sniff(PNG), "image/png");
  EXPECT_EQ(Sniff(JPEG), "image/jpeg");
  EXPECT_EQ(Sniff(GIF), "image/gif");
  EXPECT_EQ(Sniff(WEBP), "image/webp");
  EXPECT_EQ(Sniff("RIFF\x24\0\0\0WAVEfmt "), "application/octet-stream");
  // Only the four image types have names here; other content, HTML included, gets the general one.
  EXPECT_EQ(Sniff("<html>"), "application/octet-stream");
}

}  // namespace
}  // namespace qm::attach
