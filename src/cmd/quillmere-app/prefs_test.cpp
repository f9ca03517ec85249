/*
 * Tests the kept files and the still-running notice against real files in a temporary folder.
 * Folder creates and removes that folder, Notes records notices instead of showing them, and a
 * FuncLogger collects log lines, so each test can check the disk, the notices and the log
 * together.
 */
#include "cmd/quillmere-app/prefs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cmd/quillmere-app/closed.hpp"
#include "cmd/quillmere-app/geometry.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void put(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

struct Folder {
  std::string dir = [] {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char t[] = "/tmp/qm-kept-XXXXXX";
    return std::string(mkdtemp(t));
  }();
  ~Folder() { fs::remove_all(dir); }
  // Finds the files set aside by a load that could not read them, known by ".damaged-" in their
  // names.
  std::vector<std::string> damaged() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(e.path().filename());
    return out;
  }
};

TEST(KeptFile, DefaultsForWhatIsMissingOrDamaged) {
  Folder f;
  auto prefs = newPrefsFile(f.dir);
  EXPECT_EQ(prefs.path, f.dir + "/app-notifications.json");
  // The four values are notify, finished, helpers and names, in the order the saved text below
  // shows.
  EXPECT_EQ(prefs.load(), (attention::Prefs{true, false, true, false})) << "no file";

  put(prefs.path, R"({"names": true})");
  // Only the fourth value differs from the defaults, as the file names no other key.
  EXPECT_EQ(prefs.load(), (attention::Prefs{true, false, true, true})) << "missing keys keep the defaults";

  put(prefs.path, "{not json");
  EXPECT_EQ(prefs.load(), (attention::Prefs{true, false, true, false}));
  EXPECT_EQ(f.damaged().size(), 1u) << "a damaged file is moved aside";
  // With the damaged file moved away, the save below starts from a free path.
  EXPECT_FALSE(fs::exists(prefs.path));

  ASSERT_TRUE(prefs.save({false, true, false, true}));
  EXPECT_EQ(slurp(prefs.path), "{\n  \"notify\": false,\n  \"finished\": true,\n  \"helpers\": false,\n  \"names\": true\n}");

  keptFile<geometry> place{keptPath(f.dir, WindowFile), geometry{}};
  put(place.path, R"({"X": 10, "Y": 20, "Width": 800, "Height": 600, "Maximised": true})");
  EXPECT_EQ(place.load(), (geometry{10, 20, 800, 600, true}));

  keptFile<attention::Prefs> nowhere = newPrefsFile("");
  EXPECT_TRUE(nowhere.path.empty());
  EXPECT_EQ(nowhere.load(), attention::Prefs{});
  EXPECT_TRUE(nowhere.save({false, false, false, false})) << "nothing is written without a data folder";
}

// Stands in for the notification service; Withdraw has nothing to record.
struct Notes : attention::Notifier {
  std::vector<attention::Notice> shown;
  void Notify(const attention::Notice& n) override { shown.push_back(n); }
  void Withdraw() override {}
};

TEST(StillRunning, ToldOnTheFirstCloseOnly) {
  Folder f;
  Notes notes;
  bool up = true;
  std::vector<std::string> lines;
  base::FuncLogger log([&](std::string_view l) { lines.emplace_back(l); });
  auto sr = newStillRunning(f.dir, "the tray", notes, [&] { return up; }, log);

  sr->closed(true);
  EXPECT_TRUE(notes.shown.empty()) << "quitting tells nothing";
  // The lambda given to newStillRunning captures up by reference, so changing it here switches the
  // service off for the same object.
  up = false;
  sr->closed(false);
  EXPECT_TRUE(notes.shown.empty()) << "no notification service";
  // Were the notice remembered here, the close after the service comes up would show nothing.
  EXPECT_FALSE(fs::exists(f.dir + "/app-told-still-running.json")) << "and nothing is remembered";
  up = true;
  sr->closed(false);
  ASSERT_EQ(notes.shown.size(), 1u);
  EXPECT_EQ(notes.shown[0],
            (attention::Notice{"", "Quillmere is still running",
                               "It stays in the tray to tell you when a session needs you. Quit it from there."}));
  EXPECT_EQ(slurp(f.dir + "/app-told-still-running.json"), "true");
  sr->closed(false);
  // A second object on the same folder plays the next run: it can know of the earlier notice only
  // through the file.
  auto again = newStillRunning(f.dir, "the tray", notes, [] { return true; }, log);
  again->closed(false);
  EXPECT_EQ(notes.shown.size(), 1u) << "the second close and the next run show nothing";

  auto nowhere = newStillRunning("", "the tray", notes, [] { return true; }, log);
  nowhere->closed(false);
  nowhere->closed(false);
  // One notice from the first part plus one for each of the two closes here makes three.
  EXPECT_EQ(notes.shown.size(), 3u) << "without a data folder every close tells";
  EXPECT_TRUE(lines.empty());
}

TEST(StillRunning, AFailedSaveIsLogged) {
  Folder f;
  Notes notes;
  std::vector<std::string> lines;
  base::FuncLogger log([&](std::string_view l) { lines.emplace_back(l); });
  // The folder exists while the object is made and is removed before the close, so the notice is
  // shown but saving that fact fails.
  fs::create_directory(f.dir + "/gone");
  auto sr = newStillRunning(f.dir + "/gone", "the tray", notes, [] { return true; }, log);
  fs::remove(f.dir + "/gone");
  sr->closed(false);
  EXPECT_EQ(notes.shown.size(), 1u);
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(lines[0].rfind("still running: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace qm::app
