/*
 * Looks files up by name in memory without copying a pack's bytes. Both ways of filling a Folder
 * leave files_ sorted by name, because Find and IsDir search it by halving and would miss entries
 * otherwise. The views in files_ point into the pack, or into strings that owned_ keeps alive.
 */
#include "host/webui/folder.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace qm::webui {

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view elem = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    // After a trailing slash start equals the length, so the next element is empty and "a/" is
    // refused.
    start = slash + 1;
  }
}

Folder::Folder(const Pack& p) {
  files_.reserve(p.count);
  for (size_t i = 0; i < p.count; i++) {
    const PackEntry& e = p.entries[i];
    files_.push_back(File{e.name, std::string_view(reinterpret_cast<const char*>(p.bytes) + e.offset, e.length), e.etag});
  }
  std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.name < b.name; });
}

namespace {
// The first 16 hash bytes are 128 bits: 21 characters take 126 of them, and the 2 left over are
// filled up with zero bits into a 22nd.
std::string Tag(std::string_view data) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), h);
  static constexpr char Alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < 16; i++) {
    acc = (acc << 8) | h[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(Alpha[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(Alpha[(acc << (6 - bits)) & 63]);
  return out;
}
}  // namespace

Folder Folder::FromMap(const std::map<std::string, std::string>& files) {
  struct Store {
    std::vector<std::string> names, datas, tags;
  };
  auto store = std::make_shared<Store>();
  store->names.reserve(files.size());
  store->datas.reserve(files.size());
  store->tags.reserve(files.size());
  Folder f;
  for (const auto& [name, data] : files) {
    store->names.push_back(name);
    store->datas.push_back(data);
    store->tags.push_back(Tag(data));
  }
  // The views are taken only once the vectors are full, as a string that moves can take its
  // characters with it. The map's order already sorts the list.
  for (size_t i = 0; i < store->names.size(); i++)
    f.files_.push_back(File{store->names[i], store->datas[i], store->tags[i]});
  f.owned_ = store;
  return f;
}

const File* Folder::Find(std::string_view name) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const File& f, std::string_view n) { return f.name < n; });
  return it != files_.end() && it->name == name ? &*it : nullptr;
}

bool Folder::IsDir(std::string_view name) const {
  if (name.empty() || name == ".") return true;
  // The slash keeps "assets-old.js" from making "assets" a folder. Names with the prefix sort
  // together, so checking the first one not below it is enough.
  std::string prefix(name);
  prefix.push_back('/');
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const File& f, std::string_view n) { return f.name < n; });
  return it != files_.end() && it->name.starts_with(prefix);
}

const Folder& ClientFolder() {
  static const Folder f(Pack_client());
  return f;
}

const Folder& NotesFolder() {
  static const Folder f(Pack_notes());
  return f;
}

}  // namespace qm::webui
