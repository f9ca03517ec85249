// The file methods of a checkout on the RPC server. Each handler decodes its record, resolves the checkout's folder
// through the project list, applies the limits of the connection's role, calls
// one file operation (access.hpp), moves file contents over the connection's
// streams, and keeps versions in the local history around every change the
// user makes: the content before the change with no author, the content after
// it by "you".
//
// Memory is held per request by reservations taken before the work starts:
// the file's size for a read, until its bytes have left; the announced size
// for a write.
//
// Threads: handlers run on the connection's workers, many at once, and stream
// tasks run one a stream, possibly after their request has been answered. The
// service adds no lock of its own: changes are serialised by the write lock of
// access.hpp, reservations by the RPC server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/files/history.hpp"
#include "host/files/list.hpp"
#include "host/files/opened.hpp"
#include "host/files/projects.hpp"
#include "host/files/treecache.hpp"
#include "host/files/watcher.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::api {
class BlockingPool;
class Conn;
class Server;
class Stream;
}  // namespace qm::api

namespace qm::files {

inline constexpr std::string_view MsgUploadSize = "the upload size does not match";

// What the file methods share: the project list, the history, the pool, the
// listing cache, the opened-files recorder and the file watcher. It must outlive the server's
// connections.
class Files {
 public:
  // A null history keeps nothing. The opened-files recorder runs until ctx ends
  // or the value goes. The watcher is made here and run by the caller. The
  // pool, which runs the tasks of listings and searches, outlives the value.
  Files(Projects& projects, History* history, api::BlockingPool& pool, const Ctx& ctx, Watcher::Options w = {});
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  Projects& projects;
  History& history;
  api::BlockingPool& pool;
  listCache lists;  // git's lists of the checkouts, for the finder and the search
  treeCache trees;  // folder listings still current, answered without a read
  Work work() { return {pool, lists}; }
  opened recent;    // the opened-files recorder
  Watcher watcher;  // each record it makes goes to changed, then to the history
  // Pushes "files.changed" to the clients; set by RegisterFiles.
  std::function<void(const proto::FilesChanged&)> changed;
  // Told each change list after the clients; set before the watcher runs.
  std::function<void(const proto::FilesChanged&)> also;

 private:
  void onChange(const proto::FilesChanged& c);
};

// Registers "files.browse".
void RegisterBrowse(api::Server& srv);

// Registers "files.tree", "files.names", "files.read", "files.download",
// "files.write", "files.upload", "files.find", "files.search",
// "files.replacePreview", "files.replace", "files.watch", "files.create", "files.rename",
// "files.compareFolders", "files.copy" and "files.delete"; the watcher's
// records then reach the clients as "files.changed".
void RegisterFiles(api::Server& srv, Files& files);

// Whether a request's caller sits at this machine.
using LocalFunc = std::function<bool(const Ctx& ctx, api::Conn& c)>;
// Shows an absolute path in the system's file manager.
using ShowFunc = std::function<Status(const std::string& path)>;

// Registers "files.reveal": a file or folder of a checkout shown in the file
// manager, for callers at the machine itself only.
void RegisterReveal(api::Server& srv, Projects& projects, LocalFunc isLocal, ShowFunc show);

// Reads an upload stream to its end, taking at most size + 1 bytes: anything
// but exactly size bytes is "invalid" "the upload size does not match". A read
// error passes unchanged.
Result<std::string> Receive(api::Stream& s, int64_t size);

}  // namespace qm::files
