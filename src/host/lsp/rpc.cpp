/*
 * Carries JSON-RPC messages both ways between callers and a language server. Run starts the writer
 * thread, then reads and dispatches messages one by one; a reply is put in the Slot on which its
 * Call is waiting. Everything outgoing, including answers to the server, passes through Send into
 * one queue that write() drains. The queue, the waiting calls and the closed flag share mu_, and
 * Close wakes both the callers and the writer so that neither waits on a dead link.
 */
#include "host/lsp/rpc.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "host/api/errors.hpp"
#include "lib/base/text.hpp"
#include "lib/base/writeall.hpp"
#include "lib/guard/guard.hpp"
#include "lib/json/lead.hpp"
#include "lib/jsonbound/jsonbound.hpp"

namespace qm::lsp {

namespace {

constexpr int64_t KiB = 1024, MiB = 1024 * 1024;

struct Row {
  std::string_view method;
  AnswerLimit limit;
};
// Each row holds a byte cap, then a cap on the number of JSON values. A method without a row, such
// as textDocument/hover, gets OtherLimit.
constexpr Row Limits[] = {
    {"textDocument/documentSymbol", {4 * MiB, 150000}}, {"workspace/symbol", {4 * MiB, 50000}},
    {"textDocument/references", {4 * MiB, 50000}},      {"textDocument/definition", {4 * MiB, 50000}},
    {"textDocument/codeAction", {8 * MiB, 400000}},     {"codeAction/resolve", {8 * MiB, 400000}},
    {"textDocument/rename", {8 * MiB, 400000}},         {"textDocument/inlayHint", {4 * MiB, 100000}},
    {"textDocument/signatureHelp", {1 * MiB, 20000}},   {"textDocument/prepareRename", {64 * KiB, 64}},
    {"completionItem/resolve", {1 * MiB, 20000}},
};
constexpr AnswerLimit OtherLimit{12 * MiB, 300000};

// A decimal 64-bit integer, with an optional sign.
std::optional<int64_t> decimal(std::string_view s) {
  // std::from_chars doesn't accept a leading plus, so it is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12" gives 12, while "12a" and a number beyond 64 bits give
  // nothing.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}


// The envelope read member by member, so that a large result or params stays
// text until its caller parses it (after its caps were checked). Keys match
// whatever their letter case, an exact match winning, as records read.
bool decodeMessage(std::string_view body, Message& m) {
  auto members = json::Members(body);
  if (!members) return false;
  // Marks the keys already seen in their exact spelling. After "id" a later "ID" is ignored, while
  // an "id" after "ID" overwrites it.
  bool exact[6] = {};
  auto text = [](std::string_view raw, std::string& out) {
    auto v = json::Parse(raw);
    if (!v || !(v->is_string() || v->is_null())) return false;
    out = v->is_null() ? std::string() : v->get<std::string>();
    return true;
  };
  // A null becomes empty text, so dispatch treats a null id as no id.
  auto rawOf = [](std::string_view raw) { return raw == "null" ? std::string() : std::string(raw); };
  for (const auto& mb : *members) {
    auto is = [&](std::string_view key, int k) {
      if (mb.key == key) return exact[k] = true;
      return !exact[k] && base::EqualFoldASCII(mb.key, key);
    };
    if (is("jsonrpc", 0)) {
      if (!text(mb.raw, m.JSONRPC)) return false;
    } else if (is("id", 1)) {
      if (!json::Parse(mb.raw)) return false;  // echoed back: it must be JSON
      m.ID.text = rawOf(mb.raw);
    } else if (is("method", 2)) {
      if (!text(mb.raw, m.Method)) return false;
    } else if (is("params", 3)) {
      m.Params.text = rawOf(mb.raw);
    } else if (is("result", 4)) {
      // Unlike id and params, a null result keeps its text, so Call can pass the literal null on
      // to its caller.
      m.Result.text = std::string(mb.raw);
    } else if (is("error", 5)) {
      if (mb.raw == "null") {
        m.Error.reset();
        continue;
      }
      RPCError e;
      if (json::DecodeInto(mb.raw, e)) return false;
      m.Error = std::move(e);
    }
  }
  return true;
}

}  // namespace

Error ServerErr(RPCError e) {
  auto n = std::make_shared<ServerError>();
  n->e = std::move(e);
  return Error(std::move(n));
}

AnswerLimit LimitOf(std::string_view method) {
  for (const auto& r : Limits)
    if (r.method == method) return r.limit;
  return OtherLimit;
}

const Error& Stopped() {
  static const Error e = base::New("lsp: the language server has stopped");
  return e;
}

const Error& TooLarge() {
  static const Error e = api::Errorf(api::CodeTooLarge, "the language server's answer is too large");
  return e;
}

// ---- reading ----

Status Reader::fill() {
  // Needs free room in the buffer: a read of zero bytes returns 0 and would pass for the end of
  // the stream. Line makes that room first.
  for (;;) {
    ssize_t n = ::read(fd_, buf_ + end_, sizeof buf_ - end_);
    if (n > 0) {
      end_ += size_t(n);
      return {};
    }
    if (n == 0) return Fail(base::New("unexpected EOF"));
    if (errno != EINTR) return Fail(base::Errno(errno));
  }
}

Result<std::string> Reader::Line() {
  // Marks where the search resumes, so bytes already scanned for a newline aren't scanned again
  // after a refill.
  size_t from = at_;
  for (;;) {
    if (const void* nl = std::memchr(buf_ + from, '\n', end_ - from)) {
      size_t stop = size_t(static_cast<const char*>(nl) - buf_) + 1;
      std::string line(buf_ + at_, stop - at_);
      at_ = stop;
      return line;
    }
    // The unread bytes fill all 4096 places without a newline, so moving them couldn't make room
    // for more.
    if (end_ - at_ == sizeof buf_) return Fail(base::New("lsp: a header line is too long"));
    if (at_ > 0) {
      std::memmove(buf_, buf_ + at_, end_ - at_);
      end_ -= at_;
      at_ = 0;
    }
    from = end_;
    if (auto s = fill(); !s) return Fail(s.error());
  }
}

Status Reader::Full(char* out, size_t n) {
  // Buffered bytes go first, since they precede whatever is still in the descriptor. The rest is
  // read straight into out, never past n, so the next message's header stays unread.
  size_t have = std::min(n, end_ - at_);
  std::memcpy(out, buf_ + at_, have);
  at_ += have;
  out += have;
  n -= have;
  if (at_ == end_) at_ = end_ = 0;
  while (n > 0) {
    ssize_t got = ::read(fd_, out, n);
    if (got == 0) return Fail(base::New("unexpected EOF"));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(base::Errno(errno));
    }
    out += got;
    n -= size_t(got);
  }
  return {};
}

Result<std::string> ReadMessage(Reader& r) {
  std::optional<int64_t> length;
  for (int lines = 0;; ++lines) {
    // Checked before reading, so 33 lines are accepted and a 34th is never read.
    if (lines == MaxHeaderLines) return Fail(Stopped());
    auto line = r.Line();
    if (!line) return Fail(Stopped());
    std::string_view t = base::TrimSpace(*line);
    if (t.empty()) break;
    size_t colon = t.find(':');
    // Other headers, such as Content-Type, are skipped. If Content-Length is repeated, the last
    // one counts.
    if (colon == std::string_view::npos || !base::EqualFold(t.substr(0, colon), "Content-Length")) continue;
    length = decimal(base::TrimSpace(t.substr(colon + 1)));
    if (!length) return Fail(Stopped());
  }
  // The length is checked before the body is allocated, so a bad header can't request more than 32
  // MiB.
  if (!length || *length < 0 || *length > MaxBody) return Fail(Stopped());
  std::string body(size_t(*length), '\0');
  if (auto s = r.Full(body.data(), body.size()); !s) return Fail(s.error());
  return body;
}

// ---- the link ----

struct RPC::Slot {
  std::optional<Message> answer;  // under the link's lock
  // Atomic because the context's callback sets it before taking the link's lock.
  std::atomic<bool> gaveUp{false};
  std::condition_variable cv;
};

RPC::RPC(base::Fd in, OnCall onCall, OnNotify onNotify)
    : in_(std::move(in)), onCall_(std::move(onCall)), onNotify_(std::move(onNotify)) {}

RPC::~RPC() {
  Close();
  if (writer_.joinable()) writer_.join();
}

bool RPC::Closed() const {
  base::Lock l(mu_);
  return closed_;
}

void RPC::Close() {
  {
    base::Lock l(mu_);
    if (closed_) return;
    closed_ = true;
    // The waiting calls are only woken; each removes its own entry from wait_ once it holds the
    // lock.
    for (auto& [id, s] : wait_) s->cv.notify_all();
    // The server sees its input end; the writer, blocked or not, fails its
    // next write. A pipe cannot be shut down: the writer closes it on its way out.
    if (in_) ::shutdown(in_.get(), SHUT_WR);
  }
  done_.Set();
  wake_.notify_all();
}

void RPC::Send(Message m) {
  m.JSONRPC = "2.0";
  std::string body = json::Encode(m);
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Close takes mu_ itself, so the overflow is only noted here and acted on after the lock is
  // released.
  bool overflow = false;
  {
    base::Lock l(mu_);
    if (closed_) return;
    if (outLen_ + int64_t(frame.size()) > MaxQueued) {
      overflow = true;
    } else {
      outLen_ += int64_t(frame.size());
      out_.push_back(std::move(frame));
    }
  }
  if (overflow) Close();
  else wake_.notify_one();
}

void RPC::Notify(std::string method, std::string params) {
  Message m;
  m.Method = std::move(method);
  m.Params.text = params.empty() ? "null" : std::move(params);
  Send(std::move(m));
}

Status RPC::Call(const Ctx& ctx, const std::string& method, std::string params, std::string* result) {
  auto slot = std::make_shared<Slot>();
  int64_t id;
  {
    base::Lock l(mu_);
    if (closed_) return Fail(Stopped());
    id = ++next_;
    // Registered before sending, because the answer may arrive on the reader's thread before Send
    // returns.
    wait_[id] = slot;
  }
  Message m;
  m.ID.text = std::to_string(id);
  m.Method = method;
  m.Params.text = params.empty() ? "null" : std::move(params);
  Send(std::move(m));

  std::optional<Message> answer;
  bool stopped = false;
  {
    // The context's end wakes the wait through the slot's flag, never by taking
    // the context's lock while the link's is held.
    auto reg = ctx.OnDone([this, slot] {
      slot->gaveUp = true;
      // Taking the lock between setting the flag and notifying keeps the wake-up from falling
      // between the waiter's check and its sleep, where it would be lost.
      base::Lock l(mu_);
      slot->cv.notify_all();
    });
    base::UniqueLock l(mu_);
    slot->cv.wait(l.native(), [&]() QM_REQUIRES(mu_) { return slot->answer || closed_ || slot->gaveUp; });
    // An answer that has arrived is used even if the link closed or the context ended meanwhile.
    answer = std::move(slot->answer);
    stopped = closed_;
    // After giving up, this makes a late answer find no slot, so it is dropped. If dispatch
    // already removed the entry, nothing happens.
    wait_.erase(id);
  }
  if (!answer) {
    if (stopped) return Fail(Stopped());
    Notify("$/cancelRequest", "{\"id\":" + std::to_string(id) + "}");
    return Fail(ctx.Err());
  }
  if (answer->Error) return Fail(ServerErr(*answer->Error));
  if (result == nullptr || answer->Result.text.empty()) return {};
  AnswerLimit lim = LimitOf(method);
  const std::string& raw = answer->Result.text;
  // The cheap size check runs first: a 70000-byte prepareRename answer exceeds 65536 and fails
  // without its values being counted. On failure *result is left untouched.
  if (int64_t(raw.size()) > lim.bytes || jsonbound::TooManyValues(raw, lim.values)) return Fail(TooLarge());
  *result = std::move(answer->Result.text);
  return {};
}

void RPC::write() {
  for (;;) {
    std::string frame;
    {
      base::UniqueLock l(mu_);
      wake_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return !out_.empty() || closed_; });
      // Closing wins over pending frames: whatever is still queued is discarded.
      if (closed_) {
        in_.Close();
        return;
      }
      // The frame is taken out under the lock but written after its release, so a slow server
      // holds up this thread and not the callers of Send.
      frame = std::move(out_.front());
      out_.pop_front();
      outLen_ -= int64_t(frame.size());
    }
    if (!base::WriteAll(in_.get(), frame)) {
      // Has to run before the lock below is taken, as Close locks mu_ itself.
      Close();
      base::Lock l(mu_);
      in_.Close();
      return;
    }
  }
}

