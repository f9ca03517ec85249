#include "host/vcs/conflicts.hpp"

#include <algorithm>

#include "host/files/state.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

Result<std::map<std::string, std::vector<std::string>>> stages(const Ctx& ctx, const std::string& folder,
                                                               const Args& pathspecs) {
  if (auto s = repoAsking(ctx, folder, {}); !s) return Fail(s.error());
  Args args{"ls-files", "-u", "-z", "--"};
  args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  auto out = gitx::ReadOnly(ctx, folder, args);
  if (!out) return Fail(gitFailed(out.error()));
  std::map<std::string, std::vector<std::string>> by;
  for (std::string_view rec : gitx::Split(*out, '\0')) {
    size_t tab = rec.find('\t');
    if (tab == std::string_view::npos) continue;
    std::vector<std::string_view> f;
    for (std::string_view w : gitx::Split(rec.substr(0, tab), ' '))
      if (!w.empty()) f.push_back(w);
    if (f.size() != 3) continue;
    std::string stage(f[2]);
    by[std::string(rec.substr(tab + 1))].push_back(f[0] == "160000" ? "160000:" + stage : stage);
  }
  return by;
}

Result<std::vector<ConflictFile>> Conflicts(const Ctx& ctx, const std::string& folder) {
  auto by = stages(ctx, folder, {});
  if (!by) return Fail(by.error());
  auto hidden = files::Shielded(folder);
  std::vector<ConflictFile> out;
  for (const auto& entry : *by) {
    const std::string& path = entry.first;
    const std::vector<std::string>& list = entry.second;
    if (hidden(path)) continue;
    auto has = [&list](std::string_view s) { return std::find(list.begin(), list.end(), s) != list.end(); };
    ConflictFile f{path, has("2") || has("160000:2"), has("3") || has("160000:3"), false};
    f.Submodule = std::any_of(list.begin(), list.end(), [](const std::string& s) { return s.starts_with("160000:"); });
    out.push_back(std::move(f));
  }
  // std::map orders by bytes already.
  return out;
}

Result<std::vector<ConflictFile>> stopped(const Ctx& ctx, const std::string& folder, const Error& err) {
  if (!err) return std::vector<ConflictFile>{};
  if (auto c = Conflicts(ctx, folder); c && !c->empty()) return std::move(*c);
  return Fail(gitFailed(err));
}

Result<std::vector<ConflictFile>> mayConflict(const Ctx& ctx, const std::string& folder, const Args& args) {
  Args full{"-c", "merge.conflictStyle=diff3"};
  full.insert(full.end(), args.begin(), args.end());
  qm::Status r = gitx::WriteIndex(folder, "", full);
  return stopped(ctx, folder, r ? Error{} : r.error());
}

}  // namespace qm::vcs
