// Small fixtures for the tests of this package: temporary folders, files, a
// snapshot of a tree, a watch on what happens inside a folder, and git runs.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "host/api/pool.hpp"
#include "host/files/list.hpp"
#include "host/files/state.hpp"

namespace qm::files::testing {

namespace fs = std::filesystem;

// A new folder under base (by default the system's temporary folder).
// The pool and the listing cache for listings and searches a test calls
// directly, as the file service would hand them; the pool is joined when the
// test program ends.
inline api::BlockingPool& TestPool() {
  static api::BlockingPool pool{api::BlockingPool::Options{4, 256, std::chrono::seconds(60)}};
  return pool;
}
inline Work TestWork() {
  static listCache cache;
  return {TestPool(), cache};
}

inline std::string TempDir(const fs::path& base = fs::temp_directory_path()) {
  std::string t = (base / "qmfiles-XXXXXX").string();
  if (!::mkdtemp(t.data())) ADD_FAILURE() << "mkdtemp";
  return fs::canonical(t).string();
}

inline void Write(const std::string& p, const std::string& s) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

inline std::string Read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Everything below a folder: relative path -> kind and content (a pipe or
// other special file is never opened).
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    auto rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) m[rel] = "link:" + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) m[rel] = "dir";
    else if (e.is_regular_file()) m[rel] = "file:" + Read(e.path().string());
    else m[rel] = "special";
  }
  return m;
}

// Counts opens, reads and changes of the files directly in a folder (the
// folder's own listing is not counted).
class Watch {
 public:
  explicit Watch(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, dir.c_str(), IN_ALL_EVENTS);
  }
  ~Watch() { ::close(fd_); }
  int FileEvents() {
    char buf[8192];
    int n = 0;
    for (;;) {
      ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r <= 0) break;
      for (char* p = buf; p < buf + r;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (!(ev->mask & IN_ISDIR)) ++n;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  int fd_;
};

// Where tests of a kind of disk make their folders: "disk", the temporary
// folder's file system (ext4 here), or "memory", the memory file system
// (tmpfs); empty when this machine has no such place.
inline std::string DiskBase(std::string_view kind) {
  if (kind == "memory") return fs::is_directory("/dev/shm") ? "/dev/shm" : "";
  return fs::temp_directory_path().string();
}

// A checkout folder beside a data folder on one kind of disk (see DiskBase),
// the data folder protected; both removed with everything in them.
struct OnDisk {
  std::string top, co, data;
  // False when this machine has no such disk.
  bool Make(std::string_view kind) {
    std::string base = DiskBase(kind);
    if (base.empty()) return false;
    top = TempDir(base);
    co = top + "/co";
    data = top + "/data";
    fs::create_directories(co);
    fs::create_directories(data + "/scratch");
    Protect(data);
    return true;
  }
  ~OnDisk() {
    if (top.empty()) return;
    Protect("");
    fs::remove_all(top);
  }
};

// Runs git quietly in a folder; true on success.
inline bool Git(const std::string& dir, const std::string& args) {
  std::string cmd = "cd '" + dir + "' && git -c init.defaultBranch=main -c user.name=t -c user.email=t@t " + args +
                    " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline void InitRepo(const std::string& dir) {
  fs::create_directories(dir);
  ASSERT_TRUE(Git(dir, "init -q"));
  Write(dir + "/README", "r");
  ASSERT_TRUE(Git(dir, "add README"));
  ASSERT_TRUE(Git(dir, "commit -q -m one"));
}

// "code: message" of a coded error; "uncoded: " and the text of any other.
inline std::string Said(const Error& e) {
  if (auto* c = base::As<base::CodedError>(e)) return c->code + ": " + c->message;
  return "uncoded: " + e.Text();
}
template <class T>
std::string Said(const Result<T>& r) {
  return r ? std::string("ok") : Said(r.error());
}

// Sets the data folder for one test and unsets it afterwards.
struct Protecting {
  explicit Protecting(const std::string& d) { Protect(d); }
  ~Protecting() { Protect(""); }
};

}  // namespace qm::files::testing
