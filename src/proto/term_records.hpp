// The wire records of the terminals: a terminal as clients see it, the lists of
// terminals, the parameters of the terminal methods and the data of their events.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::proto {

// One pseudo-terminal.
struct Terminal {
  std::string ID;       // "t-" and 16 lowercase hex digits
  std::string Title;
  int Cols = 0;
  int Rows = 0;
  std::string SizedBy;  // the window that last set the size; left out when empty
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Terminal::ID), json::Field("title", &Terminal::Title),
                      json::Field("cols", &Terminal::Cols), json::Field("rows", &Terminal::Rows),
                      json::Field("sizedBy", &Terminal::SizedBy, json::OmitEmpty)};
  }
  bool operator==(const Terminal&) const = default;
};

struct TermList {
  std::vector<Terminal> Terminals;
  static constexpr auto JsonFields() { return std::tuple{json::Field("terminals", &TermList::Terminals)}; }
  bool operator==(const TermList&) const = default;
};

// A shell in a working folder (none: the home folder) with its first size.
struct TermOpenParams : CheckoutParams {
  int Cols = 0;
  int Rows = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("cols", &TermOpenParams::Cols),
                      json::Field("rows", &TermOpenParams::Rows)};
  }
  bool operator==(const TermOpenParams&) const = default;
};

struct TermInputParams {
  std::string ID;
  std::string Data;  // the bytes to type
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &TermInputParams::ID), json::Field("data", &TermInputParams::Data)};
  }
  bool operator==(const TermInputParams&) const = default;
};

struct TermResizeParams {
  std::string ID;
  int Cols = 0;
  int Rows = 0;
  std::string By;  // the window that sizes the terminal
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &TermResizeParams::ID), json::Field("cols", &TermResizeParams::Cols),
                      json::Field("rows", &TermResizeParams::Rows),
                      json::Field("by", &TermResizeParams::By, json::OmitEmpty)};
  }
  bool operator==(const TermResizeParams&) const = default;
};

struct TermRenameParams {
  std::string ID;
  std::string Title;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &TermRenameParams::ID), json::Field("title", &TermRenameParams::Title)};
  }
  bool operator==(const TermRenameParams&) const = default;
};

// The answer of "term.attach": the stream of the terminal's output, whose first
// `replay` bytes are the replay.
struct TermAttachResult {
  uint32_t Stream = 0;
  proto::Terminal Terminal;
  int64_t Replay = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("stream", &TermAttachResult::Stream),
                      json::Field("terminal", &TermAttachResult::Terminal),
                      json::Field("replay", &TermAttachResult::Replay)};
  }
  bool operator==(const TermAttachResult&) const = default;
};

// The data of "term.resized".
struct TermResized {
  std::string ID;
  int Cols = 0;
  int Rows = 0;
  std::string By;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &TermResized::ID), json::Field("cols", &TermResized::Cols),
                      json::Field("rows", &TermResized::Rows), json::Field("by", &TermResized::By, json::OmitEmpty)};
  }
  bool operator==(const TermResized&) const = default;
};

}  // namespace qm::proto

#define QM_PROTO_TERM_RECORDS(X)                                                                             \
  X(qm::proto::Terminal) X(qm::proto::TermList) X(qm::proto::TermOpenParams) X(qm::proto::TermInputParams)    \
  X(qm::proto::TermResizeParams) X(qm::proto::TermRenameParams) X(qm::proto::TermAttachResult)              \
  X(qm::proto::TermResized)
QM_PROTO_TERM_RECORDS(QM_PROTO_DECLARE_CODEC)
