/*
 * Runs staging end to end against a scripted local HTTP server and real archives, then checks what
 * is left on disk. Tree lays out files and packs them with tar; Site serves such an archive from a
 * main and a mirror path, signs its checksums and builds the matching Release. The tests hand
 * these to Stage, download, unpackRelease and sweepWork and compare contents, modes, folder
 * listings and error texts. Temporary folders keep the tests apart.
 */
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/base/gofmt.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"
#include "lib/selfupdate/signer_test.hpp"
#include "lib/selfupdate/stage.hpp"
#include "lib/testkit/httpscript.hpp"

namespace qm::selfupdate {
namespace {

namespace fs = std::filesystem;
using testkit::Answer;
using testkit::ScriptedServer;

// Gives 0 for a path that cannot be read, so comparing with a real mode such as 0755 also fails
// when the file is missing.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The tool prints 64 hex digits, then the name; only the digits are kept. Using the system's tool
// keeps the expected digest independent of the code under test.
std::string sha256(const std::string& path) { return run("sha256sum", {path}).substr(0, 64); }

// Files laid out in a folder, made into an archive by the real tools.
struct Tree {
  // Must be declared before root, whose initializer uses it.
  TempDir t{"qm-tree"};
  std::string root = t / "root";
  Tree() { fs::create_directories(root); }
  // Parent folders are made as needed. The explicit chmod after writing sets the exact mode
  // whatever the umask is.
  Tree& add(const std::string& name, std::string_view bytes, unsigned mode = 0644) {
    fs::create_directories(fs::path(root / fs::path(name)).parent_path());
    testkit::WriteFile(root + "/" + name, bytes);
    ::chmod((root + "/" + name).c_str(), mode);
    return *this;
  }
  // The target need not exist: the link is made without looking at it.
  Tree& link(const std::string& name, const std::string& target) {
    fs::create_directories(fs::path(root / fs::path(name)).parent_path());
    fs::create_symlink(target, root + "/" + name);
    return *this;
  }
  // Members in the order given ("./" kept when given).
  std::string tgz(std::vector<std::string> members, const std::string& name = "a.tar.gz") {
    // With --no-recursion a folder adds just its own entry, so the archive holds exactly the
    // members listed, in that order. The archive is written beside root, not in it.
    std::vector<std::string> args{"-czf", t / name, "-C", root, "--no-recursion"};
    args.insert(args.end(), members.begin(), members.end());
    run("tar", args);
    return t / name;
  }
};

// Inside this namespace the plain name means this helper, so the library's type has to be written
// selfupdate::Site.
struct Site {
  // Declared before the server, whose handler reads it: members are destroyed in reverse order, so
  // the map outlives the server.
  std::map<std::string, std::string> answers;
  ScriptedServer srv{[this](const testkit::SeenRequest& r) {
    // Looked up on each request, so a test can change an answer after the release is built. An
    // unknown target gets a 404.
    auto it = answers.find(r.target);
    return it != answers.end() ? it->second : Answer("404 Not Found", "");
  }};
  Signer signer;
  selfupdate::Site site() { return selfupdate::Site{srv.URL(), "", "", {signer.key()}, StallTime}; }
  // A release from a signed manifest whose archive (at prefix) the site serves;
  // the mirror serves it at "/mirror".
  Release release(const std::string& archivePath, std::string_view version = "v1.0.39") {
    // The version and platform have to appear in this form, as in
    // quillmere_v1.0.39_linux_amd64.tar.gz, for the archive to be picked.
    std::string name = "quillmere_" + std::string(version) + "_linux_amd64.tar.gz";
    std::string bytes = testkit::ReadFile(archivePath);
    std::string digest = sha256(archivePath);
    // The line format of sha256sum: digest, two spaces, name.
    std::string sums = digest + "  " + name + "\n";
    for (std::string at : {"/site/", "/mirror/"}) {
      answers[at + name] = Answer("200 OK", bytes, "application/gzip");
      answers[at + "checksums.txt"] = Answer("200 OK", sums, "text/plain");
    }
    // Just the main path gets a signature; the mirror's checksums.txt has none.
    answers["/site/checksums.txt.sig"] = Answer("200 OK", signer.sign(sums));
    Release r{.Version = std::string(version), .Notes = "notes", .URL = "https://x/notes"};
    // The digests from the manifest. Changing an entry here, while the served checksums.txt stays
    // right, makes the two disagree.
    r.sums = std::map<std::string, std::string>{{name, digest}};
    r.sumsSig = srv.URL() + "/site/checksums.txt.sig";
    // Copied before r.mirror is set, so the mirror has no mirror of its own. With its signature
    // address cleared but sums kept, fetchSum skips the signature for it and compares the digest
    // with sums.
    auto mirror = std::make_shared<Release>(r);
    mirror->sumsSig.clear();
    for (auto* rel : {&r, mirror.get()}) {
      std::string at = rel == &r ? "/site/" : "/mirror/";
      // Tests rely on this order: the archive is Assets[0] and checksums.txt is last.
      rel->Assets = {{name, srv.URL() + at + name, int64_t(bytes.size())}, {"checksums.txt", srv.URL() + at + "checksums.txt", 0}};
    }
    r.mirror = mirror;
    return r;
  }
};

// Three stagings into one folder: a good one, a failing one that must leave the first alone, and a
// good one that must replace it whole.
TEST(Stage, StagesAndReplaces) {
  Site s;
  TempDir d;
  std::string dir = d / "update";
  Tree one;
  // Packed as 0700 on purpose: the staged program must come out as 0755, whatever the archive
  // recorded.
  one.add("dist/quillmere", "#!/bin/sh\necho 38\n", 0700).add("dist/quillmere-app", "app", 0700).add("dist/README", "r");
  auto p = Stage(Ctx::Background(), s.release(one.tgz({"dist", "dist/quillmere", "dist/quillmere-app", "dist/README"})), dir, s.site());
  ASSERT_TRUE(p) << p.error().Text();
  // The "dist" folder is gone: the program lands directly in staging.
  EXPECT_EQ(p->binary, dir + "/staging/quillmere");
  EXPECT_EQ(p->companion, dir + "/staging/quillmere-app");
  EXPECT_EQ(modeOf(p->binary), 0755u);
  EXPECT_EQ(testkit::ReadFile(p->binary), "#!/bin/sh\necho 38\n");
  EXPECT_EQ(modeOf(dir + "/pending.json"), 0600u);
  std::string text = testkit::ReadFile(dir + "/pending.json");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"v1.0.39\",\n  \"binary\": ")) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(base::ParseRFC3339(p->staged));
  EXPECT_TRUE(p->staged.ends_with("Z"));
  auto loaded = Load(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->version, "v1.0.39");
  // An exact listing, so a work folder or downloaded archive left behind would fail it.
  EXPECT_EQ(testkit::Names(dir), (std::vector<std::string>{"pending.json", "staging"}));

