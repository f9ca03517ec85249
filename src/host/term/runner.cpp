#include "host/term/runner.hpp"

#include <map>

namespace qm::term {

namespace {

// Each name once, with its last value, where the first of its entries stood:
// a program that reads the first of a name given twice (glibc's getenv) sees
// what a shell would. The terminal's mark is added after these, so an entry of
// that name is dropped.
std::vector<std::string> lastWins(const std::vector<std::string>& env) {
  std::map<std::string_view, size_t> at;
  std::vector<std::string> out;
  const std::string_view mark = TerminalMark.substr(0, TerminalMark.find('=') + 1);
  for (const auto& e : env) {
    size_t eq = e.find('=');
    std::string_view name = std::string_view(e).substr(0, eq == std::string::npos ? eq : eq + 1);
    if (name == mark) continue;
    auto [it, fresh] = at.emplace(name, out.size());
    if (fresh) out.push_back(e);
    else out[it->second] = e;
  }
  return out;
}

}  // namespace

Result<Runner::Launched> Runner::Launch(const std::string& project, const std::string& folder,
                                        const std::string& title, const std::string& command,
                                        const std::vector<std::string>& env, int cols, int rows) const {
  Spec s;
  s.Dir = folder;
  if (!env.empty()) {
    std::vector<std::string> all = HostEnv();
    all.insert(all.end(), env.begin(), env.end());
    s.Env = lastWins(all);
  }
  s.Cols = cols;
  s.Rows = rows;
  s.Title = title;
  s.Project = project;
  auto t = M->Start(s);
  if (!t) return Fail(t.error());
  if (auto st = (*t)->Input(command + "\r"); !st) {
    (*t)->Close();
    return Fail(st.error());
  }
  return Launched{(*t)->Info(), (*t)->PID()};
}

Result<proto::Terminal> Runner::Run(const std::string& project, const std::string& folder, const std::string& title,
                                    const std::string& command, const std::vector<std::string>& env, int cols,
                                    int rows) const {
  auto l = Launch(project, folder, title, command, env, cols, rows);
  if (!l) return Fail(l.error());
  return l->Terminal;
}

std::shared_ptr<Term> Runner::find(const std::string& project, const std::string& id) const {
  auto t = M->Get(id);
  if (!t || (*t)->Project() != project) return nullptr;
  return *t;
}

void Runner::Print(const std::string& project, const std::string& id, std::string_view text) const {
  if (auto t = find(project, id)) t->Print(text);
}

void Runner::Close(const std::string& project, const std::string& id) const {
  if (auto t = find(project, id)) t->Close();
}

void Runner::EndCommand(const std::string& project, const std::string& id) const {
  if (auto t = find(project, id)) t->EndCommand();
}

}  // namespace qm::term
