/*
 * Stages, unstages or reverts one hunk of a file's diff, or just picked lines of it, and takes a
 * committed hunk back out of the working tree. Both routes make the diff afresh, refuse when it no
 * longer matches what the caller saw, cut it down to a patch of one hunk and pass that to git
 * apply. The checks come before the write because a hunk is named only by its place in the diff,
 * counted from 0, and that place means nothing once the diff differs. Around the write, the file's
 * content and index entry are read twice, so an apply that did nothing is reported as a conflict.
 * No state is kept between calls.
 */
#include "host/vcs/hunk.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <new>
#include <set>

#include "host/api/errors.hpp"
#include "host/vcs/args.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/diff.hpp"
#include "host/vcs/log.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/patch.hpp"
#include "host/vcs/show.hpp"
#include "host/vcs/status.hpp"
#include "lib/base/text.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

// The lines of a text, each with its line end; a last piece without one
// (empty after a final LF) included.
std::vector<std::string_view> linesWithEnds(std::string_view s) {
  // The pieces are views into s, so the text must outlive them. Joined in order they give s back
  // exactly: "a\nb" gives "a\n" and "b", "a\n" gives "a\n" and an empty piece, and an empty text
  // gives one empty piece.
  std::vector<std::string_view> out;
  for (;;) {
    size_t lf = s.find('\n');
    if (lf == std::string_view::npos) break;
    out.push_back(s.substr(0, lf + 1));
    s.remove_prefix(lf + 1);
  }
  out.push_back(s);
  return out;
}

Error changedSince(const std::string& path) {
  return api::CodedErr(api::CodeConflict, path + " changed since its diff was shown. Look at the diff again.");
}

Error tooLarge(const std::string& path) {
  return api::CodedErr(api::CodeTooLarge, "the diff of " + path + " is too large to take apart");
}

// A decimal number at the start of s: its value and length.
std::optional<std::pair<int64_t, size_t>> leadingNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An empty s already fails in from_chars, so s[0] is read only when a character exists. A sign
  // is refused because from_chars would take "-3" as a number. "12,5 +14" gives 12 with length 2.
  if (ec != std::errc() || end == s.data() || s[0] == '-' || s[0] == '+') return std::nullopt;
  return std::pair{v, size_t(end - s.data())};
}

// The type bits of a mode as a file-mode text: a letter for the kind, then
// nine dashes.
std::string kindText(mode_t mode) {
  std::string k;
  switch (mode & S_IFMT) {
    case S_IFDIR: k = "d"; break;
    case S_IFIFO: k = "p"; break;
    case S_IFSOCK: k = "S"; break;
    case S_IFBLK: k = "D"; break;
    case S_IFCHR: k = "Dc"; break;
    default: k = "?"; break;
  }
  return k + "---------";
}

struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of the parts and then of what the descriptor still holds, as hex.
Result<std::string> sha256(std::string_view head, int fd, const std::string& path) {
  // Reading starts at the descriptor's current position; a negative fd means that only head is
  // hashed.
  std::unique_ptr<EVP_MD_CTX, mdFree> c(EVP_MD_CTX_new());
  if (!c || !EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr)) throw std::bad_alloc();
  EVP_DigestUpdate(c.get(), head.data(), head.size());
  if (fd >= 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read broken off by a signal is tried again, as it is no failure of the file.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(base::PathErr("read", path, errno));
      if (n == 0) break;
      EVP_DigestUpdate(c.get(), buf, size_t(n));
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c.get(), md, &len);
  return base::Hex(md, len);
}

// What an action name stands for: which diff its hunk is taken from, how git apply is called, and
// whether the patch is applied backwards, which pickLines must know to choose what unpicked lines
// become.
struct action {
  diffKind kind;
  Args args;
  bool reverse;
};

std::optional<action> actionOf(std::string_view name) {
  // With --cached only the index changes. Revert leaves it out and so changes the working file,
  // backing out the unstaged diff.
  if (name == "stage") return action{diffKind::unstaged, {"apply", "--cached"}, false};
  if (name == "unstage") return action{diffKind::staged, {"apply", "--cached", "--reverse"}, true};
  if (name == "revert") return action{diffKind::unstaged, {"apply", "--reverse"}, true};
  return std::nullopt;
}

}  // namespace