  // A failed staging (a digest that no longer matches) keeps the one before.
  Tree two;
  two.add("quillmere", "40", 0755);
  Release bad = s.release(two.tgz({"quillmere"}), "v1.0.40");
  std::string name = "quillmere_v1.0.40_linux_amd64.tar.gz";
  (*bad.sums)[name] = std::string(64, '0');
  // The mirror holds its own copy of the right digest and would let the staging succeed.
  bad.mirror.reset();
  auto failed = Stage(Ctx::Background(), bad, dir, s.site());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(suspicious(failed.error())) << failed.error().Text();
  EXPECT_EQ(Load(dir)->version, "v1.0.39");
  EXPECT_EQ(testkit::Names(dir), (std::vector<std::string>{"pending.json", "staging"}));

  // Staging again replaces the staged release.
  auto again = Stage(Ctx::Background(), s.release(two.tgz({"quillmere"}, "b.tar.gz"), "v1.0.40"), dir, s.site());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Load(dir)->version, "v1.0.40");
  // This release has no companion, so the one staged with v1.0.39 must not survive beside the new
  // program.
  EXPECT_TRUE(Load(dir)->companion.empty());
  EXPECT_FALSE(fs::exists(dir + "/staging/quillmere-app"));

  // pending.json still reads here; the missing program alone makes Load give nothing.
  fs::remove(dir + "/staging/quillmere");
  EXPECT_FALSE(Load(dir));
  Discard(dir);
  EXPECT_TRUE(testkit::Names(dir).empty());
}

// Falls back when the site's archive is bad, but not when the release has nothing to offer this
// system.
TEST(Stage, FallsBackToTheMirror) {
  Site s;
  TempDir d;
  Tree t;
  t.add("quillmere", "q", 0755);
  Release r = s.release(t.tgz({"quillmere"}));
  std::string name = "quillmere_v1.0.39_linux_amd64.tar.gz";
  std::string bytes = testkit::ReadFile(t.t / "a.tar.gz");
  // The published size and digest stay those of the original bytes, so the site's copy fails while
  // the mirror's still matches.
  s.answers["/site/" + name] = Answer("200 OK", bytes + "x", "application/gzip");  // one byte too many
  auto p = Stage(Ctx::Background(), r, d / "u", s.site());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(testkit::ReadFile(p->binary), "q");
  std::vector<std::string> targets;
  for (const auto& seen : s.srv.Seen()) targets.push_back(seen.target);
  // The last request shows that the archive came from the mirror.
  EXPECT_EQ(targets.back(), "/mirror/" + name);

  // Nothing for this platform: no fall-back.
  Release other = r;
  // The mirror in this copy could still serve a fitting archive; the unchanged request count below
  // shows that nobody was asked.
  other.Assets[0].Name = "quillmere_v1.0.39_darwin_amd64.tar.gz";
  size_t asked = s.srv.Seen().size();
  EXPECT_EQ(Stage(Ctx::Background(), other, d / "u", s.site()).error().Text(), "this release has no build for this platform");
  EXPECT_EQ(s.srv.Seen().size(), asked);
  Release noSums = r;
  // Drops checksums.txt, the last asset. Without a mirror the error comes back instead of a second
  // try.
  noSums.Assets.pop_back();
  noSums.mirror.reset();
  EXPECT_EQ(Stage(Ctx::Background(), noSums, d / "u", s.site()).error().Text(),
            "release has no checksums.txt to check the download against");
}

