// Large hook bodies, read as they come: any process of a session holds the hook
// token and may post up to 64 MiB, so such a body is never held whole nor made
// into a tree. Only what the events use is kept, each text within what is taken
// of it, and one large body is read at a time.
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>

#include "host/api/text.hpp"
#include "host/claude/claude.hpp"
#include "lib/base/sync.hpp"
#include "lib/base/text.hpp"
#include "lib/json/stream.hpp"

namespace qm::claude {

namespace {

constexpr size_t MaxText = 4096;
// A large body's "tool_input" is kept as it was sent while its tree costs about
// this much at most; past it only its digest and its card view are kept.
constexpr size_t KeptInput = size_t(1) << 20;
// What a card shows of a large input: texts cut to ShownText, the whole within
// ShownInput.
constexpr size_t ShownInput = 65536;
constexpr size_t ShownText = 4096;
const std::vector<std::string_view> DoneTasks = {"failed", "killed", "stopped", "completed"};

using Sorted = nlohmann::json;

class Digest {
 public:
  Digest() : c_(EVP_MD_CTX_new()) {
    if (!c_ || !EVP_DigestInit_ex(c_, EVP_sha256(), nullptr)) throw std::bad_alloc();
  }
  ~Digest() { EVP_MD_CTX_free(c_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Add(std::string_view b) {
    if (!EVP_DigestUpdate(c_, b.data(), b.size())) throw std::bad_alloc();
  }
  std::string Sum() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_DigestFinal_ex(c_, md, &n)) throw std::bad_alloc();
    return std::string(reinterpret_cast<const char*>(md), n);
  }

 private:
  EVP_MD_CTX* c_;
};

// A tree made of the reader's events, within a cost; past it, the tree is let go.
template <class V>
class Builder {
 public:
  // budget: what the tree may cost, each value counted at perValue besides its
  // texts; textCap: texts are cut to it.
  Builder(size_t budget, size_t perValue, size_t textCap) : budget_(budget), per_(perValue), cap_(textCap) {}

  bool Over() const { return over_; }
  V Take() { return std::move(root_); }

  void Open(bool object) { put(object ? V::object() : V::array(), true); }
  void Close() {
    if (!over_) path_.pop_back();
  }
  void Key(std::string_view piece, bool end) {
    if (over_) return;
    key_.append(piece);
    cost(piece.size() + (end ? 3 : 0));
  }
  void Text(std::string_view piece, bool end) {
    if (over_) return;
    size_t before = text_.size();
    if (before <= cap_) text_.append(piece.substr(0, cap_ + 1 - before));
    cost(text_.size() - before);
    if (over_) return;
    if (end) {
      std::string t = text_.size() > cap_ ? api::Clip(text_, cap_) : std::move(text_);
      text_.clear();
      cost(2);
      put(V(std::move(t)), false);
    }
  }
  void Scalar(const json::Value& v) {
    cost(1);
    if constexpr (std::is_same_v<V, json::Value>) put(v, false);
    else put(V::parse(v.dump()), false);
  }

 private:
  void cost(size_t n) {
    spent_ += n;
    if (spent_ > budget_) {
      over_ = true;
      root_ = V();
      path_.clear();
      path_.shrink_to_fit();
      key_.clear();
      key_.shrink_to_fit();
      text_.clear();
      text_.shrink_to_fit();
    }
  }
  void put(V v, bool container) {
    if (over_) return;
    cost(per_ + (container ? 2 : 0));
    if (over_) return;
    V* slot;
    if (path_.empty()) {
      root_ = std::move(v);
      slot = &root_;
    } else if (path_.back()->is_object()) {
      slot = &(*path_.back())[key_];
      *slot = std::move(v);
      key_.clear();
    } else {
      path_.back()->push_back(std::move(v));
      slot = &path_.back()->back();
    }
    if (container) path_.push_back(slot);
  }

