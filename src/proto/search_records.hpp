// Wire records of the methods that list and find across a checkout: the list of
// every file name, and the finder's query. (The finder answers a StreamResult
// of proto/records.hpp; its paths follow on the stream.)
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::proto {

// The files of a checkout, relative and slash-separated, as they were listed.
struct NamesResult {
  std::vector<std::string> Paths;
  bool Truncated = false;  // the list stopped at a cap
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("paths", &NamesResult::Paths), json::Field("truncated", &NamesResult::Truncated)};
  }
  bool operator==(const NamesResult&) const = default;
};

// The letters to find, in this order, in the paths of a checkout.
struct FindParams : CheckoutParams {
  std::string Query;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("query", &FindParams::Query)};
  }
  bool operator==(const FindParams&) const = default;
};

}  // namespace qm::proto

#define QM_PROTO_SEARCH_RECORDS(X) X(qm::proto::NamesResult) X(qm::proto::FindParams)
QM_PROTO_SEARCH_RECORDS(QM_PROTO_DECLARE_CODEC)