// Calls download alone, with no signature or manifest involved.
TEST(Stage, DownloadChecks) {
  std::string body = "archive bytes";
  ScriptedServer srv([&](const testkit::SeenRequest&) { return Answer("200 OK", body, "application/gzip"); });
  TempDir d;
  testkit::WriteFile(d / "body", body);
  std::string digest = sha256(d / "body");
  // Well formed and of the right length, so it fails on comparison and not on its format.
  std::string upperWrong = std::string(64, 'a');
  // The body has 13 bytes. Size 13 passes, size 0 means that none was published and leaves the
  // digest to decide, and size 12 fails because a 13th byte arrives. The last case has the right
  // size and a wrong digest, of which the message shows 12 digits each.
  struct Case {
    int64_t size;
    std::string digest, want;
  } cases[] = {
      {int64_t(body.size()), digest, ""},
      {0, digest, ""},
      {int64_t(body.size()) - 1, digest, base::Sprintf("download is larger than the %d bytes published for it", int64_t(body.size()) - 1)},
      {int64_t(body.size()), upperWrong,
       "download does not match its published checksum (got " + digest.substr(0, 12) + ", want aaaaaaaaaaaa)"},
  };
  for (const auto& c : cases) {
    std::string path = d / "got";
    Error e = download(Ctx::Background(), srv.URL() + "/a", path, c.digest, c.size);
    EXPECT_EQ(e.Text(), c.want);
    // A failed download must not leave a partial or wrong file at the path.
    EXPECT_EQ(fs::exists(path), c.want.empty()) << c.want;
    // Both failures have to be of the mismatch kind, not plain errors.
    EXPECT_TRUE(!e || base::As<MismatchError>(e));
    fs::remove(path);
  }
}

TEST(Unpack, WhatIsTaken) {
  {  // A bundle wins over a loose program; only the first bundle; ".." and links are passed over.
    Tree t;
    t.add("quillmere", "loose", 0755)
        .add("A.app/Contents/MacOS/quillmere", "bundled", 0755)
        .add("A.app/Contents/Info.plist", "plist", 0600)
        .add("B.app/Contents/MacOS/quillmere", "second", 0755)
        .link("A.app/Contents/MacOS/link", "/etc/passwd");
    // The loose program comes first in the archive, so the bundle must win even when it is met
    // later.
    std::string a = t.tgz({"quillmere", "A.app/Contents", "A.app/Contents/MacOS", "A.app/Contents/MacOS/quillmere",
                           "A.app/Contents/Info.plist", "A.app/Contents/MacOS/link", "B.app/Contents/MacOS/quillmere"});
    TempDir w;
    auto u = unpackRelease(a, w.path);
    ASSERT_TRUE(u) << u.error().Text();
    // The "A.app/" part is dropped; paths start at Contents.
    EXPECT_EQ(u->program, "Contents/MacOS/quillmere");
    EXPECT_EQ(u->bundle, "Contents");
    EXPECT_EQ(testkit::ReadFile(w / "Contents/MacOS/quillmere"), "bundled");
    // Files of a bundle keep their recorded mode, unlike a loose program, which is set to 0755.
    EXPECT_EQ(modeOf(w / "Contents/Info.plist"), 0600u);
    // symlink_status looks at the link itself; a plain exists would follow it and judge its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(w / "Contents/MacOS/link")));
    // The loose program must not stay beside the bundle.
    EXPECT_EQ(testkit::Names(w.path), std::vector<std::string>{"Contents"});
  }
  {  // "./" names are no bundle; the program is found in any folder.
    Tree t;
    t.add("X.app/Contents/MacOS/quillmere", "dotted", 0700);
    TempDir w;
    auto u = unpackRelease(t.tgz({"./X.app/Contents/MacOS/quillmere"}), w.path);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->program, "quillmere");
    EXPECT_TRUE(u->bundle.empty());
    EXPECT_EQ(modeOf(w / "quillmere"), 0755u);
  }
  {  // A hand-made tar whose bundle member climbs out with "..".
    TempDir w;
    std::string a = w / "evil.tar.gz";
    // tar strips ".." from names while packing, so Python writes the entry as given.
    run("python3", {"-c",
                    "import tarfile,io,sys\n"
                    "t=tarfile.open(sys.argv[1],'w:gz')\n"
                    "for n,b in [('A.app/Contents/../../escaped','x'),('A.app/Contents/MacOS/quillmere','ok')]:\n"
                    "  i=tarfile.TarInfo(n); i.size=len(b); i.mode=0o755; t.addfile(i,io.BytesIO(b.encode()))\n"
                    "t.close()\n",
                    a});
    auto u = unpackRelease(a, w / "work");
    ASSERT_TRUE(u) << u.error().Text();
    // Without "A.app/" the name is Contents/../../escaped. From work, the first ".." leads back to
    // work and the second to its parent, which is where the file would land.
    EXPECT_FALSE(fs::exists(w / "escaped"));
    EXPECT_FALSE(fs::exists(w / "work/../escaped"));
  }
  {  // Neither a bundle nor the program.
    Tree t;
    t.add("README", "r");
    TempDir w;
    auto u = unpackRelease(t.tgz({"README"}), w.path);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(), "archive does not contain quillmere");
    Tree b;
    // A bundle without the program inside does not count as one.
    b.add("A.app/Contents/Info.plist", "p");
    auto ub = unpackRelease(b.tgz({"A.app/Contents/Info.plist"}), w / "b");
    ASSERT_FALSE(ub);
    EXPECT_EQ(ub.error().Text(), "archive does not contain quillmere");
  }
}

