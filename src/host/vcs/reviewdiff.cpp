/*
 * Turns a range into a file list and one patch text with two git runs. The statistics run comes
 * first because its list decides which lock and generated files the patch run excludes. The patch
 * text is then split into chunks whose names are not parsed: the nth chunk belongs to the nth file
 * that is not generated. Code that skips a file must therefore keep that count right.
 */
#include "host/vcs/reviewdiff.hpp"

#include "host/files/state.hpp"
#include "host/vcs/args.hpp"
#include "host/vcs/fileat.hpp"
#include "lib/base/path.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

const std::vector<std::string_view>& lockFiles() {
  static const std::vector<std::string_view> names = {
      "package-lock.json", "npm-shrinkwrap.json", "yarn.lock",     "pnpm-lock.yaml", "bun.lockb",
      "bun.lock",          "go.sum",              "Cargo.lock",    "poetry.lock",    "Pipfile.lock",
      "uv.lock",           "Gemfile.lock",        "composer.lock", "packages.lock.json", "flake.lock",
      "Package.resolved",  "pubspec.lock",        "mix.lock"};
  return names;
}

// Case matters and only the last path element counts: "web/go.sum" matches, "go.sum/x.txt" and
// "PACKAGE-LOCK.JSON" do not.
bool generated(std::string_view path) {
  std::string name = base::Base(path);
  for (auto l : lockFiles())
    if (name == l) return true;
  for (std::string_view end : {".min.js", ".min.css", ".js.map", ".css.map", ".pb.go", "_pb2.py"})
    if (name.ends_with(end)) return true;
  return false;
}

// A plain record is "3\t1\ta.txt". A rename leaves the path empty, as in "2\t0\t", and the next
// two records are its old and new names. The empty record after a closing NUL has no tab and is
// skipped.
std::vector<ReviewFile> parseNumstat(std::string_view text, bool over) {
  std::vector<std::string_view> records;
  for (size_t start = 0; start <= text.size();) {
    size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) {
      records.push_back(text.substr(start));
      break;
    }
    records.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  std::vector<ReviewFile> files;
  for (size_t i = 0; i < records.size(); ++i) {
    std::string_view r = records[i];
    size_t t1 = r.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = r.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view added = r.substr(0, t1), removed = r.substr(t1 + 1, t2 - t1 - 1), path = r.substr(t2 + 1);
    ReviewFile f;
    if (!path.empty()) {
      f.Path = path;
    } else {
      if (i + 2 >= records.size()) break;
      f.From = records[i + 1];
      f.Path = records[i + 2];
      i += 2;
    }
    if (added == "-") {
      f.Binary = true;
    } else {
      f.Added = gitx::Decimal(added), f.Removed = gitx::Decimal(removed);
    }
    files.push_back(std::move(f));
  }
  // A cut text without a closing NUL may stop inside a path: "1\t1\tb.t" could be the start of a
  // longer name, so the last entry goes.
  if (over && !files.empty() && !text.ends_with('\0')) files.pop_back();
  return files;
}

std::vector<std::string> fileChunks(std::string_view text, bool over) {
  std::vector<std::string> chunks;
  std::string_view header;
  bool open = false;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(start, end - start);
    std::string_view bare = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    // Content lines in a patch start with a space, plus or minus, so they cannot pass for a
    // header. A type change prints the same header twice but has one statistics record, hence one
    // chunk.
    if (bare.size() > 10 && bare.starts_with("diff --git ") && !(open && bare == header)) {
      chunks.emplace_back();
      header = bare;
      open = true;
    }
    if (open) chunks.back() += line;
    start = end;
  }
  if (over && !chunks.empty()) chunks.pop_back();
  return chunks;
}

Result<review> reviewDiff(const Ctx& ctx, const std::string& dir, const std::string& prefix, const Args& base,
                          const std::string& range) {
  auto stat = gitx::ReadOnlyPrefix(ctx, dir, ReviewStatCap, statArgs(base, range, {"-z", "--find-renames"}));
  if (!stat) return Fail(gitFailed(stat.error()));
  std::vector<ReviewFile> files = parseNumstat(stat->text, stat->over);
  Args patch = base;
  patch.insert(patch.end(), {"--patch", range, "--"});
  size_t shown = 0;
  for (auto& f : files) {
    f.Generated = generated(f.Path);
    // "top" anchors the path at the repository root even when dir is a subfolder; "literal" keeps
    // a name such as "*" from excluding other files.
    if (f.Generated)
      patch.push_back(":(top,exclude,literal)" + f.Path);
    else
      ++shown;
  }
  auto out = gitx::ReadOnlyPrefix(ctx, dir, ReviewPatchCap, patch);
  if (!out) return Fail(gitFailed(out.error()));
  std::vector<std::string> chunks = fileChunks(out->text, out->over);
  // Chunks are matched to files by position: a count that does not match uses none.
  if (!out->over && chunks.size() != shown) chunks.clear();

  files::shield hiding(topOf(dir, prefix));
  review r;
  size_t next = 0;
  for (auto& f : files) {
    if (hiding.hides(f.Path) || (!f.From.empty() && hiding.hides(f.From))) {
      // The hidden file's patch is among the chunks too; without this step the next file would be
      // given it.
      if (!f.Generated) ++next;
      continue;
    }
    // Checked when one more visible file is due, so exactly 1000 files are no cut and the 1001st
    // is.
    if (r.files.size() == ReviewFiles) {
      r.cut = true;
      return r;
    }
    if (f.Path.starts_with(prefix)) f.Rel = f.Path.substr(prefix.size());
    if (!f.Generated) {
      // Runs out of chunks when the patch text was cut or the counts did not match; the file stays
      // listed, marked as lacking its patch.
      if (next < chunks.size())
        r.diff += chunks[next];
      else
        f.Cut = true;
      ++next;
    }
    r.files.push_back(std::move(f));
  }
  r.cut = stat->over;
  return r;
}

}  // namespace qm::vcs
