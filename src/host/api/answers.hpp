// Answer memories and patches. The host remembers the answers it sent, so that a
// client naming the copy it holds ("have") can be told "same", or sent a patch that
// turns its copy into the new answer when that is at most half as large.
//
// sentAnswers is a memory bounded by bytes, least recently used first out; each
// connection has one (8 MiB) and the server one for all connections (16 MiB, keys
// beginning with the role). The remembered bytes are shared with the response that
// carried them and never change. Each memory has its own lock; its callers hold no
// other lock while they use it.
//
// makePatch and spliceArrays are pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proto/control.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

// The smallest result that gets a digest.
inline constexpr size_t MinDigested = 1024;
// The default byte limit of a memory, and the host-wide one.
inline constexpr size_t SentLimit = 8388608;
inline constexpr size_t EarlierLimit = 16777216;

using SharedText = std::shared_ptr<const std::string>;

// One remembered answer: its key, the Digest of raw, and raw exactly as sent.
struct sentAnswer {
  std::string key;
  std::string digest;
  SharedText raw;

  bool empty() const { return !raw; }
  std::string_view text() const { return raw ? std::string_view(*raw) : std::string_view(); }
};

class sentAnswers {
 public:
  // limit 0 means SentLimit.
  explicit sentAnswers(size_t limit = 0) : limit_(limit ? limit : SentLimit) {}
  sentAnswers(const sentAnswers&) = delete;
  sentAnswers& operator=(const sentAnswers&) = delete;

  // The entry under key, made most recently used.
  std::optional<sentAnswer> get(std::string_view key);
  // The same, only when its bytes are exactly text: what swap of text's digest
  // would have returned, with nothing stored anew.
  std::optional<sentAnswer> getSame(std::string_view key, std::string_view text);
  // Stores (digest, raw) under key and returns the entry it replaced (empty when
  // there was none). An answer larger than the limit is not kept; the least
  // recently used entries leave until the memory fits its limit again. The bytes
  // counted are those of raw and of the key, since a key holds the request's
  // params and can be as large as an answer.
  sentAnswer swap(std::string key, std::string digest, SharedText raw);
  // Makes the entry under key most recently used when it holds the digest
  // (true), allocating nothing; false, with nothing changed, otherwise.
  bool touch(std::string_view key, std::string_view digest);

  // Bytes held, and the number of entries.
  size_t size() const;
  size_t count() const;

 private:
  static size_t weight(const sentAnswer& a) { return a.key.size() + a.raw->size(); }

  mutable base::Mutex mu_;  // guards the fields below
  const size_t limit_;
  std::list<sentAnswer> order_ QM_GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string_view, std::list<sentAnswer>::iterator> all_ QM_GUARDED_BY(mu_);  // keys view order_'s entries
  size_t size_ QM_GUARDED_BY(mu_) = 0;
};

// A patch that turns the object old into the object nu, touching top-level members
// only; none when either is not a JSON object, or when the patch (encoded with its
// "check" still empty) would be longer than half of nu. "check" is left for the
// caller to fill.
std::optional<proto::Patch> makePatch(std::string_view old, std::string_view nu);

// The splices that turn the array old into the array nu, comparing elements by
// their exact text; none when either is not a JSON array. Linear in the lengths of
// the two arrays.
std::optional<std::vector<proto::Splice>> spliceArrays(std::string_view old, std::string_view nu);

}  // namespace qm::api
