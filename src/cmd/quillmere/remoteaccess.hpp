// Remote access in the host: what the composition root needs to judge and serve
// the remote command's requests.
#pragma once

#include <sys/types.h>

#include <map>
#include <vector>

namespace qm::quillmere {

// Whether pid is one of roots or descends from one, by the parent links (pid ->
// parent); a loop in the links ends the walk.
bool Descends(pid_t pid, const std::map<pid_t, pid_t>& parents, const std::vector<pid_t>& roots);

}  // namespace qm::quillmere
