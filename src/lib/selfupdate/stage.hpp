// Staging a verified release: its archive for this system downloaded against
// the pinned digest, the program unpacked into "staging" of an update folder,
// and "pending.json" naming it. The installed program is never touched; a
// staging that fails leaves the one staged before as it was.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/json/record.hpp"
#include "lib/selfupdate/fetch.hpp"

namespace qm::selfupdate {

inline constexpr std::string_view programName = "quillmere";
inline constexpr std::string_view companionName = "quillmere-app";
// Only this system's build is ever staged: another system's program swapped in
// leaves a host that cannot start.
inline constexpr std::string_view StageOS = "linux", StageArch = "amd64";

struct Pending {
  std::string version, binary, notes, url, staged, companion, bundle;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &Pending::version), json::Field("binary", &Pending::binary),
                      json::Field("notes", &Pending::notes, json::OmitEmpty), json::Field("url", &Pending::url, json::OmitEmpty),
                      json::Field("staged", &Pending::staged), json::Field("companion", &Pending::companion, json::OmitEmpty),
                      json::Field("bundle", &Pending::bundle, json::OmitEmpty)};
  }
};

// Stages the release into dir, from its mirror when the site's files fail.
Result<Pending> Stage(const Ctx& ctx, const Release& r, const std::string& dir, const Site& site = BuiltSite());
// The staged release, when "pending.json" reads and its program is there.
std::optional<Pending> Load(const std::string& dir);
// Forgets the staged release; failures are ignored.
void Discard(const std::string& dir);
Error save(const std::string& dir, const Pending& p);

// The parts of staging, each usable alone.
Error download(const Ctx& ctx, std::string_view address, const std::string& path, std::string_view digest, int64_t size,
               std::chrono::nanoseconds stall = StallTime);

struct Member {
  std::string name;
  bool folder = false;
  unsigned perm = 0;  // rwxrwxrwx
};
// Regular files and folders of a zip (by the name's ".zip") or tar.gz archive,
// in order; read hands over the member's bytes. The first error ends the walk.
using MemberFn = std::function<Error(const Member&, const std::function<Error(int fd)>& copyTo)>;
Error eachMember(const std::string& archive, const MemberFn& fn);

struct Unpacked {
  std::string program, companion, bundle;  // relative to the work folder
};
Result<Unpacked> unpackRelease(const std::string& archive, const std::string& work);

Error swapStaging(const std::string& dir, const std::string& work, const std::string& staging);
// Removes work folders of stagings that died, once older than 61 minutes.
void sweepWork(const std::string& dir, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qm::selfupdate
