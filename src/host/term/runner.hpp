// Runner: how debugging and run configurations start a command in a terminal,
// print into it, stop the command and close the terminal. The command is typed
// into the user's shell, so the terminal stays when the command ends.
//
// Every operation names the project first; a terminal id that is unknown, or
// that belongs to another project, makes Print, Close and EndCommand do nothing.
//
// Threads: any; the manager serialises itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "host/term/term.hpp"
#include "proto/term_records.hpp"

namespace qm::term {

struct Runner {
  Manager* M = nullptr;

  struct Launched {
    proto::Terminal Terminal;
    pid_t PID = -1;  // the shell's
  };

  // A new shell in folder with the host's terminal environment and the extra
  // entries after it, titled, sized, in the project; the command and a carriage
  // return are typed into it. When typing fails the terminal is closed again.
  Result<Launched> Launch(const std::string& project, const std::string& folder, const std::string& title,
                          const std::string& command, const std::vector<std::string>& env, int cols, int rows) const;
  // Launch without the process id.
  Result<proto::Terminal> Run(const std::string& project, const std::string& folder, const std::string& title,
                              const std::string& command, const std::vector<std::string>& env, int cols,
                              int rows) const;
  // Text into the terminal's output as if the program had printed it.
  void Print(const std::string& project, const std::string& id, std::string_view text) const;
  void Close(const std::string& project, const std::string& id) const;
  // Ends what the shell runs and keeps the shell.
  void EndCommand(const std::string& project, const std::string& id) const;

 private:
  std::shared_ptr<Term> find(const std::string& project, const std::string& id) const;
};

}  // namespace qm::term
