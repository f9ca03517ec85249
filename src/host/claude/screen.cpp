// Screen reading: every launch has a local reader on its terminal's output that
// notes signs of life and reads a few phrases Claude Code shows but no hook
// event reports (an interrupted turn, a permission answered in the terminal, a
// question before the session begins).
#include <algorithm>
#include <thread>

#include "host/api/text.hpp"
#include "host/claude/claude.hpp"
#include "host/claude/screen.hpp"
#include "host/claude/requests.hpp"
#include "host/claude/session.hpp"
#include "host/term/buffer.hpp"
#include "lib/guard/guard.hpp"

namespace qm::claude {

using detail::Session;
namespace st = proto::state;

namespace {

// 64 times 1,048,576, or 67,108,864. Used when a ScreenBudget has no positive maximum of its own.
constexpr int64_t ScreenLimit = int64_t(64) << 20;
// Counted in raw bytes, so escape sequences within a phrase use up part of the window. It must
// stay longer than the phrases searched for.
constexpr size_t CarryBytes = 64;
constexpr auto AttachRetry = std::chrono::seconds(1);
constexpr std::string_view LostNotice =
    "Quillmere stopped following this session's screen; restart the session to follow it again.";

// Unicode white space, as the startup phrases are compared without it.
bool space(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Goes character by character, so a space of several bytes, such as the no-break space C2 A0, is
// dropped whole, and other characters keep their bytes.
std::string withoutSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, n; i < s.size(); i += n) {
    char32_t r = api::DecodeRune(s, i, n);
    if (!space(r)) out.append(s.substr(i, n));
  }
  return out;
}

const std::vector<std::string>& startupPhrases() {
  static const std::vector<std::string> phrases = [] {
    std::vector<std::string> p;
    for (std::string_view t : {"Quick safety check", "trust this folder", "Yes, I trust", "Yes, I accept",
                               "New MCP server"})
      p.push_back(withoutSpace(t));
    return p;
  }();
  return phrases;
}

// The idle input line's footer, white space left out.
const std::string& shortcutsPhrase() {
  static const std::string p = withoutSpace("for shortcuts");
  return p;
}

// One shared value, so that watchScreen can tell a reader that never got attached from a read that
// failed.
const Error& errNotAttached() {
  static const Error e = base::New("claude: the screen reader is not attached");
  return e;
}

}  // namespace

// One pass over the bytes. Each kind of sequence moves i to its last byte, and the loop's own step
// then goes past it.
std::string stripEscapes(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    unsigned char c = b[i];
    if (c == 0x1b) {
      // An escape as the last byte has nothing to tell its kind. ScreenText keeps the raw bytes,
      // so the sequence is read whole with the next chunk.
      if (i + 1 >= b.size()) break;
      unsigned char k = b[i + 1];
      // These four open a string that runs to a BEL or to an escape followed by a backslash.
      if (k == 'P' || k == ']' || k == '^' || k == '_') {
        size_t j = i + 2;
        for (; j < b.size(); ++j) {
          if (b[j] == 0x07) break;
          if (b[j] == 0x1b && j + 1 < b.size() && b[j + 1] == '\\') {
            ++j;
            break;
          }
        }
        i = j;  // an unterminated string runs to the end
      } else if (k == '[') {
        // Parameters run up to a final byte from 64 to 126: in "\x1b[1;31m" that is the m.
        size_t j = i + 2;
        while (j < b.size() && !(b[j] >= 64 && b[j] <= 126)) ++j;
        i = j;
      } else {
        // Any other escape takes just the byte after it.
        ++i;
      }
      continue;
    }
    // c is unsigned, so the bytes of UTF-8 characters, 128 and up, pass as printable. Tabs and
    // carriage returns go.
    if (c == '\n' || c >= 32) out.push_back(char(c));
  }
  return out;
}

// White space is left out on both sides, so a phrase wrapped over two lines or drawn with odd gaps
// still matches.
bool showsStartupPrompt(std::string_view text) {
  std::string t = withoutSpace(text);
  for (const auto& p : startupPhrases())
    if (t.find(p) != std::string::npos) return true;
  return false;
}

