/*
 * Connects the runs.* calls to the book that stores the configurations and the terminals that run
 * them. List, save and delete first look up the project's folder to prove that it is open; a start
 * learns this from resolving its own checkout. Saves and deletes go to the book first and are
 * recorded and announced once it has accepted them, while a start is recorded but not announced.
 * Module::Open creates the book, and Module::Register passes it to the handlers.
 */
#include "host/runs/rpc.hpp"

#include "host/api/conn.hpp"
#include "host/api/errors.hpp"
#include "host/files/access.hpp"
#include "lib/base/path.hpp"
#include "proto/wire.hpp"

namespace qm::runs {

namespace {

// The project must be open (closed ones included in the refusal).
Status openProject(const Deps& d, const std::string& project) {
  // Only the project is named, because the folder itself is not needed: whether the lookup
  // succeeds is the answer.
  proto::CheckoutParams at;
  at.ProjectID = project;
  if (auto f = d.checkouts->Folder(at); !f) return Fail(f.error());
  return {};
}

void note(const Deps& d, const Ctx& ctx, std::string_view action, const std::string& target) {
  if (d.record) d.record(ctx, action, target);
}

void told(const Deps& d, const std::string& project) {
  if (d.changed) d.changed(proto::ProjectParams{project});
}

}  // namespace

void Register(api::Server& srv, std::shared_ptr<Book> book, Deps deps) {
  // The handlers outlive this call and may run at once, so they share one constant copy.
  auto d = std::make_shared<const Deps>(std::move(deps));

  srv.Handle<"runs.list">([book, d](const Ctx&, api::Conn& c, const proto::ProjectParams& p) -> Result<proto::RunList> {
    if (auto st = openProject(*d, p.ProjectID); !st) return Fail(st.error());
    proto::RunList out;
    out.Runs = book->List(p.ProjectID);
    if (c.Role() == wire::Owner) {
      // The notice comes with each list until runs.told clears it.
      out.Unreadable = book->Unreadable();
      return out;
    }
    // A watching device sees what there is, never what it runs or with what.
    for (auto& r : out.Runs) {
      r.Command.clear();
      r.Env.clear();
    }
    return out;
  });

  srv.Handle<"runs.told">([book](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::Empty> {
    book->Told();
    return proto::Empty{};
  });

  srv.Handle<"runs.save">([book, d](const Ctx& ctx, api::Conn&, const proto::RunSaveParams& p) -> Result<proto::RunConfig> {
    if (auto st = openProject(*d, p.ProjectID); !st) return Fail(st.error());
    auto saved = book->Save(p.ProjectID, p.Run);
    if (!saved) return Fail(saved.error());
    // The stored record is noted rather than the request, since the book may tidy it: " print " is
    // recorded as print.
    note(*d, ctx, "run save", saved->Name + ": " + saved->Command);
    told(*d, p.ProjectID);
    return saved;
  });

  srv.Handle<"runs.delete">([book, d](const Ctx& ctx, api::Conn&, const proto::RunParams& p) -> Result<proto::Empty> {
    if (auto st = openProject(*d, p.ProjectID); !st) return Fail(st.error());
    // The name has to be read before the removal, for the audit entry. If the lookup fails, the
    // call ends as a success without an entry or an event, so deleting twice is harmless.
    auto got = book->Get(p.ProjectID, p.ID);
    if (!got) return proto::Empty{};
    if (auto st = book->Delete(p.ProjectID, p.ID); !st) return Fail(st.error());
    note(*d, ctx, "run delete", got->Name);
    told(*d, p.ProjectID);
    return proto::Empty{};
  });

  srv.Handle<"runs.start">([book, d](const Ctx& ctx, api::Conn&, const proto::RunStartParams& p) -> Result<proto::Terminal> {
    auto cfg = book->Get(p.ProjectID, p.ID);
    if (!cfg) return Fail(cfg.error());
    if (p.Command != cfg->Command)
      return Fail(api::Errorf(api::CodeConflict, "%s has changed since it was shown; check the command and run it again",
                              cfg->Name));
    // An open project is required from here on; the lookup above works on the book alone.
    auto checkout = d->checkouts->Folder(p.Target());
    if (!checkout) return Fail(checkout.error());
    auto dir = files::Folder(*checkout, cfg->Folder);
    if (!dir) return Fail(dir.error());
    // The env file belongs to the checkout, wherever the command runs.
    auto env = book->Environ(*checkout, *cfg);
    if (!env) return Fail(env.error());
    // Only a start that passed every check takes the old terminal's place.
    if (!p.Replace.empty()) d->terminals->Close(p.ProjectID, p.Replace);
    auto t = d->terminals->Run(p.ProjectID, *dir, cfg->Name, cfg->Command, *env, p.Cols, p.Rows);
    if (!t) return Fail(t.error());
    note(*d, ctx, "run start", cfg->Name + ": " + cfg->Command);
    return t;
  });
}

Result<std::unique_ptr<Module>> Module::Open(Deps d) {
  auto b = Book::Open(std::make_unique<File>(base::Join({d.dataDir, std::string(FileName)})));
  if (!b) return Fail(b.error());
  // The book becomes shared because each handler keeps its own reference to it.
  return std::unique_ptr<Module>(new Module(std::shared_ptr<Book>(std::move(*b)), std::move(d)));
}

void Module::Register(api::Server& srv) {
  // The notifier comes from the server, so it can only be added here and not in Open.
  runs::Register(srv, book_,
                 {.checkouts = d_.checkouts, .terminals = d_.terminals, .record = d_.record,
                  .changed = srv.Notify<"runs.changed">()});
}

}  // namespace qm::runs