// A method with an id is a request from the server, a method alone is a notification, and anything
// else is treated as a reply. A body that doesn't decode is dropped and the link stays open.
void RPC::dispatch(const std::string& body) {
  Message m;
  if (!decodeMessage(body, m)) return;
  bool hasID = !m.ID.text.empty();
  if (!m.Method.empty() && hasID) {
    Answer a = onCall_ ? onCall_(m.Method, m.Params) : Answer{};
    Message reply;
    reply.ID = m.ID;
    if (a.error) reply.Error = std::move(a.error);
    else reply.Result.text = a.result.empty() ? "null" : std::move(a.result);
    Send(std::move(reply));
    return;
  }
  if (!m.Method.empty()) {
    if (onNotify_) onNotify_(m.Method, m.Params);
    return;
  }
  // Call sends plain decimal ids, so a reply whose id is a quoted string or missing matches
  // nothing and is dropped.
  auto id = decimal(m.ID.text);
  if (!id) return;
  base::Lock l(mu_);
  auto it = wait_.find(*id);
  if (it == wait_.end()) return;
  it->second->answer = std::move(m);
  it->second->cv.notify_all();
  // The caller holds its own reference to the slot, so it survives this; a second reply with the
  // same id finds no entry.
  wait_.erase(it);
}

void RPC::Run(int out) {
  writer_ = std::thread([this] {
    if (auto e = guard::Do("writing to a language server", [this] { write(); })) Close();
  });
  guard::Do("reading a language server", [&] {
    Reader r(out);
    for (;;) {
      auto body = ReadMessage(r);
      if (!body) return;
      dispatch(*body);
    }
  });
  // Needed before the join: the writer may be asleep on an empty queue and leaves only once the
  // link is closed or a write fails.
  Close();
  writer_.join();
}

}  // namespace qm::lsp