// Takes n from the shared limit and returns the function that gives it back. A refusal changes
// nothing: with a limit of 100 and 60 held, another 60 would make 120 and fails. The function
// points to this budget, which must outlive it.
Result<std::function<void()>> ScreenBudget::reserve(int64_t n) {
  base::Lock l(mu_);
  int64_t limit = max_ > 0 ? max_ : ScreenLimit;
  if (held_ + n > limit) return Fail(base::New("claude: the screen readers hold all they may"));
  held_ += n;
  // Shared by all copies of the returned function, so the amount is given back once, whichever
  // copies are called and however often.
  auto done = std::make_shared<std::once_flag>();
  return std::function<void()>([this, n, done] {
    std::call_once(*done, [&] {
      base::Lock l(mu_);
      held_ -= n;
    });
  });
}

int64_t ScreenBudget::held() const {
  base::Lock l(mu_);
  return held_;
}

// The text returned begins with what was carried over, so a phrase can show up again in the next
// call. Callers must cope with seeing it twice.
std::string ScreenText::next(std::string_view chunk) {
  std::string all = carry_;
  all.append(chunk);
  std::string text = stripEscapes(all);
  // Raw bytes are kept and not the stripped text, because a sequence split between two chunks can
  // be dropped only when both halves are together.
  carry_ = all.size() > CarryBytes ? all.substr(all.size() - CarryBytes) : all;
  return text;
}

// The state picks which phrases count. The act is returned for the caller to carry out now, while
// armed stays set between calls and limits the caller's next read.
ScreenRules::Act ScreenRules::step(std::string_view state, std::string_view waitingFor, std::string_view text,
                                   base::SteadyTime now, std::chrono::nanoseconds going) {
  Act act = Act::None;
  bool asking = state == st::Waiting && waitingFor == "permission";
  if (state == st::Working) {
    // Later output does not disarm a working session; it only makes the quiet time start over.
    if (text.find("Interrupted") != std::string_view::npos) armed = true;
  } else if (asking) {
    // A prompt refused at the terminal posts no hook: the input line comes
    // back with its footer (drawn in pieces, so without spaces), and no
    // spinner follows. A prompt approved brings "esc to interrupt" instead.
    if (text.find("esc to interrupt") != std::string_view::npos) armed = false;
    else if (withoutSpace(text).find(shortcutsPhrase()) != std::string::npos) armed = true;
  } else {
    armed = false;
  }
  if (state == st::Starting && showsStartupPrompt(text)) act = Act::HeldAtStartup;
  if (asking) {
    bool check = true;
    // With going at 1500 ms the longest gap is 1000 ms. After a longer one the old burst is
    // dropped, and this same chunk may begin a new one.
    if (esc && now - last > going * 2 / 3) {
      esc.reset();  // a new burst starts
    } else if (esc) {
      check = false;
      // The phrase need not be in each chunk, only output that keeps coming: first seen at 0, then
      // anything at 800 and 1500 ms, gives the approval at 1500.
      if (now - *esc >= going) {
        act = Act::ApprovedAtDesk;
        esc.reset();
      }
    }
    // check is false for a chunk that continued a burst, so the chunk that completes one does not
    // begin the next as well.
    if (check && !esc && text.find("esc to interrupt") != std::string_view::npos) esc = now;
  } else {
    esc.reset();
  }
  // Set in every state, so the gap is measured from the previous chunk of any kind.
  last = now;
  return act;
}

// ---- the reader ----

namespace {

// The newest output of a terminal; a reader that fell behind or could not be
// attached is attached again, without its replay.
class ScreenOutput {
 public:
  ScreenOutput(Terminal& term, ScreenBudget& budget, const base::Clock& clock)
      : term_(term), budget_(budget), clock_(clock) {}
  ~ScreenOutput() { Close(); }

