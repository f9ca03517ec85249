// A repository's tags: the listing for the refs view, and creating, pushing,
// deleting and putting back one tag. A deletion answers the object id the tag
// held (the annotation of an annotated tag), which puts it back as it was.
//
// No state; blocking; any thread. Git serialises the writes; the index writer
// waits up to 3 s for a lock another git holds.
#pragma once

#include <string>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/ref_records.hpp"

namespace qm::vcs {

inline constexpr size_t MaxTags = 1000;

struct tagList {
  std::vector<Tag> tags;  // newest first
  bool more = false;      // more than MaxTags
};
// Tags of commits (lightweight ones of trees or blobs left out) and every annotated tag.
Result<tagList> tags(const Ctx& ctx, const std::string& folder);
// None when the tag exists.
qm::Status localTag(const Ctx& ctx, const std::string& folder, const std::string& name);

qm::Status CreateTag(const Ctx& ctx, const std::string& folder, const TagCreateParams& p);
Result<std::string> PushTag(const Ctx& ctx, const std::string& folder, const std::string& name);
// With remote, on the remote first; a refusal there keeps the local tag.
Result<TagDeleted> DeleteTag(const Ctx& ctx, const std::string& folder, const std::string& name, bool remote);
qm::Status RestoreTag(const Ctx& ctx, const std::string& folder, const std::string& name, const std::string& object);

}  // namespace qm::vcs