// Lstat does not follow a link, so a link is hashed by its target text and not by the file it
// points to. Other non-regular files are hashed by kind alone and never opened, since opening a
// FIFO could block.
Result<std::string> fileHash(const confine::Root& root, const std::string& path) {
  auto st = root.Lstat(path);
  if (!st) return Fail(st.error());
  if (S_ISLNK(st->st_mode)) {
    auto target = root.Readlink(path);
    if (!target) return Fail(target.error());
    return sha256("link " + *target, -1, path);
  }
  if (!S_ISREG(st->st_mode)) return sha256("kind " + kindText(st->st_mode), -1, path);
  // O_NOFOLLOW makes the open fail if the file was replaced by a link after the Lstat.
  auto fd = root.OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return Fail(fd.error());
  return sha256("", fd->get(), path);
}

// Repeats the file header before hunk n so that the result is a patch of its own. Gives nothing
// for a binary file, for a negative n or one past the last hunk, and when a second file's diff
// begins before hunk n is reached.
std::optional<std::string> hunkPatch(std::string_view text, int64_t n) {
  auto lines = linesWithEnds(text);
  size_t i = 0;
  std::string header;
  for (; i < lines.size() && !lines[i].starts_with("@@"); ++i) {
    if (lines[i].starts_with("Binary files ")) return std::nullopt;
    if (i > 0 && lines[i].starts_with("diff ")) return std::nullopt;
    header += lines[i];
  }
  if (header.size() <= 10 || !header.starts_with("diff --git ")) return std::nullopt;
  // Lines of file text inside a hunk carry a leading space, plus or minus, so one that starts with
  // "@@" or "diff " ends the hunk. With two hunks and n = 1, the first pass only moves i to the
  // second heading and the next one copies from there.
  for (int64_t k = 0; i < lines.size(); ++k) {
    size_t j = i + 1;
    while (j < lines.size() && !lines[j].starts_with("@@") && !lines[j].starts_with("diff ")) ++j;
    if (k == n) {
      std::string out = header;
      for (size_t x = i; x < j; ++x) out += lines[x];
      if (!out.ends_with('\n')) out += '\n';
      return out;
    }
    if (j < lines.size() && lines[j].starts_with("diff ")) return std::nullopt;
    i = j;
  }
  return std::nullopt;
}

// Reads the two start lines and ignores the counts: "@@ -10,3 +12,4 @@" gives 10 and 12.
std::optional<std::pair<int64_t, int64_t>> hunkStarts(std::string_view heading) {
  if (!heading.starts_with("@@ -")) return std::nullopt;
  auto oldStart = leadingNumber(heading.substr(4));
  if (!oldStart) return std::nullopt;
  size_t plus = heading.find(" +");
  if (plus == std::string_view::npos) return std::nullopt;
  auto newStart = leadingNumber(heading.substr(plus + 2));
  if (!newStart) return std::nullopt;
  return std::pair{oldStart->first, newStart->first};
}