  size_t budget_, per_, cap_, spent_ = 0;
  bool over_ = false;
  V root_;
  std::vector<V*> path_;
  std::string key_, text_;
};

// The digest of a value in the order sent, every key and text by a digest of
// its own, so the same call sent twice digests the same; beside it the same
// without the top-level members "answers" and "annotations" (a question's call
// gains them once answered).
class InputDigest {
 public:
  void Open(bool object) {
    emit(object ? "{" : "[");
    ++depth_;
  }
  void Close(bool object) {
    emit(object ? "}" : "]");
    --depth_;
    endValue();
  }
  void Key(std::string_view piece, bool end) {
    part(piece);
    if (key_.size() <= 16) key_.append(piece.substr(0, 17 - key_.size()));
    if (!end) return;
    if (depth_ == 1 && (key_ == "answers" || key_ == "annotations")) skip_ = true;
    key_.clear();
    emit("k" + sum());
  }
  void Text(std::string_view piece, bool end) {
    part(piece);
    if (!end) return;
    emit("s" + sum());
    endValue();
  }
  void Scalar(const json::Value& v) {
    emit("n" + v.dump() + std::string(1, '\0'));
    endValue();
  }
  std::pair<std::string, std::string> Sums() { return {all_.Sum(), asked_.Sum()}; }

 private:
  void emit(std::string_view b) {
    all_.Add(b);
    if (!skip_) asked_.Add(b);
  }
  void endValue() {
    if (depth_ == 1) skip_ = false;
  }
  void part(std::string_view piece) {
    if (!part_) part_.emplace();
    part_->Add(piece);
  }
  std::string sum() {
    if (!part_) part_.emplace();
    std::string d = part_->Sum();
    part_.reset();
    return d;
  }

  Digest all_, asked_;
  std::optional<Digest> part_;
  std::string key_;
  int depth_ = 0;
  bool skip_ = false;  // within a member left out of the second
};

// Which of the event's fields a top-level key names, as the record reader
// matches keys (exactly, else without regard to case).
enum class F { None, Name, SessionID, Source, Trigger, Prompt, ToolName, ToolUseID, PermissionMode, ToolInput,
               Notification, Interrupted, AgentID, LastMessage, Error, Tasks };

F fieldOf(std::string_view key) {
  static const std::pair<std::string_view, F> fields[] = {
      {"hook_event_name", F::Name},     {"session_id", F::SessionID},
      {"source", F::Source},            {"trigger", F::Trigger},
      {"prompt", F::Prompt},            {"tool_name", F::ToolName},
      {"tool_use_id", F::ToolUseID},    {"permission_mode", F::PermissionMode},
      {"tool_input", F::ToolInput},     {"notification_type", F::Notification},
      {"is_interrupt", F::Interrupted}, {"agent_id", F::AgentID},
      {"last_assistant_message", F::LastMessage}, {"error", F::Error},
      {"background_tasks", F::Tasks}};
  for (const auto& [k, f] : fields)
    if (base::EqualFoldASCII(key, k)) return f;
  return F::None;
}

class HookReader : public json::StreamHandler {
 public:
  Result<HookEvent> Finish() {
    if (!object_) return Fail(base::New("bad payload"));
    for (std::string* t : {&e_.Name, &e_.SessionID, &e_.Source, &e_.Trigger, &e_.Prompt, &e_.ToolName,
                           &e_.ToolInput.FilePath, &e_.ToolInput.NotebookPath, &e_.Notification, &e_.AgentID,
                           &e_.PermissionMode, &e_.ToolUseID, &e_.Error})
      if (t->size() > MaxText) *t = api::Clip(*t, MaxText);
    e_.Running = running_;
    return std::move(e_);
  }

