// quillmere: the host program and the user's command line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <iostream>
#include <thread>

#include "cmd/quillmere/run.hpp"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  std::signal(SIGPIPE, SIG_IGN);  // a closed socket is an error value, not a death

  // The process context ends on the first interrupt, terminate or hang-up; the signals
  // stay caught, so a second Ctrl+C neither kills nor hurries the shutdown. A handler
  // (not a blocked mask) so that children started later inherit default signals.
  static int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    char c = 1;
    [[maybe_unused]] auto n = write(wake[1], &c, 1);
  };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  auto made = qm::base::WithCancel(qm::Ctx::Background());
  qm::Ctx ctx = made.first;
  qm::CancelFunc cancel = made.second;
  // Byte 1 is a signal, byte 0 the end of the program.
  std::thread signals([cancel = cancel]() mutable {
    for (;;) {
      char c = 0;
      ssize_t n = read(wake[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 0) return;
      cancel();
    }
  });

  std::vector<std::string> args(argv + 1, argv + argc);
  int code = qm::quillmere::run(ctx, args, {std::cin, std::cout, std::cerr});
  std::cout.flush();
  std::cerr.flush();
  char end = 0;
  [[maybe_unused]] auto n = write(wake[1], &end, 1);
  signals.join();
  return code;
}
