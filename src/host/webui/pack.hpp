// The files built into the program: each pack is one block of bytes linked in
// with the assembler's .incbin, and a sorted index of the files inside it, both
// made at build time from a folder.
#pragma once

#include <cstddef>

namespace qm::webui {

struct PackEntry {
  const char* name;  // path inside the folder, "assets/main-X.js"
  size_t offset;     // into the pack's bytes
  size_t length;
  const char* etag;  // unpadded base64url of the first 16 bytes of the SHA-256 of the content
};

struct Pack {
  const unsigned char* bytes;
  const PackEntry* entries;  // sorted by name, byte by byte
  size_t count;
};

// The built web client and the release notes.
Pack Pack_client();
Pack Pack_notes();

}  // namespace qm::webui