  // Blocks until there is new output. It returns an error when ctx ends or the reader fails for a
  // reason other than falling behind.
  Result<std::string> Next(const Ctx& ctx) {
    for (;;) {
      if (!reader_) {
        auto a = term_.Output([this](int64_t n) { return budget_.reserve(n); });
        if (!a) {
          // A refused attach, for example with the budget used up, is tried again each second. The
          // error comes out only when ctx ends during that wait.
          if (!clock_.Sleep(ctx, AttachRetry)) return Fail(errNotAttached());
          continue;
        }
        reader_ = std::move(a->reader);
        // The first reader of a launch reads the replay too: a question shown
        // before it attached still counts. A later one starts where it is.
        skip_ = first_ ? 0 : a->replay;
        first_ = false;
      }
      auto c = reader_->Next(ctx);
      if (!c) {
        // The loop attaches a new reader, which skips the replay.
        if (base::Is(c.error(), term::ErrFellBehind())) {
          reader_->Close();
          reader_.reset();
          continue;
        }
        return Fail(c.error());
      }
      // The replay can span several chunks. With 100 to skip and two chunks of 60, the first is
      // dropped whole, 40 remain, and the last 20 bytes of the second are returned. Empty chunks
      // are never handed on.
      if (skip_ >= c->size()) {
        skip_ -= c->size();
        continue;
      }
      std::string out = c->substr(skip_);
      skip_ = 0;
      return out;
    }
  }
  void Close() {
    if (reader_) reader_->Close();
    reader_.reset();
  }

 private:
  Terminal& term_;
  ScreenBudget& budget_;
  const base::Clock& clock_;
  std::unique_ptr<OutputReader> reader_;
  size_t skip_ = 0;
  bool first_ = true;
};

}  // namespace

// Blocks until the terminal ends, the manager closes or the output fails. The launch id goes to
// each method that touches the session, so a reader left from an earlier launch changes nothing.
void Manager::watchScreen(std::shared_ptr<Session> s, std::string launchId, std::shared_ptr<Terminal> term) {
  if (!term->HasOutput()) return;
  auto made = base::WithCancel(life_.first);
  Ctx ctx = made.first;
  CancelFunc cancel = made.second;
  // Ends a read that is blocked when the terminal finishes.
  term->Done().OnSet(cancel);
  ScreenOutput out(*term, screens_, clock_);
  ScreenText text;
  ScreenRules rules;
  std::string prev;
  Error fault = guard::Do("reading a session's screen", [&] {
    for (;;) {
      Result<std::string> chunk = Fail(base::New(""));
      bool timedOut = false;
      if (rules.armed) {
        // Wait at most the quiet time: an "Interrupted" or a refused prompt
        // followed by silence ends the turn.
        auto read = base::WithCancel(ctx);
        auto sleep = base::WithCancel(ctx);
        std::thread timer([&] {
          if (clock_.Sleep(sleep.first, quiet_)) {
            timedOut = true;
            read.second();
          }
        });
        chunk = out.Next(read.first);
        // The timer is joined before timedOut is looked at, which lets it be a plain bool. If
        // output and the end of the sleep coincide, the chunk wins, since timedOut is checked only
        // after a failed read.
        sleep.second();
        timer.join();
        read.second();
      } else {
        chunk = out.Next(ctx);
      }
      if (!chunk) {
        if (term->Done().IsSet() || life_.first.Done()) return;
        // The quiet time passed with no reader attached. That is no proof of a quiet screen, so
        // the turn is not ended.
        if (base::Is(chunk.error(), errNotAttached())) {
          rules.armed = false;
          continue;
        }
        if (rules.armed && timedOut) {
          interrupted(*s, launchId);
          rules.armed = false;
          continue;
        }
        if (!base::Is(chunk.error(), base::ErrEOF())) log_.Printf("claude: reading the screen of %s: %v", s->pub.ID, chunk.error());
        return;
      }
      auto [state, waiting] = sawOutput(*s, launchId);
      // A new turn starts with an empty window, or an "Interrupted" left from the turn before
      // would arm this one.
      if (state == st::Working && prev != st::Working) text.reset();
      std::string t = text.next(*chunk);
      prev = state;
      // The state was copied under the lock and may have changed since, so the methods called here
      // check it again.
      switch (rules.step(state, waiting, t, clock_.Steady(), going_)) {
        case ScreenRules::Act::HeldAtStartup:
          heldAtStartup(*s, launchId);
          break;
        case ScreenRules::Act::ApprovedAtDesk:
          approvedAtDesk(*s, launchId);
          break;
        case ScreenRules::Act::None:
          break;
      }
    }
  });
  out.Close();
  cancel();
  if (fault) lostScreen(*s, launchId);
}