// Zip members may record no permissions at all; unpacking must then choose usable ones.
TEST(Unpack, ZipModes) {
  TempDir w;
  std::string a = w / "r.zip";
  // Members whose recorded permission bits are all zero (reset after writestr,
  // which fills in 600 on its own).
  run("python3", {"-c",
                  "import zipfile,sys\n"
                  "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                  "for n in ['A.app/Contents/MacOS/quillmere','A.app/Contents/Info.plist']:\n"
                  "  i=zipfile.ZipInfo(n); i.create_system=3; z.writestr(i,'x'); i.external_attr=0\n"
                  "z.close()\n"
                  "z=zipfile.ZipFile(sys.argv[2],'w')\n"
                  "i=zipfile.ZipInfo('bin/quillmere'); i.create_system=3; z.writestr(i,'y'); i.external_attr=0\n"
                  "z.close()\n",
                  a, w / "plain.zip"});
  // The bundle's folder need not exist beforehand, while the loose program below needs its work
  // folder made first.
  auto u = unpackRelease(a, w / "bundle");
  ASSERT_TRUE(u) << u.error().Text();
  // A zero mode becomes 0644 for an ordinary bundle file rather than one that nobody can read.
  EXPECT_EQ(modeOf(w / "bundle/Contents/Info.plist"), 0644u);
  auto p = unpackRelease(w / "plain.zip", w / "plain");
  ASSERT_FALSE(p);  // the work folder is the caller's to make
  fs::create_directories(w / "plain");
  p = unpackRelease(w / "plain.zip", w / "plain");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(modeOf(w / "plain/quillmere"), 0755u);
}

// The limit is 61 minutes, so ages of 60 and 62 lie on either side of it.
TEST(Sweep, OnlyOldWorkFolders) {
  TempDir d;
  auto now = std::chrono::system_clock::now();
  // The time is set last, because creating "inside" updates the folder's own modification time.
  auto aged = [&](const std::string& name, std::chrono::minutes age, bool folder = true) {
    std::string p = d / name;
    if (folder) fs::create_directories(p + "/inside");
    else testkit::WriteFile(p, "f");
    auto t = std::chrono::system_clock::to_time_t(now - age);
    struct utimbuf times{t, t};
    ::utime(p.c_str(), &times);
  };
  aged("staging.new-60", std::chrono::minutes(60));
  aged("staging.new-62", std::chrono::minutes(62));
  aged("staging.old-62", std::chrono::minutes(62));
  // No dash after "new", yet it is swept like the others.
  aged("staging.newer", std::chrono::minutes(62));
  // A plain file stays, however old: just folders are swept.
  aged("staging.new-file", std::chrono::minutes(62), false);
  // The staged release itself must stay at any age.
  aged("staging", std::chrono::minutes(600));
  // Given the same instant the ages were counted from, so a slow run cannot push the 60-minute
  // folder over the limit.
  sweepWork(d.path, now);
  EXPECT_EQ(testkit::Names(d.path), (std::vector<std::string>{"staging", "staging.new-60", "staging.new-file"}));
}

}  // namespace
}  // namespace qm::selfupdate
