// Where releases come from and the keys that sign them. Fixed when the program
// is built (CMake writes the one definition): no variable or flag of a release
// build changes them, so the environment cannot make the host trust other code.
#pragma once

#include <string_view>

namespace qm::selfupdate {

struct Settings {
  std::string_view siteBase;     // the download site, an https origin without a final "/"
  std::string_view mirrorBase;   // where the code-hosting service serves release files
  std::string_view releaseRepo;  // owner/name of the release repository there
  std::string_view api;          // default base of its HTTP interface
  std::string_view keyPEM;       // an Ed25519 key as a PEM "PUBLIC KEY" block
  std::string_view keyBase64;    // an Ed25519 key as base64 of its 32 bytes
};

const Settings& Built();

}  // namespace qm::selfupdate