// Clients are told only when a stuck mark is removed, not for each chunk. For an old launch both
// strings are empty, which makes the rules do nothing and disarm.
std::pair<std::string, std::string> Manager::sawOutput(Session& s, const std::string& launchId) {
  base::Lock l(core_.mu);
  if (s.pub.LaunchID != launchId) return {};
  s.lastSign = clock_.Now();
  s.idle.reset();
  if (!s.pub.StuckSince.empty()) {
    core_.unmark(s);
    core_.changed(s);
  }
  return {s.pub.State, s.pub.WaitingFor};
}

// Ends the turn only if the session still works or waits for permission. A card still open keeps
// it waiting, as a client may yet answer it.
void Manager::interrupted(Session& s, const std::string& launchId) {
  base::Lock l(core_.mu);
  bool asking = s.pub.State == st::Waiting && s.pub.WaitingFor == "permission";
  if (s.pub.LaunchID != launchId || (s.pub.State != st::Working && !asking) || requests_->openRequest(core_, s))
    return;
  core_.setState(s, st::Idle);
  s.pub.Tool.clear();
  core_.tell(s);
  core_.changed(s);
}

void Manager::approvedAtDesk(Session& s, const std::string& launchId) {
  base::Lock l(core_.mu);
  if (s.pub.LaunchID != launchId || s.pub.State != st::Waiting || s.pub.WaitingFor != "permission") return;
  core_.setState(s, st::Working);
  s.deskRan = true;
  core_.tell(s);
  core_.changed(s);
}

void Manager::heldAtStartup(Session& s, const std::string& launchId) {
  base::Lock l(core_.mu);
  if (s.pub.LaunchID != launchId || s.pub.State != st::Starting) return;
  core_.setState(s, st::Waiting);
  // Set after setState, which empties WaitingFor.
  s.pub.WaitingFor = "startup";
  s.pub.Tool.clear();
  // The start counts as begun although a question holds it, and begun is set only once.
  if (!s.begun.IsSet()) s.begun.Set();
  core_.tell(s);
  core_.changed(s);
}

// The state is left as it is; just the notice is added, and it is saved with the list.
void Manager::lostScreen(Session& s, const std::string& launchId) {
  base::Lock l(core_.mu);
  if (s.pub.LaunchID != launchId) return;
  s.screenLost = true;
  s.pub.Notice = std::string(LostNotice);
  core_.changed(s);
  core_.scheduleSave();
}

// Counts open questions. Only a working session turns to waiting, and only a wait for "spawn" is
// undone, so a permission prompt keeps its own state.
void Manager::Asking(const std::string& id, bool open) {
  base::Lock l(core_.mu);
  auto found = core_.find(id);
  if (!found) return;
  Session& s = **found;
  proto::Session before = s.pub;
  if (open) {
    ++s.asking;
    if (s.pub.State == st::Working) {
      core_.setState(s, st::Waiting);
      s.pub.WaitingFor = "spawn";
    }
  } else if (s.asking >= 2) {
    --s.asking;
  } else {
    // The last question closed, or a close with none open; the count does not go below 0.
    s.asking = 0;
    if (s.pub.State == st::Waiting && s.pub.WaitingFor == "spawn") core_.setState(s, st::Working);
  }
  // A second question while one is open changes nothing clients can see, so they are not told.
  if (json::Encode(before) != json::Encode(s.pub)) {
    core_.tell(s);
    core_.changed(s);
  }
}

}  // namespace qm::claude