// Rewrites a one-hunk patch so that only the picked lines are changes. The heading is copied with
// its old counts, which may no longer fit, so the caller must have git recount them.
Result<std::string> pickLines(std::string_view patch, const std::vector<DiffLine>& picked, bool reverse) {
  auto lines = linesWithEnds(patch);
  size_t h = 0;
  while (h < lines.size() && !lines[h].starts_with("@@")) ++h;
  std::optional<std::pair<int64_t, int64_t>> starts;
  if (h < lines.size()) starts = hunkStarts(lines[h]);
  if (!starts) return Fail(api::CodedErr(api::CodeInvalid, "the hunk heading cannot be read"));
  std::string out;
  for (size_t i = 0; i <= h; ++i) out += lines[i];
  if (picked.size() > lines.size())
    return Fail(api::CodedErr(api::CodeInvalid, "more lines are picked than the hunk has"));
  // A set drops duplicates, so a line picked twice is written once and the count check after the
  // loop refuses the request.
  std::set<std::pair<std::string, int64_t>> wanted;
  for (const auto& p : picked) wanted.emplace(p.Side, p.Line);

  struct row {
    std::string_view text;
    std::string_view marker;
    std::string side;
    int64_t line;
  };
  // What the patch says, line by line: its kind, the text after it and the
  // "\" marker of a line without a line feed.
  struct patchRow {
    char kind;
    std::string_view body;
    std::string_view marker;
  };
  std::vector<patchRow> rows;
  std::vector<row> removed, added;
  // Points into removed or added, so flush must reset it when it clears them. It is set again
  // after each push_back, which may move the rows.
  row* last = nullptr;  // the row a "\" marker belongs to
  size_t written = 0;
  // Writes a change block in pairs, the first removed line with the first added one and so on, to
  // keep an unpicked line in its place. Staging only a and A out of -a -b +A +B gives -a +A and
  // then b as context; run after run, A would land behind b.
  auto flush = [&] {
    for (size_t i = 0; i < std::max(removed.size(), added.size()); ++i)
      for (const auto* run : {&removed, &added}) {
        if (i >= run->size()) continue;
        const row& r = (*run)[i];
        bool isAdded = run == &added;
        // An unpicked line must match the side git checks against. Staging checks the old side, so
        // an unpicked removed line turns into context and an unpicked added line is dropped; in
        // reverse it is the other way round.
        if (wanted.contains({r.side, r.line})) {
          rows.push_back({r.text[0], r.text.substr(1), r.marker});
          ++written;
        } else if (isAdded == reverse) {
          rows.push_back({' ', r.text.substr(1), r.marker});
        }
      }
    removed.clear();
    added.clear();
    last = nullptr;
  };
  // Context advances both counters, a change only its own side. After "@@ -10,3 +12,4 @@", one
  // context line is old 10 and new 12, and an added line following it is new 13.
  int64_t oldLine = starts->first, newLine = starts->second;
  for (size_t i = h + 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    // Skips the empty piece that follows the patch's final line feed.
    if (l.empty()) continue;
    if (l[0] == '+') {
      added.push_back({l, {}, "new", newLine++});
      last = &added.back();
    } else if (l[0] == '-') {
      removed.push_back({l, {}, "old", oldLine++});
      last = &removed.back();
    } else if (l[0] == '\\') {
      if (last)
        last->marker = l;
      else if (!rows.empty())
        rows.back().marker = l;
    } else {
      flush();
      rows.push_back({l[0], l.substr(1), {}});
      ++oldLine;
      ++newLine;
    }
  }
  flush();
  if (written != picked.size())
    return Fail(api::CodedErr(api::CodeInvalid, "a line picked is not an added or removed line of the hunk"));

  // The side git checks the patch against (the old one when staging, the new
  // one when reversing) is as the diff showed it. On the side git writes, only
  // the last line may lack a line feed: a line that lacked one and now has
  // lines after it gains it, so two lines are never joined into one.
  const char writtenOnly = reverse ? '-' : '+', checkedOnly = reverse ? '+' : '-';
  // The last row that exists on the side git writes, that is, context or a line only on that side;
  // rows.size() when there is none.
  size_t lastWritten = rows.size();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].kind != checkedOnly) lastWritten = i;
  for (size_t i = 0; i < rows.size(); ++i) {
    const patchRow& r = rows[i];
    // Suppose the old file ends in "a" without a line feed, the new one has "a" and "b", and only
    // "b" is staged. The rows are then context a with a marker and +b. The context is split into
    // -a with the marker and +a without it, so b starts on its own line.
    if (!r.marker.empty() && i < lastWritten && r.kind != checkedOnly) {
      if (r.kind != writtenOnly) {
        out += checkedOnly;
        out += r.body;
        out += r.marker;
      }
      out += writtenOnly;
      out += r.body;
      continue;
    }
    out += r.kind;
    out += r.body;
    out += r.marker;
  }
  return out;
}

// Joins the working file's hash with its index entry, since an action may change either one alone.
// A missing file gives an empty hash instead of an error, because a deletion is a state too. The
// literal prefix keeps git from reading wildcards in the path.
Result<std::string> fileState(const Ctx& ctx, const std::string& folder, const std::string& path) {
  auto root = confine::Root::Open(folder);
  if (!root) return Fail(root.error());
  std::string digest;
  if (auto h = fileHash(*root, path)) {
    digest = std::move(*h);
  } else if (!base::HasErrno(h.error(), ENOENT)) {
    return Fail(h.error());
  }
  auto out = gitx::ReadOnly(ctx, folder, {"ls-files", "--stage", "--", ":(literal)" + path});
  if (!out) return Fail(gitFailed(out.error()));
  return digest + " " + *out;
}

// git apply can succeed without touching the file, for example by skipping paths outside the
// current directory, so success is judged by comparing the state before and after.
qm::Status applyChanging(const Ctx& ctx, const std::string& folder, const std::string& path, const std::string& patch,
                         const Args& args) {
  auto before = fileState(ctx, folder, path);
  if (!before) return Fail(before.error());
  if (auto r = gitx::WriteIndex(folder, patch, args); !r) return Fail(gitFailed(r.error()));
  auto after = fileState(ctx, folder, path);
  if (!after) return Fail(after.error());
  if (*before == *after)
    return Fail(api::CodedErr(api::CodeConflict, "git changed nothing in " + path + ". Look at the diff again."));
  return {};
}

