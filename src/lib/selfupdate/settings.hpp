// Where releases come from, the keys that sign them, and the makers' relay and
// web-app origin. Fixed when the program is built (CMake writes the definition):
// no variable or flag of a release build changes them, so the environment cannot
// make the host trust other code. The test flavour (tests/release) links its own
// definition in place of this one.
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
  std::string_view relay;        // the makers' relay service, the default relay address
  std::string_view clientOrigin;  // the makers' web-app origin that remote devices open
};

const Settings& Built();

}  // namespace qm::selfupdate
