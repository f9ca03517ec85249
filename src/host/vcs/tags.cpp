/*
 * Lists a repository's tags and creates, pushes, deletes and restores one tag by running git
 * commands. Reads go through capped or single-line queries, while local ref changes go through one
 * write helper that turns a git failure into a coded error. Names are checked before they are
 * joined to the tag prefix or handed to git. Deletion and restoring form a pair: the object id
 * read before the ref goes is what the restore later takes.
 */
#include "host/vcs/tags.hpp"

#include <filesystem>

#include "host/api/errors.hpp"
#include "host/vcs/commit.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/refs.hpp"
#include "host/vcs/remote.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/names.hpp"
#include "lib/gitx/remote.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

constexpr std::string_view TagPrefix = "refs/tags/";
constexpr std::string_view MsgNotTagName = "that is not a tag name";
constexpr int64_t TagsCap = 16 * 1048576;

qm::Status write(const std::string& folder, const Args& args) {
  if (auto r = gitx::WriteIndex(folder, "", args); !r) return Fail(gitFailed(r.error()));
  return {};
}

}  // namespace

Result<tagList> tags(const Ctx& ctx, const std::string& folder) {
  // One row past MaxTags is requested, so a 1001st usable row can set the more flag. The subject
  // comes last because it is free text and may itself contain a tab.
  auto out = gitx::ReadOnlyCapped(
      ctx, folder, TagsCap,
      {"for-each-ref", "--sort=-creatordate", "--count=" + std::to_string(MaxTags + 1),
       "--format=%(refname:lstrip=2)%09%(objecttype)%09%(objectname)%09%(*objectname)%09%(contents:subject)",
       std::string(TagPrefix)});
  if (!out) return Fail(gitFailed(out.error()));
  tagList r;
  for (const std::string& l : outputLines(*out)) {
    auto f = gitx::SplitN(l, '\t', 5);
    if (f.size() < 5) continue;
    // For a lightweight tag the object name is already the commit. An annotated tag's own object
    // name is the annotation, so the peeled fourth field replaces it below. Only annotated tags
    // get a subject, since for a lightweight one git would report the commit's.
    Tag t{std::string(f[0]), std::string(f[2]), false, {}};
    if (f[1] == "tag") {
      t.Annotated = true;
      t.Commit = std::string(f[3]);
      t.Subject = std::string(f[4]);
    }
    if (t.Commit.empty() || (f[1] != "commit" && f[1] != "tag")) continue;
    if (r.tags.size() == MaxTags) {
      r.more = true;
      break;
    }
    r.tags.push_back(std::move(t));
  }
  return r;
}

qm::Status localTag(const Ctx& ctx, const std::string& folder, const std::string& name) {
  if (auto c = checkRefName(ctx, folder, TagPrefix, name, MsgNotTagName); !c) return c;
  auto has = hasRef(ctx, folder, std::string(TagPrefix) + name);
  if (!has) return Fail(has.error());
  if (!*has) return Fail(api::CodedErr(api::CodeNotFound, "there is no tag " + name));
  return {};
}

qm::Status CreateTag(const Ctx& ctx, const std::string& folder, const TagCreateParams& p) {
  if (auto w = writesFiles(ctx, folder); !w) return w;
  if (auto c = checkRefName(ctx, folder, TagPrefix, p.Name, MsgNotTagName); !c) return c;
  auto has = hasRef(ctx, folder, std::string(TagPrefix) + p.Name);
  if (!has) return Fail(has.error());
  if (*has) return Fail(api::CodedErr(api::CodeInvalid, "a tag with this name already exists"));
  auto id = commitOf(ctx, folder, p.Commit);
  if (!id) return Fail(id.error());
  if (base::TrimSpace(p.Message).empty()) return write(folder, {"tag", gitx::EndOfOptions, p.Name, *id});
  auto file = messageFile(p.Message);
  if (!file) return Fail(file.error());
  // Whitespace cleanup keeps message lines that begin with "#", which git's default cleanup would
  // drop as comments.
  auto made = write(folder, {"tag", "--annotate", "--cleanup=whitespace", "--file", *file, gitx::EndOfOptions,
                             p.Name, *id});
  std::error_code ec;
  // Runs whether or not git succeeded. The error code overload keeps a failed removal from
  // throwing, so the caller still gets git's outcome.
  std::filesystem::remove(*file, ec);
  return made;
}

Result<std::string> PushTag(const Ctx& ctx, const std::string& folder, const std::string& name) {
  if (auto t = localTag(ctx, folder, name); !t) return Fail(t.error());
  return network(ctx, folder, [&name](const std::string& dir) { return gitx::PushTag(dir, name); });
}

Result<TagDeleted> DeleteTag(const Ctx& ctx, const std::string& folder, const std::string& name, bool remote) {
  if (auto t = localTag(ctx, folder, name); !t) return Fail(t.error());
  // Not peeled to a commit: for an annotated tag this yields the annotation's id, which RestoreTag
  // needs. It has to be read while the ref still exists.
  auto object =
      line(ctx, folder, {"rev-parse", "--verify", "--quiet", gitx::EndOfOptions, std::string(TagPrefix) + name});
  if (!object) return Fail(object.error());
  TagDeleted r;
  r.Object = *object;
  if (remote) {
    auto on = gitx::DeleteRemoteTag(folder, name);
    if (!on) return Fail(gitFailed(on.error()));
    r.Output = "Deleted " + name + " on " + *on + ".";
  }
  if (auto d = write(folder, {"tag", "--delete", gitx::EndOfOptions, name}); !d) return Fail(d.error());
  return r;
}

qm::Status RestoreTag(const Ctx& ctx, const std::string& folder, const std::string& name, const std::string& object) {
  if (auto c = checkRefName(ctx, folder, TagPrefix, name, MsgNotTagName); !c) return c;
  if (!fullID(object)) return Fail(api::CodedErr(api::CodeInvalid, "a tag is put back by the full id it held"));
  // Deleting a tag leaves its object in the repository only until git prunes it, so an id that was
  // once valid can stop resolving.
  if (!resolveCommit(ctx, folder, object))
    return Fail(api::CodedErr(api::CodeNotFound, "git no longer has what the tag named"));
  auto has = hasRef(ctx, folder, std::string(TagPrefix) + name);
  if (!has) return Fail(has.error());
  if (*has) return Fail(api::CodedErr(api::CodeConflict, "there is a tag " + name + " already"));
  return write(folder, {"update-ref", gitx::EndOfOptions, std::string(TagPrefix) + name, object, ""});
}

}  // namespace qm::vcs