qm::Status ApplyHunk(const Ctx& ctx, const std::string& folder, const HunkParams& p) {
  auto act = actionOf(p.Action);
  if (!act) return Fail(api::CodedErr(api::CodeInvalid, "not a hunk action: " + p.Action));
  if (p.Action == "revert")
    if (auto r = writesFiles(ctx, folder); !r) return r;
  if (auto r = checkPath(p.Path); !r) return r;
  auto status = Status(ctx, "", folder);
  if (!status) return Fail(status.error());
  // Points into status, which must stay alive as long as change is used.
  const Change* change = nullptr;
  for (const auto& c : status->Changes)
    if (c.Path == p.Path) {
      change = &c;
      break;
    }
  if (!change) return Fail(api::CodedErr(api::CodeConflict, p.Path + " has no changes any more"));
  if (change->Conflict)
    return Fail(api::CodedErr(api::CodeConflict, p.Path + " has an unresolved merge conflict; resolve it first"));
  if (change->Index == "?")
    return Fail(api::CodedErr(api::CodeInvalid, p.Path + " is not in git yet: stage or delete the whole file"));
  if (p.Action == "unstage" && !change->From.empty())
    return Fail(api::CodedErr(api::CodeInvalid, p.Path + " is a staged rename: unstage the whole file"));
  auto text = diffText(ctx, folder, p.Path, act->kind);
  if (!text) {
    if (text.error() == gitx::errOverLimit()) return Fail(tooLarge(p.Path));
    return Fail(text.error());
  }
  // The hunk number counts only within the diff the caller was shown, so the versions must match
  // before the hunk is looked up.
  if (diffVersion(*text) != p.Version) return Fail(changedSince(p.Path));
  auto patch = hunkPatch(*text, p.Hunk);
  if (!patch) return Fail(api::CodedErr(api::CodeInvalid, "the diff of " + p.Path + " has no such hunk"));
  Args args = act->args;
  if (!p.Lines.empty()) {
    auto picked = pickLines(*patch, p.Lines, act->reverse);
    if (!picked) return Fail(picked.error());
    *patch = std::move(*picked);
    // Dropped or converted lines make the heading's counts wrong; this has git work them out from
    // the body.
    args.push_back("--recount");
  }
  auto where = repoAsking(ctx, folder, {});
  if (!where) return Fail(where.error());
  // The option puts the folder's place in the repository before the patch's paths: with prefix
  // "app/", f.txt is applied as app/f.txt.
  if (!where->prefix.empty()) {
    std::string dir = where->prefix;
    if (dir.ends_with('/')) dir.pop_back();
    args.push_back("--directory=" + dir);
  }
  // Overrides an apply.whitespace setting, which could otherwise refuse the patch or alter its
  // lines.
  args.push_back("--whitespace=nowarn");
  args.push_back("-");
  return applyChanging(ctx, folder, p.Path, *patch, args);
}

