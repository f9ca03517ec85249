// The host's terminals as sessions use them.
#include "host/claude/claude.hpp"
#include "host/term/term.hpp"

namespace qm::claude {

namespace {

// Passes each call on to the shared terminal, and keeps that terminal alive for as long as a
// session holds this wrapper.
class TermOf final : public Terminal {
 public:
  explicit TermOf(std::shared_ptr<term::Term> t) : t_(std::move(t)) {}
  // The inner Close gives no result to pass on, so this one reports success.
  Status Close() override {
    t_->Close();
    return {};
  }
  Event Done() const override { return t_->Done(); }
  int ExitCode() const override { return t_->ExitCode(); }
  std::string ID() const override { return t_->ID(); }
  Status Input(std::string_view bytes) override { return t_->Input(bytes); }
  pid_t PID() const override { return t_->PID(); }
  bool HasOutput() const override { return true; }
  Result<AttachedOutput> Output(Budget budget) override {
    auto a = t_->Output(std::move(budget));
    if (!a) return Fail(a.error());
    // Only the reader is moved out of the result, so the replay beside it is still there to hand
    // over.
    return AttachedOutput{std::make_unique<ReaderOf>(std::move(a->reader)), a->replay};
  }

 private:
  // Shares ownership of the reader, so it can outlive the TermOf that made it.
  class ReaderOf final : public OutputReader {
   public:
    explicit ReaderOf(std::shared_ptr<term::Reader> r) : r_(std::move(r)) {}
    Result<std::string> Next(const Ctx& ctx) override { return r_->Next(ctx); }
    void Close() override { r_->Close(); }

   private:
    std::shared_ptr<term::Reader> r_;
  };
  std::shared_ptr<term::Term> t_;
};

class TermsOf final : public Terminals {
 public:
  explicit TermsOf(term::Manager& m) : m_(m) {}
  Result<std::shared_ptr<Terminal>> Start(const term::Spec& spec) override {
    auto t = m_.Start(spec);
    if (!t) return Fail(t.error());
    // A failed start returns above, so a wrapper is made only around a started terminal.
    return std::shared_ptr<Terminal>(std::make_shared<TermOf>(std::move(*t)));
  }

 private:
  // Held by reference and not owned: the manager must outlive this object.
  term::Manager& m_;
};

}  // namespace

std::unique_ptr<Terminals> TerminalsOf(term::Manager& m) { return std::make_unique<TermsOf>(m); }

}  // namespace qm::claude
