// Commands whose subsystems are not part of this build yet. They say so plainly and
// fail, rather than pretending to work.
#include <istream>
#include <ostream>

#include "cmd/quillmere/commands.hpp"
#include "lib/base/error.hpp"
#include "lib/cli/cli.hpp"

namespace qm::quillmere {

namespace {
int notHere(std::ostream& err, const char* what) {
  return cli::sayError(err, qm::base::New(std::string(what) + " is not in this version"));
}
}  // namespace

int doctor(const Ctx&, const Args&, std::ostream&, std::ostream& err) { return notHere(err, "the doctor"); }
int update(const Ctx&, const Args&, std::ostream&, std::ostream& err) { return notHere(err, "updating"); }
int remote(const Ctx&, const Args&, Streams s) { return notHere(s.err, "remote access"); }
int statusline(const Ctx&, const Args&, Streams) { return cli::kDone; }
int mcp(const Ctx&, const Args&, Streams s) { return notHere(s.err, "the MCP server"); }
void hook(const Ctx&, const Args&, std::istream& in, std::ostream&) {
  // Claude Code waits on the hook; drain what it sends (bounded) so it never blocks.
  char buf[4096];
  size_t total = 0;
  while (total < (1u << 20) && in.read(buf, sizeof buf)) total += sizeof buf;
}

}  // namespace qm::quillmere
