#include "host/files/names.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "host/api/conn.hpp"
#include "host/api/pool.hpp"
#include "host/api/stream.hpp"
#include "host/files/access.hpp"
#include "host/files/checkout.hpp"
#include "host/files/projects.hpp"
#include "host/files/state.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/guard/guard.hpp"
#include "lib/json/writer.hpp"

namespace qm::files {

namespace {

constexpr size_t FlushAt = 65536;  // bytes of found paths sent at once

bool skipped(const SkipTests& skips, const std::string& rel) {
  for (const auto& s : skips)
    if (s(rel)) return true;
  return false;
}

// The character at s[i] and its length; a byte that is not UTF-8 reads as U+FFFD.
int32_t charAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  utf8proc_int32_t c;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i), &c);
  if (n <= 0) {
    len = 1;
    return 0xFFFD;
  }
  len = size_t(n);
  return c;
}

// The candidates of a find, tracked before untracked in a work tree.
struct candidates {
  SharedPaths first;
  SharedPaths second;
};

Result<candidates> candidatesOf(const Ctx& ctx, const Work& work, const std::string& folder) {
  listCache& cache = work.cache;
  candidates c;
  if (!inWorkTree(folder)) {
    auto listed = walkFiles(ctx, work.pool, folder, MaxListedPaths);
    if (!listed) return Fail(fsError(listed.error()));
    c.first = std::make_shared<const Paths>(std::move(listed->paths));
    return c;
  }
  auto tracked = cache.get(trackedKey(folder), [&] { return listTracked(ctx, folder); });
  if (!tracked) return Fail(tracked.error());
  // The index changed: what was untracked may be tracked now.
  if (tracked->fresh) cache.drop(untrackedKey(folder));
  const base::Clock& clock = cache.clock();
  auto untracked = cache.get(untrackedKey(folder), [&]() -> Result<Loaded> {
    auto paths = lsUntracked(ctx, folder);
    if (!paths) return Fail(paths.error());
    auto until = clock.Steady() + UntrackedLife;
    return Loaded{std::move(*paths), [&clock, until] { return clock.Steady() < until; }};
  });
  if (!untracked) return Fail(untracked.error());
  c.first = std::move(tracked->paths);
  c.second = std::move(untracked->paths);
  return c;
}

// Which of the first n paths the state-folder shield hides, worked out in
// shares of at least MinShare paths on up to four tasks at once, each with a
// shield of its own: the shield reads every folder it meets, and a long list
// meets many. A share that breaks counts as hidden whole.
std::vector<char> hiddenIn(api::BlockingPool& pool, const std::string& folder, const Paths& paths, size_t n) {
  std::vector<char> hidden(n, 0);
  if (dataFolder().empty() || n == 0) return hidden;
  constexpr size_t MinShare = 4096;
  size_t shares = std::clamp<size_t>(n / MinShare, 1, ShieldTasks);
  auto work = [&](size_t k) {
    size_t from = n * k / shares, to = n * (k + 1) / shares;
    Error panicked = guard::Do(ShieldPhrase, [&] {
      shield hiding(folder);
      for (size_t i = from; i < to; ++i) hidden[i] = hiding.hides(paths[i]);
    });
    if (panicked) std::fill(hidden.begin() + ptrdiff_t(from), hidden.begin() + ptrdiff_t(to), 1);
  };
  base::WaitGroup wg;
  wg.Add(int(shares - 1));
  for (size_t k = 1; k < shares; ++k)
    pool.Submit([&, k] {
      work(k);
      wg.Done();
    });
  work(0);
  wg.Wait();
  return hidden;
}

}  // namespace

SkipTests skipTests(const WatchSkips& w) {
  SkipTests out;
  if (w.git) out.push_back(w.git);
  if (w.scratch) out.push_back(w.scratch);
  return out;
}

bool inOrder(std::string_view query, std::string_view name) {
  size_t at = 0;
  for (size_t i = 0; i < query.size();) {
    size_t qlen;
    int32_t want = charAt(query, i, qlen);
    i += qlen;
    if (want < 0x80) {
      // An ASCII character is one byte wherever it stands in UTF-8.
      const void* hit = at < name.size() ? std::memchr(name.data() + at, want, name.size() - at) : nullptr;
      if (!hit) return false;
      at = size_t(static_cast<const char*>(hit) - name.data()) + 1;
      continue;
    }
    for (;;) {
      if (at >= name.size()) return false;
      size_t len;
      int32_t got = charAt(name, at, len);
      at += len;
      if (got == want) break;
    }
  }
  return true;
}