  void Open(bool object) override {
    if (depth_ == 0) object_ = object;
    ++depth_;
    if (depth_ == 2) {
      sub_ = 0;
      input_ = field_ == F::ToolInput && object;
      if (field_ == F::Tasks && !object) {
        running_ = 0;
        tasks_ = true;
      }
    }
    if (depth_ == 3 && tasks_) task();
    if (raw_) {
      raw_->Open(object);
      shown_->Open(object);
      digest_->Open(object);
    }
  }
  void Close(bool object) override {
    if (raw_) {
      raw_->Close();
      shown_->Close();
      digest_->Close(object);
    }
    if (depth_ == 3 && tasks_ && object) taskEnd();
    if (depth_ == 2) {
      tasks_ = false;
      if (raw_) endInput(object);
    }
    --depth_;
  }
  void Key(std::string_view piece, bool end) override {
    if (raw_) {
      raw_->Key(piece, end);
      shown_->Key(piece, end);
      digest_->Key(piece, end);
    }
    if (depth_ > 3) return;
    if (key_.size() <= 32) key_.append(piece.substr(0, 33 - key_.size()));
    if (!end) return;
    std::string k = std::move(key_);
    key_.clear();
    if (depth_ == 1) {
      field_ = k.size() > 32 ? F::None : fieldOf(k);
      exact_ = k == "tool_input";
      if (field_ == F::ToolInput && exact_) beginInput();
    } else if (depth_ == 2 && input_) {
      sub_ = base::EqualFoldASCII(k, "file_path") ? 1 : base::EqualFoldASCII(k, "notebook_path") ? 2 : 0;
    } else if (depth_ == 3 && tasks_) {
      status_ = base::EqualFoldASCII(k, "status");
    }
  }
  void Text(std::string_view piece, bool end) override {
    if (raw_) {
      raw_->Text(piece, end);
      shown_->Text(piece, end);
      digest_->Text(piece, end);
    }
    size_t cap = depth_ == 1 && field_ == F::LastMessage ? KeptLastMessage : MaxText + 1;
    if (text_.size() < cap) text_.append(piece.substr(0, cap - text_.size()));
    if (!end) return;
    std::string t = std::move(text_);
    text_.clear();
    if (depth_ == 1) {
      if (auto* f = textField()) *f = std::move(t);
      if (exact_ && field_ == F::ToolInput) endScalarInput();
    } else if (depth_ == 2 && input_ && sub_) {
      (sub_ == 1 ? e_.ToolInput.FilePath : e_.ToolInput.NotebookPath) = std::move(t);
    } else if (depth_ == 2 && tasks_) {
      task();  // not a record: a task of no status
    } else if (depth_ == 3 && tasks_ && status_) {
      taskStatus_ = std::move(t);
    }
  }
  void Scalar(const json::Value& v) override {
    if (raw_) {
      raw_->Scalar(v);
      shown_->Scalar(v);
      digest_->Scalar(v);
    }
    if (depth_ == 1) {
      if (field_ == F::Interrupted && v.is_boolean()) e_.Interrupted = v.get<bool>();
      if (exact_ && field_ == F::ToolInput) {
        if (v.is_null()) {
          raw_.reset();
          shown_.reset();
          digest_.reset();
          clearInput();
        } else {
          endScalarInput();
        }
      }
    } else if (depth_ == 2 && tasks_) {
      task();
    }
  }

 private:
  std::string* textField() {
    switch (field_) {
      case F::Name: return &e_.Name;
      case F::SessionID: return &e_.SessionID;
      case F::Source: return &e_.Source;
      case F::Trigger: return &e_.Trigger;
      case F::Prompt: return &e_.Prompt;
      case F::ToolName: return &e_.ToolName;
      case F::ToolUseID: return &e_.ToolUseID;
      case F::PermissionMode: return &e_.PermissionMode;
      case F::Notification: return &e_.Notification;
      case F::AgentID: return &e_.AgentID;
      case F::LastMessage: return &e_.LastMessage;
      case F::Error: return &e_.Error;
      default: return nullptr;
    }
  }

  // A task of the list: counted as running unless its status says it is done.
  void task() {
    *running_ += 1;
    taskStatus_.clear();
    status_ = false;
  }
  void taskEnd() {
    if (std::find(DoneTasks.begin(), DoneTasks.end(), taskStatus_) != DoneTasks.end()) *running_ -= 1;
  }