// The hunk's lines without heading, markers for a missing line feed, or carriage returns at line
// ends, for comparing with the text a caller sends. A body of "-a\r\n+b\n" gives "-a\n+b".
std::string hunkBody(std::string_view patch) {
  size_t at = patch.find("\n@@");
  if (at == std::string_view::npos) return {};
  std::string_view rest = patch.substr(at + 1);
  size_t lf = rest.find('\n');
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  std::string out;
  // An empty out cannot tell whether a line was already written, as the first line may itself be
  // empty.
  bool first = true;
  for (std::string_view l : gitx::Split(rest, '\n')) {
    if (l.starts_with('\\')) continue;
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  return out;
}

// A diff limited to the new name alone shows a renamed file as wholly added, so the old name is
// needed beside it. The range is listed without a path limit, since a limit would hide the old
// name. A list over the cap falls back to the path alone.
Result<std::vector<std::string>> withOldName(const Ctx& ctx, const std::string& folder, const std::string& range,
                                             const std::string& path) {
  Args a = wholeDiffArgs();
  a.insert(a.end(), {"--name-status", "-z", range, "--"});
  auto out = gitx::ReadOnlyCapped(ctx, folder, CommitCap, a);
  if (!out) {
    if (out.error() == gitx::errOverLimit()) return std::vector<std::string>{path};
    return Fail(gitFailed(out.error()));
  }
  for (const auto& f : parseNameStatus(*out))
    if (f.Path == path && !f.From.empty()) return std::vector<std::string>{f.From, path};
  return std::vector<std::string>{path};
}

// Applied in reverse, a rename patch would also move the file back to its old name. The header is
// therefore rebuilt with the new name on both sides: "+++ b/new.txt" gives "--- a/new.txt", and
// the rename, index and mode lines are left out. A patch without a rename or copy is returned as
// it is.
std::optional<std::string> atNewName(std::string_view patch) {
  size_t at = patch.find("\n@@");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view header = patch.substr(0, at), rest = patch.substr(at + 3);
  if (header.find("\nrename from ") == std::string_view::npos && header.find("\ncopy from ") == std::string_view::npos)
    return std::string(patch);
  std::string_view plus;
  for (std::string_view l : gitx::Split(header, '\n'))
    if (l.starts_with("+++ ")) plus = l;
  // Searching for "b/" instead of expecting it at the start also covers a name git has put in
  // quotes.
  std::string b(plus.substr(std::min<size_t>(4, plus.size())));
  size_t bAt = b.find("b/");
  if (plus.empty() || bAt == std::string::npos) return std::nullopt;
  std::string a = b;
  a.replace(bAt, 2, "a/");
  return "diff --git " + a + " " + b + "\n--- " + a + "\n" + std::string(plus) + "\n@@" + std::string(rest);
}

// The path counts from the repository's root here, while status and file state use the path within
// the folder: with prefix "app/", app/f.txt becomes f.txt.
qm::Status UndoHunk(const Ctx& ctx, const std::string& folder, const UndoHunkParams& p) {
  if (auto r = checkPath(p.Path); !r) return r;
  auto where = repoAsking(ctx, folder, {});
  if (!where) return Fail(where.error());
  if (!p.Path.starts_with(where->prefix))
    return Fail(api::CodedErr(api::CodeInvalid, p.Path + " is outside the checkout"));
  std::string rel = p.Path.substr(where->prefix.size());
  if (auto r = visible(folder, rel); !r) return r;
  if (!fullID(p.Into) || !fullID(p.Commit))
    return Fail(api::CodedErr(api::CodeInvalid, "name the commits by their full ids"));
  if (auto r = startsOperation(ctx, folder); !r) return Fail(r.error());
  auto head = line(ctx, folder, {"rev-parse", "--verify", "HEAD"});
  if (!head) return Fail(head.error());
  // The caller's diff was made against this commit, so any move of HEAD makes its hunk numbers
  // stale.
  if (*head != p.Commit) return Fail(changedSince(p.Path));
  auto status = Status(ctx, "", folder);
  if (!status) return Fail(status.error());
  // Uncommitted changes in this file would mix with the undone hunk; changes in other files do not
  // matter.
  for (const auto& c : status->Changes)
    if (c.Path == rel)
      return Fail(api::CodedErr(api::CodeConflict,
                                p.Path + " has changes that are not committed; commit or revert them first"));
  // Three dots compare with the merge base, so the diff holds what the branch changed and not what
  // the other side did since.
  const std::string range = p.Into + "..." + *head;
  auto names = withOldName(ctx, folder, range, p.Path);
  if (!names) return Fail(names.error());
  auto diff = branchDiff(ctx, folder, range, UndoDiffCap, *names);
  if (!diff) return Fail(diff.error());
  if (diff->cut) return Fail(tooLarge(p.Path));
  auto hunk = hunkPatch(diff->text, p.Hunk);
  // The hunk's own lines are compared as well, because the same number could name another hunk.
  if (!hunk || hunkBody(*hunk) != p.Lines) return Fail(changedSince(p.Path));
  auto patch = atNewName(*hunk);
  if (!patch) return Fail(changedSince(p.Path));
  if (auto r = noLinkOrModule(ctx, folder, *patch); !r) return r;
  // A trial run that writes nothing, so a hunk that later commits changed is refused with git's
  // own message before the file is touched.
  if (auto r = gitx::WriteIndex(folder, *patch, {"apply", "--reverse", "--check", "--whitespace=nowarn"}); !r)
    return Fail(api::CodedErr(api::CodeConflict, "that change does not come out of " + p.Path + " cleanly: " +
                                                     std::string(base::TrimSpace(gitx::ErrorOutput(r.error())))));
  // Without --cached or --index only the working file changes, which leaves the undo as an
  // uncommitted change.
  return applyChanging(ctx, folder, rel, *patch, {"apply", "--reverse", "--whitespace=nowarn"});
}

}  // namespace qm::vcs