Result<Listed> Names(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, const SkipTests& skips) {
  if (auto r = refuse(folder, {""}); !r) return Fail(r.error());
  auto listed = listFiles(ctx, pool, folder, MaxNames);
  if (!listed) return Fail(fsError(listed.error()));
  Paths& paths = listed->paths;
  // The paths that fit when none is left out are looked at first, all at once;
  // any after them only when some were left out.
  size_t fit = 0;
  for (size_t bytes = 0; fit < paths.size() && (bytes += paths[fit].size() + NameOverhead) <= MaxNamesBytes;) ++fit;
  std::vector<char> hidden = hiddenIn(pool, folder, paths, fit);
  shield later(folder);
  Listed out;
  out.truncated = listed->truncated;
  size_t bytes = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string& p = paths[i];
    if ((i < fit ? hidden[i] != 0 : later.hides(p)) || skipped(skips, p)) continue;
    bytes += p.size() + NameOverhead;
    if (bytes > MaxNamesBytes) {
      out.truncated = true;
      break;
    }
    out.paths.push_back(std::move(p));
  }
  return out;
}

Status Find(const Ctx& ctx, const Work& work, const std::string& folder, std::string_view query, const Writer& write,
            const SkipTests& skips) {
  if (auto r = refuse(folder, {""}); !r) return r;
  std::string q = base::Lower(base::NFC(query));
  auto found = candidatesOf(ctx, work, folder);
  if (!found) return Fail(found.error());
  shield hiding(folder);
  std::string out, nfc;
  for (const SharedPaths& list : {found->first, found->second}) {
    if (!list) continue;
    for (const std::string& p : *list) {
      if (ctx.Done()) return Fail(ctx.Err());
      std::string_view shown = p;
      if (!base::IsASCII(p)) {
        nfc = base::NFC(p);
        shown = nfc;
      }
      if (!inOrder(q, base::Lower(shown)) || hiding.hides(p) || skipped(skips, p)) continue;
      json::AppendString(out, shown);
      out += '\n';
      if (out.size() >= FlushAt) {
        if (auto w = write(out); !w) return w;
        out.clear();
      }
    }
  }
  if (!out.empty())
    if (auto w = write(out); !w) return w;
  return {};
}

Result<proto::NamesResult> namesMethod(const Projects& projects, const Work& work, const Ctx& ctx, api::Conn& c,
                                       const proto::CheckoutParams& p) {
  auto folder = folderFor(c.Role(), projects, p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  if (auto r = MayRead(c.Role(), *folder, ""); !r) return Fail(r.error());
  auto held = c.Reserve(ListReserve);
  if (!held) return Fail(held.error());
  auto got = Names(ctx, work.pool, *folder, skipTests(watchSkips(c.Role(), *folder)));
  (*held)();
  if (!got) return Fail(got.error());
  return proto::NamesResult{std::move(got->paths), got->truncated};
}

Result<proto::StreamResult> findMethod(const Projects& projects, const Work& work, const Ctx& ctx, api::Conn& c,
                                       const proto::FindParams& p) {
  auto folder = folderFor(c.Role(), projects, p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  if (auto r = MayRead(c.Role(), *folder, ""); !r) return Fail(r.error());
  SkipTests skips = skipTests(watchSkips(c.Role(), *folder));
  auto held = c.Reserve(ListReserve);
  if (!held) return Fail(held.error());
  auto task = [work, folder = *folder, query = p.Query, skips = std::move(skips)](api::Stream& st) -> Status {
    auto found = Find(st.Context(), work, folder, query, [&st](std::string_view b) { return st.Write(b); }, skips);
    // A find the client gave up ends quietly.
    if (!found && st.Context().Done()) return {};
    return found;
  };
  auto id = c.Stream(ctx, std::move(task), {*held});
  if (!id) {
    (*held)();
    return Fail(id.error());
  }
  return proto::StreamResult{*id};
}

}  // namespace qm::files
