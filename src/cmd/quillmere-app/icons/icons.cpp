// A build step: draws the program's two images into a folder, beside the
// program, where the desktop entry names them.
//
//   qm_app_icons FOLDER
#include <cstdio>
#include <string>

#include "cmd/quillmere-app/tray.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qm_app_icons FOLDER\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (auto [name, size, waiting] : {std::tuple{qm::app::IdleIcon, qm::app::IdleSize, false},
                                     std::tuple{qm::app::WaitingIcon, qm::app::WaitingSize, true}}) {
    if (auto s = qm::app::drawIcon(dir + "/" + name + ".png", size, waiting); !s) {
      std::fprintf(stderr, "qm_app_icons: %s\n", s.error().Text().c_str());
      return 1;
    }
  }
  return 0;
}
