/*
 * Remembers sent answers within a byte limit and works out patches between two JSON texts. The
 * list owns the entries in order of use, and the map finds them through views of the keys inside
 * those entries, so an entry leaves the map before its list node is emptied or freed. Moving a
 * node to the front by splice keeps its iterator and key view valid. makePatch compares members by
 * name and hands a changed one to spliceArrays, carrying the whole new value when either side is
 * not an array.
 */
#include "host/api/answers.hpp"

#include <unordered_set>

#include "lib/json/record.hpp"
#include "proto/digest.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

// ---- sentAnswers ----

std::optional<sentAnswer> sentAnswers::get(std::string_view key) {
  base::Lock l(mu_);
  auto it = all_.find(key);
  if (it == all_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return *it->second;
}

std::optional<sentAnswer> sentAnswers::getSame(std::string_view key, std::string_view text) {
  base::Lock l(mu_);
  auto it = all_.find(key);
  if (it == all_.end() || it->second->text() != text) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return *it->second;
}

sentAnswer sentAnswers::swap(std::string key, std::string digest, SharedText raw) {
  // weight dereferences raw, so a null one becomes an empty text; a null raw in the returned entry
  // then means that nothing was replaced.
  if (!raw) raw = std::make_shared<const std::string>();
  sentAnswer prev;
  base::Lock l(mu_);
  if (auto it = all_.find(key); it != all_.end()) {
    auto e = it->second;
    all_.erase(it);
    size_ -= weight(*e);
    prev = std::move(*e);
    order_.erase(e);
  }
  sentAnswer a{std::move(key), std::move(digest), std::move(raw)};
  if (weight(a) <= limit_) {
    size_ += weight(a);
    order_.push_front(std::move(a));
    // The map must view the key now held in the list node, as the parameter has been moved from.
    all_.emplace(order_.front().key, order_.begin());
  }
  while (size_ > limit_) {
    auto last = std::prev(order_.end());
    all_.erase(last->key);
    size_ -= weight(*last);
    order_.erase(last);
  }
  return prev;
}

bool sentAnswers::touch(std::string_view key, std::string_view digest) {
  base::Lock l(mu_);
  auto it = all_.find(key);
  if (it == all_.end() || it->second->digest != digest) return false;
  order_.splice(order_.begin(), order_, it->second);
  return true;
}

size_t sentAnswers::size() const {
  base::Lock l(mu_);
  return size_;
}

size_t sentAnswers::count() const {
  base::Lock l(mu_);
  return all_.size();
}

// ---- patches ----

std::optional<std::vector<proto::Splice>> spliceArrays(std::string_view old, std::string_view nu) {
  auto a = proto::ScanArray(old);
  if (!a) return std::nullopt;
  auto b = proto::ScanArray(nu);
  if (!b) return std::nullopt;
  const std::vector<std::string_view>& A = *a;
  const std::vector<std::string_view>& B = *b;

  // How many of each element text are not yet consumed, in each array. Each element
  // keeps a pointer to its counts (map nodes stay put), so the walk hashes nothing.
  struct Left {
    size_t old = 0, nu = 0;
  };
  std::unordered_map<std::string_view, Left> counts;
  counts.reserve(A.size() + B.size());
  std::vector<Left*> ca(A.size()), cb(B.size());
  for (size_t i = 0; i < A.size(); ++i) {
    ca[i] = &counts[A[i]];
    ++ca[i]->old;
  }
  for (size_t j = 0; j < B.size(); ++j) {
    cb[j] = &counts[B[j]];
    ++cb[j]->nu;
  }

  std::vector<proto::Splice> out;
  bool open = false;
  size_t i = 0, j = 0;
  while (i < A.size() || j < B.size()) {
    if (i < A.size() && j < B.size() && ca[i] == cb[j]) {  // same text, same counts
      --ca[i]->old;
      --cb[j]->nu;
      ++i, ++j;
      open = false;
      continue;
    }
    bool del;
    // When both elements remain and differ, the old one goes if the new array needs no more of it,
    // or if the new one still occurs further on in old. For [1,1,2] to [1,2,2], the second 1 is
    // deleted at 1, the 2s match, and the last 2 is inserted at 2.
    if (i >= A.size()) del = false;
    else if (j >= B.size()) del = true;
    else del = ca[i]->nu == 0 || cb[j]->old > 0;
    if (!open) {
      // The position is an index in the new array, where the walk stands when the run of changes
      // begins.
      out.push_back(proto::Splice{int64_t(j), 0, {}});
      open = true;
    }
    if (del) {
      --ca[i]->old;
      ++out.back().Del;
      ++i;
    } else {
      --cb[j]->nu;
      out.back().Ins.push_back(json::RawJSON{std::string(B[j])});
      ++j;
    }
  }
  return out;
}

std::optional<proto::Patch> makePatch(std::string_view old, std::string_view nu) {
  auto a = proto::ScanObject(old);
  if (!a) return std::nullopt;
  auto b = proto::ScanObject(nu);
  if (!b) return std::nullopt;
  const size_t most = nu.size() / 2;

  // A repeated name keeps its last value, as a reader of the text would.
  std::unordered_map<std::string_view, std::string_view> om, nm;
  om.reserve(a->size());
  nm.reserve(b->size());
  for (const auto& m : *a) om[m.Key] = m.Value;
  for (const auto& m : *b) nm[m.Key] = m.Value;

  proto::Patch p;
  size_t carried = 0;  // bytes of member texts the patch carries: a floor for its length
  std::unordered_set<std::string_view> seen;
  // Walked backwards, the first sight of a repeated name is its last value, and seen skips the
  // earlier ones.
  for (auto m = b->rbegin(); m != b->rend(); ++m) {
    if (!seen.insert(m->Key).second) continue;
    std::string_view v = m->Value;
    auto it = om.find(m->Key);
    if (it != om.end() && it->second == v) continue;
    if (it != om.end()) {
      if (auto s = spliceArrays(it->second, v)) {
        for (const auto& sp : *s)
          for (const auto& e : sp.Ins) carried += e.text.size();
        if (carried > most) return std::nullopt;
        p.Splice[m->Key] = std::move(*s);
        continue;
      }
    }
    carried += v.size();
    if (carried > most) return std::nullopt;
    p.Set[m->Key] = json::RawJSON{std::string(v)};
  }
  seen.clear();
  for (const auto& m : *a)
    if (!nm.count(m.Key) && seen.insert(m.Key).second) p.Unset.push_back(m.Key);

  // The running count left out names, positions and punctuation, so the encoded length decides.
  if (json::Encode(p).size() > most) return std::nullopt;
  return p;
}

}  // namespace qm::api
