#include "host/term/runner.hpp"

namespace qm::term {

Result<Runner::Launched> Runner::Launch(const std::string& project, const std::string& folder,
                                        const std::string& title, const std::string& command,
                                        const std::vector<std::string>& env, int cols, int rows) const {
  Spec s;
  s.Dir = folder;
  if (!env.empty()) {
    std::vector<std::string> all = HostEnv();
    all.insert(all.end(), env.begin(), env.end());
    s.Env = std::move(all);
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
