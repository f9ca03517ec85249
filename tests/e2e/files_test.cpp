// The file methods over "/ws": a file written through a stream, read back by
// version, answered "same" while the client holds that version, renamed and
// deleted; and the refusals a client meets at the edges, nothing outside the
// checkout touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;


class FilesOverWS : public ::testing::Test {
 protected:
  void SetUp() override {
    co = h.root + "/work/checkout";
    fs::create_directories(co);
    o = std::make_unique<Opened>(h, co);
    ASSERT_FALSE(o->id.empty());
    c = o->client.get();
    id = o->id;
  }
  json at(json extra) { return o->At(std::move(extra)); }

  Home h;
  std::string co, id;
  std::unique_ptr<Opened> o;
  Client* c = nullptr;
};

TEST_F(FilesOverWS, WriteReadSameRenameDelete) {
  // Several windows' worth, so credit flows both ways.
  std::string content;
  for (int i = 0; content.size() < 700000; ++i) content += "line " + std::to_string(i) + "\n";
  const std::string version = Sha256(content);

  json w = c->Result("files.write", at({{"path", "docs/notes.txt"}, {"expectedVersion", ""}, {"size", content.size()}}));
  // The folder does not exist yet: the stream fails with the missing parent.
  ASSERT_TRUE(w.is_object());
  auto up = c->Upload(w["stream"], content);
  EXPECT_EQ(Said(up.error), "not_found: there is nothing at that path");
  EXPECT_EQ(c->Result("files.create", at({{"path", "docs"}, {"kind", "dir"}})), json::object());

  w = c->Result("files.write", at({{"path", "docs/notes.txt"}, {"expectedVersion", ""}, {"size", content.size()}}));
  up = c->Upload(w["stream"], content);
  EXPECT_TRUE(up.ended) << up.error.dump();
  EXPECT_GT(up.windows, 0u);
  EXPECT_EQ(Slurp(co + "/docs/notes.txt"), content);

  json r = c->Result("files.read", at({{"path", "docs/notes.txt"}}));
  EXPECT_EQ(r.value("version", ""), version);
  EXPECT_EQ(r.value("size", 0), int64_t(content.size()));
  EXPECT_FALSE(r.contains("same"));
  auto down = c->Drain(r["stream"]);
  EXPECT_TRUE(down.ended);
  EXPECT_EQ(down.bytes, content);

  json same = c->Result("files.read", at({{"path", "docs/notes.txt"}, {"have", version}}));
  EXPECT_EQ(same, json({{"stream", 0}, {"version", version}, {"size", content.size()}, {"same", true}}));

  // A write that names the version it replaces; an old version is a conflict.
  const std::string next = "short now\n";
  w = c->Result("files.upload", at({{"path", "docs/notes.txt"}, {"expectedVersion", version}, {"size", next.size()}}));
  EXPECT_TRUE(c->Upload(w["stream"], next).ended);
  w = c->Result("files.write", at({{"path", "docs/notes.txt"}, {"expectedVersion", version}, {"size", 3}}));
  EXPECT_EQ(Said(c->Upload(w["stream"], "old").error), "conflict: the file changed on disk");
  EXPECT_EQ(Slurp(co + "/docs/notes.txt"), next);

  json tree = c->Result("files.tree", at({{"path", "docs"}}));
  EXPECT_EQ(tree, json::parse(R"({"entries":[{"name":"notes.txt","kind":"file","size":10}],"truncated":false})"));

  EXPECT_EQ(c->Result("files.rename", at({{"path", "docs/notes.txt"}, {"to", "docs/renamed.txt"}})), json::object());
  EXPECT_FALSE(fs::exists(co + "/docs/notes.txt"));
  r = c->Result("files.download", at({{"path", "docs/renamed.txt"}, {"have", Sha256(next)}}));
  EXPECT_EQ(r.value("same", false), true);

  EXPECT_EQ(c->Result("files.delete", at({{"path", "docs"}})), json::object());
  EXPECT_FALSE(fs::exists(co + "/docs"));
  EXPECT_EQ(Said(c->Error("files.read", at({{"path", "docs/renamed.txt"}}))), "not_found: there is nothing at that path");
}

TEST_F(FilesOverWS, RefusalsAtTheEdges) {
  const std::string outside = h.root + "/work/outside.txt";
  std::ofstream(outside) << "not yours";
  fs::create_symlink(outside, co + "/out");
  std::ofstream(co + "/small.txt") << "0123456789";
  // A project file that is a hard link of a file of the data folder.
  ASSERT_EQ(::link((h.data + "/config.json").c_str(), (co + "/config-link").c_str()), 0);

  struct {
    std::string method;
    json params;
    std::string want;
  } refused[] = {
      {"files.read", at({{"path", "out"}}), "invalid: that link leads outside the project"},
      {"files.read", at({{"path", "config-link"}}), "forbidden: Quillmere's own state folder cannot be opened here"},
      {"files.read", at({{"path", "../outside.txt"}}), "invalid: that path is not inside the project"},
      {"files.delete", at({{"path", "out/.."}}), "invalid: name a file or folder in the project"},
      {"files.write", at({{"path", "x"}, {"size", 5242881}}), "too_large: the file is over 5 MB"},
      {"files.write", at({{"path", "x"}, {"size", -1}}), "too_large: the file is over 5 MB"},
      {"files.create", at({{"path", ".git"}, {"kind", "dir"}}), "invalid: git's own files cannot be changed here"},
      {"files.rename", at({{"path", "small.txt"}, {"to", "../moved.txt"}}), "invalid: that path is not inside the project"},
  };
  for (auto& r : refused) EXPECT_EQ(Said(c->Error(r.method, r.params)), r.want) << r.method << " " << r.params.dump();

  // Writing through the link out of the checkout fails on the stream.
  json w = c->Result("files.write", at({{"path", "out"}, {"expectedVersion", Sha256("not yours")}, {"size", 4}}));
  EXPECT_EQ(Said(c->Upload(w["stream"], "mine").error), "invalid: that link leads outside the project");
  // An upload whose size does not match the announced one.
  for (std::string sent : {"01234567890", "012345678"}) {
    w = c->Result("files.write", at({{"path", "small.txt"}, {"expectedVersion", Sha256("0123456789")}, {"size", 10}}));
    EXPECT_EQ(Said(c->Upload(w["stream"], sent).error), "invalid: the upload size does not match") << sent;
  }
  EXPECT_EQ(Slurp(outside), "not yours");
  EXPECT_EQ(Slurp(co + "/small.txt"), "0123456789");

  // The read cap, at its edge.
  std::ofstream(co + "/edge", std::ios::binary) << std::string(5242880, 'e');
  std::ofstream(co + "/over", std::ios::binary) << std::string(5242881, 'o');
  json r = c->Result("files.read", at({{"path", "edge"}}));
  EXPECT_EQ(r.value("size", 0), 5242880);
  EXPECT_EQ(c->Drain(r["stream"]).bytes.size(), 5242880u);
  EXPECT_EQ(Said(c->Error("files.read", at({{"path", "over"}}))), "too_large: the file is over 5 MB");
}

}  // namespace
}  // namespace qm::e2e
