// The system's folder dialog for the page ("quillmere:chooseFolder"): shown
// attached to the window that asked, answered with a "quillmere:folder" event
// in that window's page. Several may be open at once.
//
// Threads: any; the dialog lives on the desktop loop and its answer comes there.
#pragma once

#include "cmd/quillmere-app/window.hpp"

namespace qm::app {

inline constexpr char FolderTitle[] = "Choose a project folder";

void chooseFolderFor(appWindow& w, Sender s);

}  // namespace qm::app
