// The records of host control and the doctor: the host's version and system, its
// log's tail, the update status and its requests, and the doctor's report.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::proto {

// All three keys are written even when empty, since no field here carries OmitEmpty.
struct HostStatus {
  std::string Version;
  std::string OS;    // "linux"
  std::string Arch;  // "amd64"
  // The list ties each key to a member pointer; a tuple holds it because members of other records
  // differ in type. A member added without an entry here would still count in operator== but would
  // not be listed for JSON.
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &HostStatus::Version), json::Field("os", &HostStatus::OS),
                      json::Field("arch", &HostStatus::Arch)};
  }
  bool operator==(const HostStatus&) const = default;
};

struct LogTail {
  std::vector<std::string> Lines;
  static constexpr auto JsonFields() { return std::tuple{json::Field("lines", &LogTail::Lines)}; }
  bool operator==(const LogTail&) const = default;
};

struct InstallParams {
  // An empty version leaves the key out, so a missing key and an empty string both ask for the
  // latest.
  std::string Version;  // empty: the latest
  bool WhenIdle = false;
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("version", &InstallParams::Version, O),
                      json::Field("whenIdle", &InstallParams::WhenIdle, O)};
  }
  bool operator==(const InstallParams&) const = default;
};

// The two flags are independent, and the record does not stop both being set. False flags are left
// out, so default parameters carry no keys at all.
struct RestartParams {
  bool WhenIdle = false;
  bool Cancel = false;
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("whenIdle", &RestartParams::WhenIdle, O),
                      json::Field("cancel", &RestartParams::Cancel, O)};
  }
  bool operator==(const RestartParams&) const = default;
};

// Owner data: the event "host.update" reaches owner connections only.
struct UpdateStatus {
  std::string Current;
  // Listed without OmitEmpty, unlike Latest, so that the key stays present for an empty list.
  std::vector<std::string> Versions;  // never absent
  std::string Latest;
  bool Available = false;
  std::string CheckedAt;  // RFC 3339 in UTC to the second; empty before a success
  std::string Phase;
  std::string Staged;
  std::string Error;
  // Working, Open and Local are written even at 0 or false, so a reader need not tell a missing
  // count from a zero one.
  int64_t Working = 0;
  int64_t Open = 0;
  bool Local = false;
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("current", &UpdateStatus::Current),
                      json::Field("versions", &UpdateStatus::Versions),
                      json::Field("latest", &UpdateStatus::Latest, O),
                      json::Field("available", &UpdateStatus::Available),
                      json::Field("checkedAt", &UpdateStatus::CheckedAt, O),
                      json::Field("phase", &UpdateStatus::Phase),
                      json::Field("staged", &UpdateStatus::Staged, O),
                      json::Field("error", &UpdateStatus::Error, O),
                      json::Field("working", &UpdateStatus::Working),
                      json::Field("open", &UpdateStatus::Open),
                      json::Field("local", &UpdateStatus::Local)};
  }
  // A fixed answer for the whole type, whatever the values hold. It is not in JsonFields, so it
  // adds no key to the record.
  bool OwnersOnly() const { return true; }
  bool operator==(const UpdateStatus&) const = default;
};

// One line of the doctor's report; status "ok", "warn" or "fail".
struct DoctorCheck {
  std::string Name;
  std::string Status;
  std::string Detail;
  // Left out when empty, while an empty Detail is still written.
  std::string Fix;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &DoctorCheck::Name), json::Field("status", &DoctorCheck::Status),
                      json::Field("detail", &DoctorCheck::Detail),
                      json::Field("fix", &DoctorCheck::Fix, json::OmitEmpty)};
  }
  bool operator==(const DoctorCheck&) const = default;
};

// Repeats the three HostStatus keys as its own members, so a change to one record does not carry
// over to the other.
struct DoctorReport {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::vector<DoctorCheck> Checks;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &DoctorReport::Version), json::Field("os", &DoctorReport::OS),
                      json::Field("arch", &DoctorReport::Arch), json::Field("checks", &DoctorReport::Checks)};
  }
  bool operator==(const DoctorReport&) const = default;
};

}  // namespace qm::proto

// One list drives both the declarations below and the definitions in the source file, so a new
// record is added here once. The names are fully qualified because the macro is expanded outside
// the namespace. Nothing separates the entries, so the macro passed as X must bring its own
// terminators.
#define QM_PROTO_HOST_RECORDS(X)                                                                            \
  X(qm::proto::HostStatus) X(qm::proto::LogTail) X(qm::proto::InstallParams) X(qm::proto::RestartParams)     \
  X(qm::proto::UpdateStatus) X(qm::proto::DoctorCheck) X(qm::proto::DoctorReport)
QM_PROTO_HOST_RECORDS(QM_PROTO_DECLARE_CODEC)
