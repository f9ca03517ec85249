/*
 * Runs the book against a real state file in a temporary folder, through a store that counts the
 * saves asked of it. The fixture opens a book before each test; opening again replaces it with one
 * read from the same path, which shows what reached the disk. The counter belongs to the fixture
 * and runs on across such reopenings. Write failures come from a directory standing where the file
 * belongs, and from a user who may not write in the folder.
 */
#include "host/runs/book.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "host/api/errors.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::runs {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Puts the code before the message so that one comparison covers both; an error that lost its code
// shows as "uncoded".
std::string said(const Error& e) {
  auto* c = api::AsCoded(e);
  return c ? c->code + ": " + c->message : "uncoded: " + e.Text();
}

// The real file, with its writes counted.
class Counted final : public Store {
 public:
  Counted(std::string path, std::atomic<int>& saves) : file_(std::move(path)), saves_(saves) {}
  Result<Loaded> Load() override { return file_.Load(); }
  Status Save(const Map& all) override {
    // Counted before the write, so a failed attempt counts as well.
    ++saves_;
    return file_.Save(all);
  }

 private:
  File file_;
  // Refers to the fixture's counter, which must outlive the book that owns this store.
  std::atomic<int>& saves_;
};

proto::RunConfig config(std::string name, std::string command) {
  proto::RunConfig c;
  c.Name = std::move(name);
  c.Command = std::move(command);
  return c;
}

class Runs : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // A failed ASSERT_TRUE returns from open alone, leaving book as it was: null on the first
  // opening, the former book later.
  void open() {
    auto b = Book::Open(std::make_unique<Counted>(path, saves));
    ASSERT_TRUE(b) << b.error().Text();
    book = std::move(*b);
  }
  // The order of these members matters: path is built from dir, and book, declared last, is
  // destroyed before the counter and the folder it uses.
  TempDir dir{"qm-runs-book"};
  std::string path = dir / "runs.json";
  std::atomic<int> saves{0};
  std::unique_ptr<Book> book;
};

TEST_F(Runs, SaveTrimsKeepsOrderAndWritesTheFile) {
  EXPECT_TRUE(book->List("p").empty());
  auto c = config("  build  ", "\tgo build ./...  ");
  c.Folder = " /src/app/ ";
  c.EnvFile = "/ .env ";
  // B stands before A and one value has outer spaces, so sorting or trimming the variables would
  // show.
  c.Env = {{"B", "2"}, {"A", " 1 "}};
  auto a = book->Save("p", c);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Name, "build");
  EXPECT_EQ(a->Command, "go build ./...");
  EXPECT_EQ(a->Folder, "src/app");
  EXPECT_EQ(a->EnvFile, ".env");
  EXPECT_EQ(a->Env, c.Env) << "variables are kept as they came";
  // id::New(8) is expected to give 16 lower-case hex digits.
  EXPECT_EQ(a->ID.size(), 16u);
  EXPECT_EQ(a->ID.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The same name twice is allowed; ids are what is unique.
  auto b = book->Save("p", config("build", "make"));
  ASSERT_TRUE(b);
  EXPECT_NE(a->ID, b->ID);
  // The copy carries the stored id, which makes the next Save a replacement and not an append.
  auto edited = *a;
  edited.Command = "go build -race ./...";
  ASSERT_TRUE(book->Save("p", edited));
  auto list = book->List("p");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], edited) << "an edit keeps its place";
  EXPECT_EQ(list[1], *b);
  EXPECT_EQ(*book->Get("p", b->ID), *b);

  // Another project's id is never taken over.
  auto stolen = config("x", "y");
  stolen.ID = a->ID;
  EXPECT_EQ(said(book->Save("q", stolen).error()), "not_found: that run configuration is gone");
  EXPECT_EQ(said(book->Get("q", a->ID).error()), "not_found: that run configuration is gone");
  EXPECT_TRUE(book->List("q").empty());

  // What is on disk is what a new book reads.
  open();
  EXPECT_EQ(book->List("p"), list);
  // Pins the indented layout of the file as well as its content.
  EXPECT_NE(testkit::ReadFile(path).find("\n  \"p\": [\n"), std::string::npos) << testkit::ReadFile(path);
}

TEST_F(Runs, FiftyAProject) {
  for (size_t i = 0; i < MaxPerProject; ++i) ASSERT_TRUE(book->Save("p", config("r" + std::to_string(i), "true")));
  auto extra = book->Save("p", config("one more", "true"));
  ASSERT_FALSE(extra);
  EXPECT_EQ(said(extra.error()), "too_large: a project keeps at most 50 run configurations");
  // auto copies the record out of the temporary list; a reference to it would dangle.
  auto first = book->List("p")[0];
  first.Command = "false";
  EXPECT_TRUE(book->Save("p", first)) << "editing at fifty";
  EXPECT_TRUE(book->Save("q", config("other", "true"))) << "the limit is per project";
  EXPECT_EQ(book->List("p").size(), MaxPerProject);
}

