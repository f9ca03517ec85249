// The records of the review comment drafts and their methods.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::review {

// The commented lines of a diff.
struct LineRange {
  std::string Path;  // relative to the checkout, slash-separated
  // Any other value is refused by checkRange.
  std::string Side;  // "new" or "old"
  int64_t Line = 0;  // first commented line, from 1
  // Last commented line, itself included: equal to Line for a single line, and at most 199 above
  // it.
  int64_t EndLine = 0;
  std::vector<std::string> Lines;  // their text as the client saw it
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &LineRange::Path), json::Field("side", &LineRange::Side),
                      json::Field("line", &LineRange::Line), json::Field("endLine", &LineRange::EndLine),
                      json::Field("lines", &LineRange::Lines)};
  }
  // Compares the texts too, not just the position.
  bool operator==(const LineRange&) const = default;
};

// Its state lies in two fields: an empty SentAt means draft, a set one means sent, and Resolved
// may be true only on top of sent.
struct ReviewComment : LineRange {
  // Made by the store when the comment is added; callers pass it back to name the comment.
  std::string ID;
  // Stored trimmed, and changeable only while SentAt is empty.
  std::string Body;
  std::string SentTo;  // the session it was sent to
  // Set together with SentTo, and never overwritten by a later sending.
  std::string SentAt;  // RFC 3339 UTC, whole seconds
  bool Resolved = false;
  static constexpr auto JsonFields() {
    // The range's fields sit beside id and body in the same object, not in a nested one. The last
    // three are left out while empty or false.
    return std::tuple{json::Field("id", &ReviewComment::ID),
                      json::Embed<LineRange>(),
                      json::Field("body", &ReviewComment::Body),
                      json::Field("sentTo", &ReviewComment::SentTo, json::OmitEmpty),
                      json::Field("sentAt", &ReviewComment::SentAt, json::OmitEmpty),
                      json::Field("resolved", &ReviewComment::Resolved, json::OmitEmpty)};
  }
  bool operator==(const ReviewComment&) const = default;
};

// The common answer of the review methods: the folder's comments after the operation, an empty
// array if there are none.
struct ReviewCommentList {
  std::vector<ReviewComment> Comments;
  static constexpr auto JsonFields() { return std::tuple{json::Field("comments", &ReviewCommentList::Comments)}; }
  bool operator==(const ReviewCommentList&) const = default;
};

// Both bases are embedded, so the project, the checkout, the range and the body arrive as one flat
// object.
struct AddCommentParams : proto::CheckoutParams, LineRange {
  std::string Body;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Embed<LineRange>(),
                      json::Field("body", &AddCommentParams::Body)};
  }
};

// Replaces the body alone; the commented range cannot be changed.
struct EditCommentParams : proto::CheckoutParams {
  std::string ID;
  std::string Body;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("id", &EditCommentParams::ID),
                      json::Field("body", &EditCommentParams::Body)};
  }
};

// Ids that name no comment of the checkout are ignored.
struct DeleteCommentsParams : proto::CheckoutParams {
  std::vector<std::string> IDs;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("ids", &DeleteCommentsParams::IDs)};
  }
};

struct MarkSentParams : proto::CheckoutParams {
  // At most 200, repeats included.
  std::vector<std::string> IDs;
  // The session's name: one line of 1 to 200 bytes.
  std::string To;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("ids", &MarkSentParams::IDs),
                      json::Field("to", &MarkSentParams::To)};
  }
};

struct ResolveCommentsParams : proto::CheckoutParams {
  std::vector<std::string> IDs;
  // Works both ways: true resolves the sent comments named, false reopens them.
  bool Resolved = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("ids", &ResolveCommentsParams::IDs),
                      json::Field("resolved", &ResolveCommentsParams::Resolved)};
  }
};

}  // namespace qm::review
