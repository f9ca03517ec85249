// quillmere: the host program and the user's command line.
#include <clocale>
#include <csignal>
#include <iostream>

#include "cmd/quillmere/run.hpp"
#include "lib/base/signals.hpp"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  std::signal(SIGPIPE, SIG_IGN);  // a closed socket is an error value, not a death

  auto ctx = qm::base::CatchSignals();
  if (!ctx) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = qm::quillmere::run(*ctx, args, {std::cin, std::cout, std::cerr});
  std::cout.flush();
  std::cerr.flush();
  qm::base::StopWatchingSignals();
  return code;
}