TEST_F(Runs, DeleteAndForgetWriteOnlyWhatChanged) {
  auto a = book->Save("p", config("a", "x"));
  auto b = book->Save("p", config("b", "y"));
  auto c = book->Save("gone", config("c", "z"));
  ASSERT_TRUE(a && b && c);
  // The three saves above are already counted, so later checks compare with this value.
  int before = saves;
  EXPECT_TRUE(book->Delete("p", "0123456789abcdef"));
  EXPECT_TRUE(book->Delete("nobody", a->ID));
  EXPECT_TRUE(book->Forget([](const std::string&) { return true; }));
  EXPECT_EQ(saves, before) << "nothing to change, nothing written";

  ASSERT_TRUE(book->Delete("p", a->ID));
  EXPECT_EQ(book->List("p"), Configs{*b});
  ASSERT_TRUE(book->Delete("p", b->ID));
  ASSERT_TRUE(book->Forget([](const std::string& id) { return id != "gone"; }));
  // One write each for deleting a, deleting b and forgetting "gone". Deleting b emptied the list
  // of "p", so keep removed its key, and the map ends up empty.
  EXPECT_EQ(saves, before + 3);
  EXPECT_EQ(testkit::ReadFile(path), "{}") << "a project without configurations leaves the file";
}

TEST_F(Runs, AFailedWriteChangesNothing) {
  auto a = book->Save("p", config("a", "x"));
  ASSERT_TRUE(a);
  const Configs was = book->List("p");
  fs::remove(path);
  // A directory at path makes the write fail without relying on permission bits, which root would
  // pass.
  fs::create_directories(path);
  auto edited = *a;
  edited.Name = "renamed";
  EXPECT_FALSE(book->Save("p", edited));
  EXPECT_FALSE(book->Save("p", config("b", "y")));
  EXPECT_FALSE(book->Delete("p", a->ID));
  // known refuses every project here, so a successful write would have emptied the book.
  EXPECT_FALSE(book->Forget([](const std::string&) { return false; }));
  EXPECT_EQ(book->List("p"), was);
  EXPECT_EQ(*book->Get("p", a->ID), *a);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(testkit::Names(dir.path) == std::vector<std::string>{"runs.json"}) << "no temporary file left";

  // A data folder the host may not write in, as a user root is not.
  fs::remove(path);
  // The book still holds a after the failed writes, so this save puts both a and b on disk; the
  // reader below expects those two.
  ASSERT_TRUE(book->Save("p", config("b", "y")));
  const std::string stored = testkit::ReadFile(path);
  ::chmod(dir.path.c_str(), 0755);
  ::chmod(path.c_str(), 0644);
  // The modes set above let another user read but not write, so opening must work and saving must
  // fail. Any result but "refused" names the step that went wrong.
  auto seen = testkit::AsThrowawayUser([&]() -> std::string {
    auto b = Book::Open(std::make_unique<File>(path));
    if (!b) return "open: " + b.error().Text();
    auto list = (*b)->List("p");
    if (list.size() != 2) return "not read";
    if ((*b)->Save("p", config("c", "z"))) return "saved";
    if ((*b)->List("p") != list) return "changed";
    return "refused";
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "refused");
  EXPECT_EQ(testkit::ReadFile(path), stored);
}

TEST_F(Runs, ADamagedFileIsSetAside) {
  // Well-formed JSON, but the id is a number where the record has a string, so decoding fails.
  testkit::WriteFile(path, R"({"p": [{"id": 7}]})");
  open();
  EXPECT_TRUE(book->List("p").empty());
  std::string note = book->Unreadable();
  EXPECT_TRUE(note.starts_with(path + ".damaged-")) << note;
  EXPECT_TRUE(fs::exists(note));
  // The damaged file was moved, not copied.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(book->Unreadable(), note) << "until told";
  book->Told();
  EXPECT_EQ(book->Unreadable(), "");

  ASSERT_TRUE(book->Save("p", config("a", "x")));
  open();
  EXPECT_EQ(book->List("p").size(), 1u) << "the first save writes a fresh file";
  EXPECT_EQ(book->Unreadable(), "");

  // Configurations read from the file are taken as they are.
  testkit::WriteFile(path, R"({"p": [{"id": "x", "name": "", "command": "a\nb"}]})");
  open();
  // The empty name and the line break would both fail check, which runs in Save but not on
  // loading.
  ASSERT_EQ(book->List("p").size(), 1u);
  EXPECT_EQ(book->List("p")[0].Command, "a\nb");

  // A file that cannot be read at all ends the opening.
  fs::remove(path);
  fs::create_directories(path);
  EXPECT_FALSE(Book::Open(std::make_unique<File>(path)));
}

}  // namespace
}  // namespace qm::runs
