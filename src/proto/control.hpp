// The JSON control messages carried by control frames (and, for Error, by reset
// frames). A client sends only Requests; the host sends Responses (they have "id")
// and Notifications (they have "event"), never both in one message. Keys are exact;
// members marked OmitEmpty are left out when empty, zero or false.
//
// The records use the shared record description, so json::Encode writes them and
// json::Decode reads them leniently. ReadRequest is the host's reader: it keeps the
// params byte for byte as the client sent them.
//
// Plain data and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/json/record.hpp"

namespace qm::proto {

// A failure as the client sees it: the "error" of a response and the payload of a
// reset frame. Inside the host it reads as "code: message".
struct Error {
  std::string Code;     // "invalid", "not_found", "conflict", "too_large", "forbidden", ...
  std::string Message;  // a sentence for the user
  std::string Detail;   // further text; for "internal" the incident id
  std::string Reason;   // a finer kind for the client to act on, such as "watch_only"

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &Error::Code), json::Field("message", &Error::Message),
                      json::Field("detail", &Error::Detail, json::OmitEmpty),
                      json::Field("reason", &Error::Reason, json::OmitEmpty)};
  }
  // "code: message".
  std::string String() const { return Code + ": " + Message; }
  // The same failure as an error value (a base::CodedError).
  base::Error ToError() const;
  bool operator==(const Error&) const = default;
};

// One call from a client.
struct Request {
  uint64_t ID = 0;       // chosen by the client, never 0; echoed in the response
  std::string Method;    // a method of the table, or "hello" / "events.want"
  json::RawJSON Params;  // the method's parameter record, as sent
  std::string Have;      // Digest of an earlier answer the client still holds

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Request::ID), json::Field("method", &Request::Method),
                      json::Field("params", &Request::Params, json::OmitEmpty),
                      json::Field("have", &Request::Have, json::OmitEmpty)};
  }
  bool operator==(const Request&) const = default;
};

// One edit of an array, positioned in the new array. The splices of one array are
// in ascending order and do not overlap.
struct Splice {
  int64_t At = 0;                   // elements of the new array before this edit
  int64_t Del = 0;                  // old elements removed here
  std::vector<json::RawJSON> Ins;   // elements inserted here

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("at", &Splice::At), json::Field("del", &Splice::Del, json::OmitEmpty),
                      json::Field("ins", &Splice::Ins, json::OmitEmpty)};
  }
  bool operator==(const Splice&) const = default;
};

// A delta that turns the client's copy of an answer (a JSON object) into the new
// answer; it only touches top-level members.
struct Patch {
  std::map<std::string, std::vector<proto::Splice>> Splice;  // members that stay arrays
  std::map<std::string, json::RawJSON> Set;                  // new or wholly replaced members
  std::vector<std::string> Unset;                            // members no longer there
  std::string Check;  // CanonicalDigest of the answer after the patch; always present

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("splice", &Patch::Splice, json::OmitEmpty),
                      json::Field("set", &Patch::Set, json::OmitEmpty),
                      json::Field("unset", &Patch::Unset, json::OmitEmpty), json::Field("check", &Patch::Check)};
  }
  bool operator==(const Patch&) const = default;
};

// The answer to one request. With an error, "same" or a patch there is no result.
struct Response {
  uint64_t ID = 0;
  json::RawJSON Result;                // byte for byte as the host encoded it
  std::optional<proto::Error> Error;
  std::string Digest;                  // Digest of the result's text, on answers that qualify
  bool Same = false;                   // the client's copy named by "have" is current
  std::optional<proto::Patch> Patch;   // turns the client's copy into the answer

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Response::ID), json::Field("result", &Response::Result, json::OmitEmpty),
                      json::Field("error", &Response::Error, json::OmitEmpty),
                      json::Field("digest", &Response::Digest, json::OmitEmpty),
                      json::Field("same", &Response::Same, json::OmitEmpty),
                      json::Field("patch", &Response::Patch, json::OmitEmpty)};
  }
  bool operator==(const Response&) const = default;
};

// A pushed event.
struct Notification {
  std::string Event;   // the event's name
  json::RawJSON Data;  // the event's record

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("event", &Notification::Event),
                      json::Field("data", &Notification::Data, json::OmitEmpty)};
  }
  bool operator==(const Notification&) const = default;
};

// Reads a control payload as a Request, leniently (keys in any letter case, unknown
// keys ignored, a repeated key keeps its last value) but exactly: "id" must be a
// whole number that fits 64 bits unsigned, and Params holds the params text exactly
// as sent. Fails on text that is not one JSON object, on a member of the wrong
// type, on an id of 0 and on an empty method.
Result<Request> ReadRequest(std::string_view payload);

// The sentinel every unusable patch wraps: "proto: patch does not apply".
const base::Error& ErrBadPatch();

// The splice rule: walk the old array with a read position from 0 and build the new
// one; for each splice copy old elements until the new array holds "at" elements,
// skip "del" old elements, append the "ins" elements; then copy the rest. A splice
// whose "at" lies before what is already built, or whose copy and skip run past the
// old array, makes it fail. The result views old and the splices' Ins texts (an
// empty RawJSON reads as null).
Result<std::vector<std::string_view>> ApplySplices(const std::vector<std::string_view>& old,
                                                   const std::vector<proto::Splice>& splices);

// What the client does with a patch: applies it to its copy (the text of a JSON
// object) and returns the new answer in canonical form, after checking that its
// CanonicalDigest is the patch's "check". Fails with ErrBadPatch when the patch
// cannot be applied or the check differs.
Result<std::string> ApplyPatch(std::string_view old, const proto::Patch& patch);

}  // namespace qm::proto
