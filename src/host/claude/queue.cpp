// The prompt queue: one prompt a session takes as soon as it is at rest, typed
// into its terminal as a bracketed paste and an Enter.
#include "host/api/errors.hpp"
#include "host/api/text.hpp"
#include "host/claude/claude.hpp"
#include "host/claude/session.hpp"
#include "lib/json/writer.hpp"

namespace qm::claude {

using detail::Session;
namespace st = proto::state;

// Brings a prompt to the one form that is stored, compared and typed: trimmed, with each line
// break as a single CR. "  one\r\ntwo\rthree\n  " becomes "one\rtwo\rthree". Text that is not
// valid UTF-8 gives nullopt.
std::optional<std::string> queuedForm(std::string_view text) {
  if (!json::ValidUTF8(text)) return std::nullopt;
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      lf.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lf.push_back(text[i]);
    }
  }
  std::string_view t = base::TrimSpace(lf);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0, n; i < t.size(); i += n) {
    char32_t r = api::DecodeRune(t, i, n);
    // Tab, 32 to 126 and everything from 160 up is kept. ESC is 27, so a quoted "\x1b[201~"
    // shrinks to "[201~" and cannot end the bracketed paste early.
    if (r == '\n') out.push_back('\r');
    else if (r == '\t' || (r >= 32 && r <= 126) || r >= 160) out.append(t.substr(i, n));
    // Every other control character is dropped, so quoted text cannot type keys.
  }
  return out;
}

Result<proto::Session> Manager::Queue(const std::string& id, const std::string& text,
                                      const std::optional<std::string>& was) {
  auto q = queuedForm(text);
  // The limit counts bytes after normalising. An empty result passes and clears the queue.
  if (!q || q->size() > MaxPrompt)
    return Fail(api::Errorf(api::CodeInvalid, "a queued prompt is at most %d KB of text", int(MaxPrompt / 1024)));
  base::Lock l(core_.mu);
  auto found = core_.find(id);
  if (!found) return Fail(found.error());
  Session& s = **found;
  // `was` is the queued text the caller last saw; without it the change is unconditional.
  if (was && *was != s.pub.Queued) {
    if (!s.pub.Queued.empty())
      return Fail(api::Errorf(api::CodeConflict,
                              "the prompt queued for %s was changed on another device meanwhile, so yours was not "
                              "queued: look at it, then queue again",
                              s.pub.Name));
    return Fail(api::Errorf(api::CodeConflict,
                            "the prompt queued for %s was sent or taken away meanwhile, so yours was not queued: "
                            "queue it again",
                            s.pub.Name));
  }
  if (*q != s.pub.Queued) {
    s.pub.Queued = *q;
    s.queuedIn = s.pub.ConversationID;
    core_.scheduleSave();
    core_.changed(s);
  }
  return core_.publicCopy(s);
}

// Needs core_.mu held. `typing` limits a session to one pending timer.
void Manager::typeQueued(const std::shared_ptr<Session>& s) {
  if (s->pub.Queued.empty() || s->typing || !s->term || s->busy) return;
  if (s->pub.State != st::Idle && s->pub.State != st::Finished) return;
  s->typing = true;
  // The timer does not keep the session alive. It carries the launch and text it was armed for, so
  // typeNow can tell whether they still hold.
  std::weak_ptr<Session> w = s;
  std::string launchId = s->pub.LaunchID, text = s->pub.Queued;
  (void)o_.afterFunc(TypeAfter, [this, w, launchId, text] { typeNow(w, launchId, text); });
}

void Manager::typeNow(const std::weak_ptr<Session>& w, const std::string& launchId, const std::string& text) {
  std::shared_ptr<Terminal> term;
  std::shared_ptr<Session> s;
  std::string conversation;
  {
    base::Lock l(core_.mu);
    s = w.lock();
    if (!s) return;
    // Reset before the checks, since typeQueued below would otherwise return without arming a new
    // timer.
    s->typing = false;
    bool listed = std::find(core_.sessions.begin(), core_.sessions.end(), s) != core_.sessions.end();
    if (!listed) return;
    if (s->pub.LaunchID != launchId || s->pub.Queued != text || !s->term || s->busy ||
        (s->pub.State != st::Idle && s->pub.State != st::Finished)) {
      typeQueued(s);
      return;
    }
    term = s->term;
    conversation = s->queuedIn;
    // Taken under the lock before typing, so a later timer cannot type the same prompt again.
    s->pub.Queued.clear();
    core_.scheduleSave();
    core_.changed(*s);
  }
  // Typed without core_.mu, so writing to the terminal does not hold up other sessions. Inside the
  // paste markers a CR is text, not an Enter.
  auto pasted = term->Input("\x1b[200~" + text + "\x1b[201~");
  if (!pasted) {
    log_.Printf("claude: typing the queued prompt of %s: %v", s->pub.ID, pasted.error());
    // Nothing reached Claude Code: the prompt goes back unless another was
    // queued meanwhile or the session was launched again.
    base::Lock l(core_.mu);
    if (s->pub.Queued.empty() && s->pub.LaunchID == launchId &&
        std::find(core_.sessions.begin(), core_.sessions.end(), s) != core_.sessions.end()) {
      s->pub.Queued = text;
      s->queuedIn = conversation;
      core_.scheduleSave();
      core_.changed(*s);
    }
    return;
  }
  // A failure here is only logged: the text has already been pasted, and putting it back would
  // paste it twice.
  if (auto r = term->Input("\r"); !r) log_.Printf("claude: typing the queued prompt of %s: %v", s->pub.ID, r.error());
}

}  // namespace qm::claude
