// Live templates: the user's editor snippets, an abbreviation that the web client
// expands into a body, for one language or for all. The host only keeps them in
// "templates.json", checks each one before it is stored, and tells clients with
// "templates.changed" when the list changed; it gives a body no meaning.
//
// Threads: List and the saving part of Set hold the book's mutex; the checks of
// Set run before it is taken. Requests come from workers of any connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/module.hpp"
#include "host/api/server.hpp"
#include "lib/base/error.hpp"
#include "proto/settings_records.hpp"
#include "lib/base/sync.hpp"

namespace qm::templates {

inline constexpr std::string_view FileName = "templates.json";
inline constexpr size_t MaxTemplates = 200;
inline constexpr size_t MaxAbbrBytes = 30;
inline constexpr size_t MaxBodyBytes = 4096;
inline constexpr size_t MaxDescriptionBytes = 200;

using Templates = std::vector<proto::LiveTemplate>;

// Where the list is kept.
class Store {
 public:
  struct Loaded {
    Templates templates;
    std::string unreadable;  // where a damaged file was set aside; empty otherwise
  };
  virtual ~Store() = default;
  virtual Result<Loaded> Load() = 0;
  virtual Status Save(const Templates& templates) = 0;
};

// "templates.json" as a state file: a missing file is an empty list; one that
// does not parse is set aside and the list starts empty.
class File : public Store {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}
  Result<Loaded> Load() override;
  Status Save(const Templates& templates) override;

 private:
  std::string path_;
};

// The first failure of one template, in the order the checks are made.
Error Check(const proto::LiveTemplate& t);

class Book {
 public:
  // Loads the list (a failure ends start-up) and keeps what passes the checks,
  // first of each language and abbreviation, at most 200; the rest stays in the
  // file until the next Set rewrites it.
  static Result<std::unique_ptr<Book>> Open(std::unique_ptr<Store> store);

  // A copy of the list and the set-aside path, if any.
  proto::LiveTemplates List() const;
  // Checks and stores a whole new list; a refused or unsaved list changes nothing.
  Status Set(const Templates& templates);

  Book(std::unique_ptr<Store> store, Templates list, std::string unreadable)
      : store_(std::move(store)), list_(std::move(list)), unreadable_(std::move(unreadable)) {}
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

 private:
  std::unique_ptr<Store> store_;
  mutable base::Mutex mu_;
  Templates list_ QM_GUARDED_BY(mu_);
  std::string unreadable_ QM_GUARDED_BY(mu_);
};

// Registers "templates.list" and "templates.set"; a stored list is followed by
// "templates.changed" (no data of its own, for every connection that wants it).
void Register(api::Server& srv, std::shared_ptr<Book> book, api::Notifier<"templates.changed"> changed);

// The live templates as a module of the host.
class Service final : public api::Module {
 public:
  struct Deps {
    std::string path{};  // the templates file
  };
  // Opens the book over the file (Book::Open).
  static Result<std::unique_ptr<Service>> Open(Deps d);
  void Register(api::Server& srv) override;

 private:
  explicit Service(std::shared_ptr<Book> b) : book_(std::move(b)) {}
  std::shared_ptr<Book> book_;
};

}  // namespace qm::templates
