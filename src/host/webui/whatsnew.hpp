// The release notes built into the program, and "app.whatsNew", which answers
// with the note of the running version.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "host/webui/folder.hpp"
#include "lib/json/record.hpp"

namespace qm::webui {

inline constexpr size_t MaxNote = 65536;

// The release name x.y.z of a version string ("v1.0.38", "ide-v1.0.38"), or "".
std::string Named(std::string_view version);

// A source of release notes.
class Notes {
 public:
  virtual ~Notes() = default;
  // The note of a version, when there is one.
  virtual std::optional<std::string> Of(std::string_view version) const = 0;
};

// Notes over a read-only folder: "v<name>.md", 1 to 64 KiB.
struct Files : Notes {
  const Folder* FS = nullptr;
  explicit Files(const Folder& fs) : FS(&fs) {}
  std::optional<std::string> Of(std::string_view version) const override;
};

// The result of "app.whatsNew".
struct WhatsNew {
  std::string Version;  // the running host's release name, or ""
  std::string Notes;    // Markdown, or ""
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &WhatsNew::Version), json::Field("notes", &WhatsNew::Notes)};
  }
  bool operator==(const WhatsNew&) const = default;
};

// What "app.whatsNew" answers for a version; it never fails.
WhatsNew Answer(std::string_view version, const Notes& notes);

}  // namespace qm::webui