  void beginInput() {
    raw_.emplace(KeptInput, 32, KeptInput);
    shown_.emplace(ShownInput, 0, ShownText);
    digest_.emplace();
  }
  void clearInput() {
    e_.RawInput.clear();
    e_.InputDigest.clear();
    e_.InputDigestAsked.clear();
    e_.InputShown = {};
  }
  void endScalarInput() { endInput(false); }
  void endInput(bool object) {
    clearInput();
    if (!raw_->Over()) {
      e_.RawInput = raw_->Take().dump(-1, ' ', false, json::Value::error_handler_t::replace);
    } else {
      std::tie(e_.InputDigest, e_.InputDigestAsked) = digest_->Sums();
      std::string shown = "{}";
      if (object && !shown_->Over()) shown = shown_->Take().dump(-1, ' ', false, Sorted::error_handler_t::replace);
      e_.InputShown = json::RawJSON{shown.size() > ShownInput ? "{}" : shown};
    }
    raw_.reset();
    shown_.reset();
    digest_.reset();
  }

  HookEvent e_;
  int depth_ = 0;
  bool object_ = false;  // the body is an object
  F field_ = F::None;    // the top-level member being read
  bool exact_ = false;   // its key is exactly "tool_input"
  bool input_ = false;   // within a "tool_input" record
  int sub_ = 0;          // within "tool_input": 1 "file_path", 2 "notebook_path"
  bool tasks_ = false;   // within a "background_tasks" list
  bool status_ = false;  // within a task: its "status"
  std::string taskStatus_;
  std::optional<int64_t> running_;
  std::string key_, text_;
  std::optional<Builder<json::Value>> raw_;
  std::optional<Builder<Sorted>> shown_;
  std::optional<InputDigest> digest_;
};

// One large body at a time; the others wait for their turn.
class Turns {
 public:
  bool Take(const Ctx& ctx) {
    auto wake = ctx.OnDone([this] {
      base::Lock l(mu_);
      cv_.notify_all();
    });
    base::UniqueLock l(mu_);
    cv_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return !busy_ || ctx.Done(); });
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  void Give() {
    base::Lock l(mu_);
    busy_ = false;
    cv_.notify_all();
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  bool busy_ QM_GUARDED_BY(mu_) = false;
};

Turns& turns() {
  static Turns t;
  return t;
}

std::atomic<int> reading{0}, mostReading{0};

// Counts a large read while it runs.
class Reading {
 public:
  Reading() {
    int now = ++reading;
    for (int most = mostReading.load(); now > most && !mostReading.compare_exchange_weak(most, now);) {
    }
  }
  ~Reading() { --reading; }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
};

std::optional<size_t> announced(const http::Request& req) {
  std::string_view v = req.header.Get("Content-Length");
  if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(std::string(v));
}

}  // namespace

int LargeHookReadsAtOnceForTest() { return mostReading.exchange(0); }

HookBody readHookBody(const http::Request& req) {
  std::string head;
  HookReader h;
  std::optional<json::StreamReader> large;
  std::optional<Reading> counted;
  bool taken = false;
  int refused = 0;
  auto goLarge = [&]() -> Status {
    if (!turns().Take(req.ctx)) {
      refused = 503;
      return Fail(base::New("busy"));
    }
    taken = true;
    counted.emplace();
    large.emplace(h);
    return {};
  };
  auto feed = [&](std::string_view piece) -> Status {
    if (auto st = large->Feed(piece); !st) {
      refused = 400;
      return st;
    }
    return {};
  };
  Status st;
  if (auto n = announced(req); n && *n > LargeHookBody) st = goLarge();
  if (st)
    st = req.ReadBodyTo(MaxHookBody, [&](std::string_view piece) -> Status {
      if (large) return feed(piece);
      if (head.size() + piece.size() <= LargeHookBody) {
        head.append(piece);
        return {};
      }
      if (auto g = goLarge(); !g) return g;
      std::string held = std::move(head);
      head = std::string();
      if (auto f = feed(held); !f) return f;
      return feed(piece);
    });
  if (large && st) {
    if (auto end = large->End(); !end) {
      refused = 400;
      st = end;
    }
  }
  counted.reset();
  if (taken) turns().Give();
  if (!st) return HookBody{{}, refused ? refused : 413};
  if (!large) {
    auto e = parseHook(head);
    if (!e) return HookBody{{}, 400};
    return HookBody{std::move(*e), 0};
  }
  auto e = h.Finish();
  if (!e) return HookBody{{}, 400};
  return HookBody{std::move(*e), 0};
}

}  // namespace qm::claude
