// Showing a file in the file manager on a Linux desktop.

#include "host/statenotice/statenotice.hpp"
#include "lib/base/escape.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/proctree/proctree.hpp"

namespace qm::statenotice {

namespace {

// A file URI of an absolute path: every byte but the unreserved ones and "/"
// percent-encoded, so the URI holds no quote a GVariant text could trip on.
std::string fileURI(std::string_view path) {
  return "file://" + base::PercentEscape(path, "-._~/");
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status ShowInFolder(const std::string& path, const ShowOptions& o) {
  auto shown = proctree::Output(
      proctree::Cmd(o.gdbus, {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                              "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                              "['" + fileURI(path) + "']", "\"\""}),
      o.limit, 64 * 1024);
  if (shown) return {};
  // No file manager service: open the folder. xdg-open may stay until the window
  // closes, so it runs in a session of its own and is only reaped.
  auto t = proctree::Spawn(proctree::Cmd(o.xdgOpen, {folderOf(path)}), proctree::Leader::Session);
  if (!t) return Fail(base::Errorf("the file manager could not be opened: %v", t.error()));
  proctree::Reap(std::move(*t));
  return {};
}

}  // namespace qm::statenotice
