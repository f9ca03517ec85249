// The run configurations as the services that start them see them. The
// debugger and the test runner take this interface, so neither needs the book
// (runs::Book) nor its library.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "proto/run_records.hpp"

namespace qm::runs {

class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<proto::RunConfig> Get(const std::string& project, const std::string& id) = 0;
  // The configuration's environment as NAME=value entries, its env file read
  // relative to folder (the checkout).
  virtual base::Result<std::vector<std::string>> Environ(const std::string& folder, const proto::RunConfig& run) = 0;
};

// A book of run configurations (anything with the book's Get and Environ) as a Source.
template <class B>
class SourceOf final : public Source {
 public:
  explicit SourceOf(std::shared_ptr<B> book) : book_(std::move(book)) {}
  base::Result<proto::RunConfig> Get(const std::string& project, const std::string& id) override {
    return book_->Get(project, id);
  }
  base::Result<std::vector<std::string>> Environ(const std::string& folder, const proto::RunConfig& run) override {
    return book_->Environ(folder, run);
  }

 private:
  std::shared_ptr<B> book_;
};

}  // namespace qm::runs
