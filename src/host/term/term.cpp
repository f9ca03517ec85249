#include "host/term/term.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "host/api/errors.hpp"
#include "host/api/pool.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/guard/guard.hpp"
#include "lib/id/id.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/sysproc/sysproc.hpp"
#include "lib/base/sync.hpp"

extern char** environ;

namespace qm::term {

using namespace std::chrono_literals;

namespace {

constexpr size_t ReadBuffer = 32768;  // also what a loop takes in one turn, at most
constexpr size_t FloodRead = 1024;    // a read this long may have more behind it
constexpr auto DrainWait = 500ms;     // for the output still in the terminal, twice
constexpr auto EndWait = 3s;          // for the program to be reaped once ended

int clamp(int v, int def, int most) {
  if (v <= 0) return def;
  return std::min(v, most);
}

// The last element of a program's name without its extension ("/usr/bin/zsh" is
// "zsh").
std::string programTitle(const std::string& program) {
  std::string base = program;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (auto s = base.rfind('/'); s != std::string::npos && base.size() > 1) base = base.substr(s + 1);
  if (auto dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
  return base;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char a = s[s.size() - suffix.size() + i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> HostEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.rfind("TERM=", 0) == 0) continue;
    out.emplace_back(v);
  }
  out.emplace_back("TERM=xterm-256color");
  return out;
}

bool WindowName(std::string_view by) {
  if (by.size() > 64) return false;
  for (char c : by) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- reading on an event loop ----

namespace asio = boost::asio;

// The output read on an offered event loop, from a copy of the controlling
// side's descriptor that it alone owns and closes. Only the loop's pending
// operations hold it, so it goes with them, also when the loop is destroyed;
// once it is gone, the reading task (or the next offer) may read again.
class LoopOffers::LoopRead : public std::enable_shared_from_this<LoopOffers::LoopRead> {
 public:
  LoopRead(std::shared_ptr<LoopOffers> offers, std::shared_ptr<detail::output> out, asio::any_io_executor ex,
           base::Fd fd)
      : offers_(std::move(offers)), out_(std::move(out)), ex_(std::move(ex)), fd_(std::move(fd)) {}
  ~LoopRead() {
    {
      base::Lock l(offers_->mu_);
      offers_->onLoop_ = false;
      // Gone without being stopped: its loop ended (or could not read), and
      // nothing more is handed to that loop.
      if (!stopped_) std::erase_if(offers_->offers_, [&](const Offered& o) { return o.ex == ex_; });
    }
    offers_->cv_.notify_all();
  }
  LoopRead(const LoopRead&) = delete;
  LoopRead& operator=(const LoopRead&) = delete;

  const asio::any_io_executor& Executor() const { return ex_; }

  // On the loop: the first read.
  void Begin() {
    if (stopped_) return;
    {
      base::Lock l(offers_->mu_);
      if (offers_->over_) return;
    }
    sd_.emplace(ex_);
    boost::system::error_code ec;
    sd_->assign(fd_.Release(), ec);
    if (ec) return;
    buf_.resize(ReadBuffer);
    read();
  }
  // On the loop: no more reads; the descriptor closes.
  void Stop() {
    stopped_ = true;
    boost::system::error_code ec;
    if (sd_) sd_->close(ec);
  }

 private:
  void read() {
    sd_->async_read_some(asio::buffer(buf_), [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
      self->got(ec, n);
    });
  }
  void got(const boost::system::error_code& ec, size_t n) {
    // A read that completed before the stop still hands its bytes on.
    if (stopped_) {
      if (n > 0) out_->publish(std::string_view(buf_.data(), n));
      return;
    }
    // What else is there already is taken now, and published at once: a
    // program that prints fast waits for room in the terminal, so the next
    // read should not wait for the loop's next turn. A short read (an echo, a
    // prompt) is not a flood: looking again would only cost a failed read.
    while (!ec && n >= FloodRead && n < buf_.size()) {
      ssize_t r = ::read(sd_->native_handle(), buf_.data() + n, buf_.size() - n);
      if (r > 0) n += size_t(r);
      else if (r < 0 && errno == EINTR) continue;
      else break;  // nothing more now; a fault shows in the next read
    }
    if (n > 0) out_->publish(std::string_view(buf_.data(), n));
    if (ec) {
      // The end of the output: the last holder of the terminal side has gone.
      {
        base::Lock l(offers_->mu_);
        offers_->over_ = true;
      }
      offers_->cv_.notify_all();
      return;
    }
    read();
  }

  const std::shared_ptr<LoopOffers> offers_;
  const std::shared_ptr<detail::output> out_;
  const asio::any_io_executor ex_;
  base::Fd fd_;  // until Begin
  std::optional<asio::posix::stream_descriptor> sd_;
  std::string buf_;
  bool stopped_ = false;
};

LoopOffers::LoopOffers() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

uint64_t LoopOffers::Offer(asio::any_io_executor ex) {
  if (!ex) return 0;
  uint64_t id;
  {
    base::Lock l(mu_);
    if (over_) return 0;
    id = ++nextID_;
    offers_.push_back(Offered{id, std::move(ex)});
  }
  // The reading task's read gives way.
  uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  return id;
}

void LoopOffers::Withdraw(uint64_t id) {
  if (id == 0) return;
  std::shared_ptr<LoopRead> reading;
  {
    base::Lock l(mu_);
    std::erase_if(offers_, [id](const Offered& o) { return o.id == id; });
    if (onLoop_ && loopOffer_ == id) reading = loop_.lock();
  }
  // Usually called on that loop itself, and then it stops right here.
  if (reading) asio::dispatch(reading->Executor(), [reading] { reading->Stop(); });
}

bool LoopOffers::OnLoopForTest() const {
  base::Lock l(mu_);
  return onLoop_;
}

// ---- starting ----

Result<std::shared_ptr<Term>> Term::start(const std::string& id, const Spec& spec, const base::Clock& clock,
                                          api::BlockingPool& pool) {
  if (spec.Dir.empty()) return Fail(api::Errorf(api::CodeInvalid, "no folder was named for the terminal"));
  struct stat st;
  if (::stat(spec.Dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return Fail(api::Errorf(api::CodeNotFound, "the folder %s does not exist", spec.Dir));
  } else if (!S_ISDIR(st.st_mode)) {
    return Fail(api::Errorf(api::CodeNotFound, "the folder %s does not exist", spec.Dir));
  }

  std::string program;
  std::vector<std::string> args;
  if (spec.Argv.empty()) {
    const char* sh = std::getenv("SHELL");
    program = sh && *sh ? sh : "/bin/sh";
  } else {
    program = spec.Argv[0];
    args.assign(spec.Argv.begin() + 1, spec.Argv.end());
  }
  // Only the absolute folders of PATH are searched, so a program planted in the
  // working folder never runs in its stead.
  auto found = proctree::LookPath(program);
  if (!found) return Fail(api::Errorf(api::CodeNotFound, "%s was not found on PATH", program));
  std::string path = *found;
  if (path.empty() || path[0] != '/') {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return Fail(base::PathErr("abs", path, ec.value()));
    path = abs.lexically_normal().string();
  }
  std::string title = spec.Title.empty() ? programTitle(program) : spec.Title;

  // Out of descriptors is the host's state, not a fault: the user can close some.
  auto tooMany = [] { return api::CodedErr(api::CodeUnavailable, sysproc::TooManyOpenSentence("the terminal")); };
  auto p = pty::New();
  if (!p) {
    if (sysproc::TooManyOpen(p.error())) return Fail(tooMany());
    return Fail(base::Errorf("term: open pty: %w", p.error()));
  }
  std::unique_ptr<pty::UnixPty> pt = std::move(*p);
  int cols = clamp(spec.Cols, DefaultCols, MaxCols);
  int rows = clamp(spec.Rows, DefaultRows, MaxRows);
  if (auto r = pt->Resize(cols, rows); !r) {
    (void)pt->Close();
    return Fail(base::Errorf("term: size pty: %w", r.error()));
  }

  pty::Cmd cmd = pt->Command(path, args);
  cmd.Dir = spec.Dir;
  std::vector<std::string> env = spec.Env ? *spec.Env : HostEnv();
  env.emplace_back(TerminalMark);
  // A batch file must not find programs in its working folder either.
  if (endsWithFold(path, ".cmd") || endsWithFold(path, ".bat")) env.emplace_back("NoDefaultCurrentDirectoryInExePath=1");
  cmd.Env = std::move(env);
  if (auto s = cmd.Start(); !s) {
    (void)pt->Close();
    if (sysproc::TooManyOpen(s.error())) return Fail(tooMany());
    Error e = sysproc::StartError(sysproc::ThisSystem(), spec.Dir, s.error());
    return Fail(base::Errorf("term: start %s: %w", program, e));
  }

  auto t = std::make_shared<Term>(Private{}, id, spec, std::move(title), cols, rows, std::move(pt), std::move(cmd),
                                  clock, pool);
  t->begin();
  return t;
}

Term::Term(Private, std::string id, Spec spec, std::string title, int cols, int rows, std::unique_ptr<pty::UnixPty> p,
           pty::Cmd cmd, const base::Clock& clock, api::BlockingPool& pool)
    : id_(std::move(id)),
      project_(std::move(spec.Project)),
      owned_(spec.Owned),
      pty_(std::move(p)),
      cmd_(std::move(cmd)),
      out_(std::make_shared<detail::output>(clock)),
      loops_(std::make_shared<LoopOffers>()),
      pool_(pool),
      title_(std::move(title)),
      cols_(cols),
      rows_(rows) {
  base::Lock l(mu_);  // not shared yet; taken for the lock rules
  noteInfo();
}

void Term::noteInfo() {
  base::Lock l(infoMu_);
  info_ = proto::Terminal{id_, title_, cols_, rows_, sizedBy_};
}

void Term::begin() {
  pumpThread_ = std::thread([this] { pump(); });
  waitThread_ = std::thread([this] { waitTask(); });
}

Term::~Term() {
  Close();
  if (waitThread_.joinable()) waitThread_.join();
  if (pumpThread_.joinable()) pumpThread_.join();
}

// ---- the terminal's tasks ----

void Term::pump() {
  LoopOffers& lo = *loops_;
  try {
    std::string buf(ReadBuffer, '\0');
    for (;;) {
      {
        base::UniqueLock l(lo.mu_);
        // While a loop reads, this task waits for it to be done.
        lo.cv_.wait(l.native(), [&]() QM_REQUIRES(lo.mu_) { return lo.over_ || !lo.onLoop_; });
        if (lo.over_) break;
        // Emptied under the lock: an offer made after the look below wakes the read.
        uint64_t n;
        if (lo.wake_) (void)!::read(lo.wake_.get(), &n, sizeof n);
        if (!lo.offers_.empty()) {
          handOver(lo);
          continue;
        }
      }
      auto n = pty_->ReadOr(buf.data(), buf.size(), lo.wake_.get());
      if (!n) break;
      if (*n > 0) out_->publish(std::string_view(buf.data(), *n));
    }
  } catch (...) {
    guard::Recover("reading a terminal");
  }
  {
    base::Lock l(lo.mu_);
    lo.over_ = true;
  }
  pumped_.Set();
}

void Term::handOver(LoopOffers& lo) {
  LoopOffers::Offered o = lo.offers_.front();
  base::Fd fd;
  (void)pty_->Control([&](int m) -> Status {
    fd = base::Fd(::fcntl(m, F_DUPFD_CLOEXEC, 3));
    return {};
  });
  if (!fd) {
    // No descriptor to spare: this task keeps reading, and the offer is spent.
    lo.offers_.pop_front();
    return;
  }
  auto r = std::make_shared<LoopOffers::LoopRead>(loops_, out_, o.ex, std::move(fd));
  lo.loop_ = r;
  lo.loopOffer_ = o.id;
  lo.onLoop_ = true;
  asio::post(o.ex, [r] { r->Begin(); });
}

void Term::waitTask() {
  try {
    (void)cmd_.Wait();
    const auto& ps = cmd_.ProcessState;
    exitCode_ = ps && ps->Signal == 0 ? ps->Status : -1;
    reaped_.Set();
    // Output still in the terminal drains first; a process the program left
    // holding the terminal does not keep the output open for long.
    pumped_.WaitFor(DrainWait);
    release();
    pumped_.WaitFor(DrainWait);
    out_->end();
  } catch (...) {
    guard::Recover("waiting for a terminal");
  }
  reaped_.Set();
  done_.Set();
}

void Term::release() {
  base::Lock l(mu_);
  if (released_) return;
  std::shared_ptr<LoopOffers::LoopRead> reading;
  {
    base::Lock o(loops_->mu_);
    loops_->over_ = true;
    reading = loops_->loop_.lock();
  }
  loops_->cv_.notify_all();
  // A loop that reads lets its copy of the descriptor go when it next runs.
  if (reading) asio::post(reading->Executor(), [reading] { reading->Stop(); });
  // Wakes the reading task and any writer, waits for them to leave the
  // pseudo-terminal, then closes it.
  (void)pty_->Close();
  released_ = true;
}

void Term::drain() {
  try {
    for (;;) {
      std::string chunk;
      {
        base::Lock l(inMu_);
        chunk.swap(queued_);
        writing_ = !chunk.empty();
        if (chunk.empty()) return;
      }
      (void)Write(chunk);
    }
  } catch (...) {
    guard::Recover("draining a terminal");
    base::Lock l(inMu_);
    writing_ = false;
  }
}

// ---- the terminal's operations ----

int Term::ExitCode() const { return done_.IsSet() ? exitCode_.load() : -1; }

std::string Term::title() const {
  base::Lock l(mu_);
  return title_;
}

Error Term::ended() const { return api::Errorf(api::CodeNotFound, "the process in %s has ended", title()); }

proto::Terminal Term::Info() const {
  base::Lock l(infoMu_);
  return info_;
}

proto::Terminal Term::Rename(std::string title) {
  base::Lock l(mu_);
  title_ = std::move(title);
  noteInfo();
  return proto::Terminal{id_, title_, cols_, rows_, sizedBy_};
}

Result<size_t> Term::Write(std::string_view b) {
  if (reaped_.IsSet()) return Fail(ended());
  auto n = pty_->Write(b);
  if (!n) return Fail(ended());
  return *n;
}

namespace {
bool sameCaller(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace

Status Term::Input(std::string_view b, const std::weak_ptr<const void>& from) {
  if (reaped_.IsSet()) return Fail(ended());
  bool full = false, direct = false;
  {
    base::Lock l(inMu_);
    const bool named = !sameCaller(from, {});
    auto behind = named ? std::ranges::find_if(refusedFor_, [&](const auto& w) { return sameCaller(w, from); })
                        : refusedFor_.end();
    if (behind != refusedFor_.end()) {
      // sent before its caller heard that the one ahead was refused: refused with it, once
      refusedFor_.erase(behind);
      full = true;
    } else if (queued_.size() + b.size() > MaxQueued) {
      full = true;
      if (named) {
        std::erase_if(refusedFor_, [](const auto& w) { return w.expired(); });
        refusedFor_.push_back(from);
      }
    } else if (writing_) {
      queued_.append(b);
    } else {
      writing_ = true;
      direct = true;
    }
  }
  if (full) return Fail(api::Errorf(api::CodeTooLarge, "%s has stopped accepting input", title()));
  if (!direct) return {};
  // Nothing waits before these bytes: what the terminal takes now goes in from
  // here, without a hand-off; only a rest it cannot take yet waits for the
  // draining task. A failed write drops the bytes, as the draining task does.
  size_t n = b.size();
  if (auto w = pty_->TryWrite(b)) n = *w;
  bool startDrain = false;
  {
    base::Lock l(inMu_);
    if (n < b.size()) queued_.insert(0, b.substr(n));
    if (queued_.empty()) writing_ = false;
    else startDrain = true;
  }
  if (startDrain) pool_.Submit([self = shared_from_this()] { self->drain(); });
  return {};
}

Result<bool> Term::Resize(int cols, int rows, const std::string& by, const ResizeNotify& notify) {
  if (cols <= 0 || rows <= 0) return Fail(api::Errorf(api::CodeInvalid, "a terminal cannot be %d by %d", cols, rows));
  if (!WindowName(by))
    return Fail(api::Errorf(api::CodeInvalid, "a window names itself in up to 64 letters, digits, - and _"));
  base::Lock l(mu_);
  cols = std::min(cols, MaxCols);
  rows = std::min(rows, MaxRows);
  if (released_ || (cols == cols_ && rows == rows_ && by == sizedBy_)) return false;
  if (cols != cols_ || rows != rows_) {
    if (auto r = pty_->Resize(cols, rows); !r) return Fail(base::Errorf("term: resize: %w", r.error()));
    cols_ = cols;
    rows_ = rows;
  }
  sizedBy_ = by;
  noteInfo();
  if (notify) notify(id_, title_, cols_, rows_, by);
  return true;
}

void Term::Close() {
  // Forgetting may drop the manager's reference; the terminal stays whole until
  // Close returns (none is left when Close comes from the destructor).
  auto self = weak_from_this().lock();
  std::call_once(closeOnce_, [this] {
    if (cmd_.Process) cmd_.Process->End(&reaped_, EndWait);
    release();
    if (Manager* m = owner_.load()) m->forget(id_);
  });
}

Result<detail::output::Attached> Term::Attach(Budget budget, bool remote) {
  return out_->attach(std::move(budget), remote);
}

void Term::Print(std::string_view text) { out_->publish(text); }

void Term::EndCommand() {
  if (cmd_.Process) cmd_.Process->EndChildren(&reaped_, EndWait);
}

size_t Term::QueuedForTest() const {
  base::Lock l(inMu_);
  return queued_.size();
}

// ---- Manager ----

Manager::Manager(ManagerOptions o)
    : clock_(o.Clock ? *o.Clock : base::SystemClock()),
      ownPool_(o.Pool ? nullptr : std::make_unique<api::BlockingPool>()),
      pool_(o.Pool ? *o.Pool : *ownPool_) {}

Manager::~Manager() { CloseAll(); }

Result<std::shared_ptr<Term>> Manager::Start(const Spec& spec) {
  auto t = Term::start("t-" + id::New(8), spec, clock_, pool_);
  if (!t) return Fail(t.error());
  {
    base::Lock l(mu_);
    if (!closed_) {
      (*t)->owner_ = this;
      (*t)->seq_ = ++seq_;
      terms_[(*t)->ID()] = *t;
      return *t;
    }
  }
  (*t)->Close();
  return Fail(api::Errorf(api::CodeUnavailable, "Quillmere is shutting down"));
}

Result<std::shared_ptr<Term>> Manager::Get(const std::string& id) const {
  base::Lock l(mu_);
  auto it = terms_.find(id);
  if (it == terms_.end()) return Fail(api::Errorf(api::CodeNotFound, "that terminal is closed"));
  return it->second;
}

std::vector<proto::Terminal> Manager::Shells(const std::string& project) const {
  // Read under the lock, holding no terminal: the last reference to a closed
  // one never goes here (a caller on an event loop must not join its tasks).
  std::vector<std::pair<uint64_t, proto::Terminal>> of;
  {
    base::Lock l(mu_);
    for (auto& [id, t] : terms_)
      if (t->Project() == project) of.emplace_back(t->Seq(), t->Info());
  }
  std::sort(of.begin(), of.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<proto::Terminal> out;
  out.reserve(of.size());
  for (auto& [seq, info] : of) out.push_back(std::move(info));
  return out;
}

std::vector<pid_t> Manager::PIDs() const {
  base::Lock l(mu_);
  std::vector<pid_t> out;
  for (auto& [id, t] : terms_) out.push_back(t->PID());
  return out;
}

void Manager::CloseAll() {
  std::vector<std::shared_ptr<Term>> all;
  {
    base::Lock l(mu_);
    closed_ = true;
    for (auto& [id, t] : terms_) all.push_back(t);
  }
  std::vector<std::thread> closing;
  closing.reserve(all.size());
  for (auto& t : all) closing.emplace_back([t] { t->Close(); });
  for (auto& c : closing) c.join();
}

void Manager::forget(const std::string& id) {
  std::shared_ptr<Term> gone;
  base::Lock l(mu_);
  auto it = terms_.find(id);
  if (it == terms_.end()) return;
  gone = std::move(it->second);
  terms_.erase(it);
}

}  // namespace qm::term
