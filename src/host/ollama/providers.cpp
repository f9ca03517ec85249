/*
 * Turns provider records into calls on the runtime and the runtime's failures into refusals a user
 * can act on. A session goes through Prepare and Release directly, while a download runs as a
 * background task whose outcome is told by status changes and the log. Each download leaves a
 * small note on disk before it begins; the note goes when the download ends by itself or is
 * cancelled, and stays when the host shuts down, which is how Resume knows what to go on with.
 * Closing cancels the downloads and waits for them before it closes the runtime they use.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/api/errors.hpp"
#include "host/ollama/detail.hpp"
#include "lib/base/closer.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"
#include "lib/guard/guard.hpp"
#include "lib/id/id.hpp"
#include "lib/store/store.hpp"

namespace qm::ollama {

namespace {

// What a note holds: enough to find the provider again and to see whether its model has changed
// since.
struct Note {
  std::string ID, Model;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Note::ID), json::Field("model", &Note::Model)};
  }
};

// Resume reads no more than this of a note.
inline constexpr size_t MaxNoteBytes = 64u << 10;

// The one translation from the runtime's status to the protocol's, used both for pushed changes
// and for asked ones.
proto::ProviderStatus record(const std::string& id, const Status& s) {
  return proto::ProviderStatus{.ID = id,
                               .State = s.State,
                               .VRAM = int64_t(s.VRAM),
                               .Reason = s.Reason,
                               .Code = s.Code,
                               .Warning = s.Warning,
                               .Completed = s.Completed,
                               .Total = s.Total};
}

}  // namespace

// The known causes are found through their wrapping, so an error that carries a model name or
// sizes is still recognised. Whatever is not listed becomes "unavailable" with the explained text.
Error Refusal(const std::string& model, const Error& err, const provider::Provider& p) {
  if (base::Is(err, ErrNotInstalled()))
    return provider::Refuse("Ollama is not installed on this machine", "Get it from " + std::string(Website));
  if (base::Is(err, ErrDownloading())) return provider::Refuse(p.Model + " is being downloaded", "Wait for the download to finish");
  if (base::Is(err, ErrModelMissing())) {
    // A session may ask for another model than the provider's. The Settings page downloads only
    // the provider's own, so for another one the advice is the ollama command instead.
    if (!SameModel(model, p.Model))
      return provider::Refuse(model + " is not downloaded",
                              "Download it with ollama pull " + model + ", or choose " + p.Model);
    return provider::Refuse(p.Model + " is not downloaded", "Download it on the Providers page in Settings");
  }
  return api::Errorf(api::CodeUnavailable, "%s", Explain(err));
}

Providers::Providers(std::string notes, std::function<void(const proto::ProviderStatus&)> changed, Logger* log,
                     Options opts)
    : log_(log ? log : &base::Discard()), notes_(std::move(notes)) {
  // Without a callback, a changed already set in opts is left in place.
  if (changed) opts.changed = [changed](const std::string& id, const ollama::Status& s) { changed(record(id, s)); };
  auto [c, cancel] = base::WithCancel(Ctx::Background());
  ctx_ = c;
  cancel_ = cancel;
  rt_ = std::make_unique<ollama::Runtime>(std::move(opts));
}

Providers::~Providers() { Close(); }

std::shared_ptr<Providers> ForProviders(std::string notes, std::function<void(const proto::ProviderStatus&)> changed,
                                        Logger* log, Options opts) {
  return std::make_shared<Providers>(std::move(notes), std::move(changed), log, std::move(opts));
}

std::unique_ptr<Module> Module::New(Deps d) {
  // The notifier may be empty; the check is made at each status, so the runtime always has a
  // callback to call.
  auto changed = [n = std::move(d.status)](const proto::ProviderStatus& s) {
    if (n) n(s);
  };
  return std::unique_ptr<Module>(
      new Module(ForProviders(d.dataDir + "/downloads", std::move(changed), d.log, std::move(d.options))));
}

// A model named by the session replaces the provider's for this call only, and the refusal is
// worded for the model that was really tried.
Result<std::string> Providers::Prepare(const Ctx& ctx, const provider::Provider& p, const std::string& model) {
  Spec s = SpecOf(p);
  if (!model.empty()) s.Model = model;
  auto addr = rt_->Prepare(ctx, s);
  if (!addr) return Fail(Refusal(s.Model, addr.error(), p));
  return addr;
}

void Providers::Release(const provider::Provider& p) { rt_->Release(SpecOf(p)); }

proto::ProviderStatus Providers::Status(const provider::Provider& p) { return record(p.ID, rt_->StatusOf(p.ID)); }

// Success means only that the download was started. The id is entered in pulling_ under the same
// lock as the check, so of two calls at once one gets the conflict.
qm::Status Providers::Download(const provider::Provider& p) {
  {
    base::Lock l(mu_);
    if (ctx_.Done()) return Fail(api::Errorf(api::CodeUnavailable, "Quillmere is shutting down"));
    if (pulling_.count(p.ID)) return Fail(api::Errorf(api::CodeConflict, "%s is already being downloaded", p.Model));
    pulling_.insert(p.ID);
  }
  // Written before the task starts, so a host that dies early in the transfer still finds the
  // note. A note that cannot be written is logged and the download goes on.
  noteDownload(p);
  bool started = tasks_.Go("pulling a model", [this, p] {
    // Runs after dropNote below. In the other order a new download of the same provider could
    // write its note and have this task delete it.
    base::Defer done([&] {
      base::Lock l(mu_);
      pulling_.erase(p.ID);
    });
    auto st = rt_->Pull(ctx_, nullptr, SpecOf(p));
    if (!st) log_->Printf("ollama: downloading %s for %s: %v", p.Model, p.Name, st.error());
    // A cancelled ctx_ means the host is closing: the note stays for Resume. After success,
    // failure or the user's cancel it is removed.
    if (!ctx_.Done()) dropNote(p.ID);
  });
  if (!started) {
    base::Lock l(mu_);
    pulling_.erase(p.ID);
    return Fail(api::Errorf(api::CodeUnavailable, "Quillmere is shutting down"));
  }
  return {};
}

qm::Status Providers::CancelDownload(const provider::Provider& p) {
  auto st = rt_->CancelPull(p.ID);
  if (!st && base::Is(st.error(), ErrNoDownload()))
    return Fail(api::Errorf(api::CodeConflict, "%s is not being downloaded", p.Model));
  return st;
}

std::string Providers::NotePath(const std::string& id) const {
  // The id becomes a file name, so one that is not valid gets no path, and noteDownload and
  // dropNote then do nothing.
  if (notes_.empty() || !id::Valid(id)) return "";
  return base::Join({notes_, id + ".json"});
}

void Providers::noteDownload(const provider::Provider& p) {
  std::string path = NotePath(p.ID);
  if (path.empty()) return;
  qm::Status st = base::MkdirAll(notes_, 0700);
  if (st) st = store::writeAtomic(path, json::Encode(Note{p.ID, p.Model}));
  if (!st) log_->Printf("ollama: noting the download of %s: %v", p.Model, st.error());
}

void Providers::dropNote(const std::string& id) {
  std::string path = NotePath(id);
  if (!path.empty()) ::unlink(path.c_str());
}

void Providers::Resume(const Find& find) {
  if (notes_.empty()) return;
  // The names are collected before any is handled, because the loop below deletes notes and
  // Download writes them again in the same folder.
  std::vector<std::string> files;
  std::error_code ec;
  // With ec given, a folder that does not exist yet reads as empty instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator(notes_, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() > 5 && name.ends_with(".json")) files.push_back(base::Join({notes_, name}));
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    Note n;
    bool read = false;
    if (auto text = store::ReadCapped(file, MaxNoteBytes); text && *text) {
      auto v = json::Parse(**text);
      if (v) {
        json::ReadState st;
        json::Read(*v, n, st);
        read = !st.err;
      }
    }
    auto found = find(n.ID);
    // A note is dropped when it no longer fits: unreadable, its provider gone, of another kind or
    // set to another model, or its id not matching its file name. A note with id b in the file of
    // a is deleted, for dropNote would look for it under b.
    if (!read || !found || found->Kind != proto::KindOllama || found->Model != n.Model || NotePath(n.ID) != file) {
      ::unlink(file.c_str());
      continue;
    }
    if (auto st = Download(*found); !st)
      log_->Printf("ollama: going on with the download of %s for %s: %v", found->Model, found->Name, st.error());
  }
}

void Providers::Close() {
  if (closed_) return;
  closed_ = true;
  // Cancelling first ends the transfers, makes new calls to Download refuse, and lets the ending
  // tasks see that their notes must stay.
  cancel_();
  // The downloads end with the context; none may outlive the runtime it uses.
  tasks_.Close();
  rt_->Close();
}

}  // namespace qm::ollama
