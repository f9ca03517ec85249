// Wire records of the host-wide stores the settings pages edit: the settings
// and their patch, API keys as clients see them (masked), live templates and
// state notices. Numbers and flags start at zero and texts empty; the settings'
// own defaults live with the settings package, so that a patch's record that
// leaves a field out reads as zero there rather than as the default.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::proto {

struct TerminalSettings {
  double FontSize = 0;
  int64_t Scrollback = 0;  // lines
  std::string Cursor;
  bool CursorBlink = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("fontSize", &TerminalSettings::FontSize),
                      json::Field("scrollback", &TerminalSettings::Scrollback),
                      json::Field("cursor", &TerminalSettings::Cursor),
                      json::Field("cursorBlink", &TerminalSettings::CursorBlink)};
  }
  bool operator==(const TerminalSettings&) const = default;
};

struct EditorSettings {
  bool FoldGutter = false;
  bool InlayHints = false;
  bool StickyLines = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("foldGutter", &EditorSettings::FoldGutter),
                      json::Field("inlayHints", &EditorSettings::InlayHints),
                      json::Field("stickyLines", &EditorSettings::StickyLines)};
  }
  bool operator==(const EditorSettings&) const = default;
};

struct HistorySettings {
  int64_t KeepDays = 0;
  int64_t MaxMB = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("keepDays", &HistorySettings::KeepDays),
                      json::Field("maxMB", &HistorySettings::MaxMB)};
  }
  bool operator==(const HistorySettings&) const = default;
};

struct DebugSettings {
  std::string JSDebug;  // the JavaScript debug adapter's path; empty: looked up
  static constexpr auto JsonFields() { return std::tuple{json::Field("jsDebug", &DebugSettings::JSDebug)}; }
  bool operator==(const DebugSettings&) const = default;
};

using ShortcutMap = std::map<std::string, std::string>;  // action name to key chord

// The user's host-wide choices. Always data for owners: "settings.changed"
// never reaches a watch-only connection.
struct Settings {
  std::string Accent;
  ShortcutMap Shortcuts;
  ShortcutMap MacShortcuts;
  TerminalSettings Terminal;
  EditorSettings Editor;
  bool UpdateCheck = false;
  HistorySettings History;
  std::vector<std::string> Todo;
  DebugSettings Debug;
  bool MemoryAsk = false;

  bool OwnersOnly() const { return true; }

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("accent", &Settings::Accent),
                      json::Field("shortcuts", &Settings::Shortcuts),
                      json::Field("macShortcuts", &Settings::MacShortcuts),
                      json::Field("terminal", &Settings::Terminal),
                      json::Field("editor", &Settings::Editor),
                      json::Field("updateCheck", &Settings::UpdateCheck),
                      json::Field("history", &Settings::History),
                      json::Field("todo", &Settings::Todo),
                      json::Field("debug", &Settings::Debug),
                      json::Field("memoryAsk", &Settings::MemoryAsk)};
  }
  bool operator==(const Settings&) const = default;
};

// The params of "settings.set": a present key replaces that whole setting, an
// absent or null one leaves it as it is.
struct SettingsPatch {
  std::optional<std::string> Accent;
  std::optional<ShortcutMap> Shortcuts;
  std::optional<ShortcutMap> MacShortcuts;
  std::optional<TerminalSettings> Terminal;
  std::optional<EditorSettings> Editor;
  std::optional<bool> UpdateCheck;
  std::optional<HistorySettings> History;
  std::optional<std::vector<std::string>> Todo;
  std::optional<DebugSettings> Debug;
  std::optional<bool> MemoryAsk;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("accent", &SettingsPatch::Accent, json::OmitEmpty),
                      json::Field("shortcuts", &SettingsPatch::Shortcuts, json::OmitEmpty),
                      json::Field("macShortcuts", &SettingsPatch::MacShortcuts, json::OmitEmpty),
                      json::Field("terminal", &SettingsPatch::Terminal, json::OmitEmpty),
                      json::Field("editor", &SettingsPatch::Editor, json::OmitEmpty),
                      json::Field("updateCheck", &SettingsPatch::UpdateCheck, json::OmitEmpty),
                      json::Field("history", &SettingsPatch::History, json::OmitEmpty),
                      json::Field("todo", &SettingsPatch::Todo, json::OmitEmpty),
                      json::Field("debug", &SettingsPatch::Debug, json::OmitEmpty),
                      json::Field("memoryAsk", &SettingsPatch::MemoryAsk, json::OmitEmpty)};
  }
  bool operator==(const SettingsPatch&) const = default;
};

// A saved API key as clients see it: the value only masked.
struct Key {
  std::string Name;
  std::string ProjectID;
  std::string Masked;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &Key::Name), json::Field("projectId", &Key::ProjectID),
                      json::Field("masked", &Key::Masked)};
  }
  bool operator==(const Key&) const = default;
};

struct KeyList {
  std::vector<Key> Keys;  // in file order; [] when there are none
  static constexpr auto JsonFields() { return std::tuple{json::Field("keys", &KeyList::Keys)}; }
  bool operator==(const KeyList&) const = default;
};

struct KeySetParams {
  std::string Name;
  std::string ProjectID;
  std::string Value;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &KeySetParams::Name), json::Field("projectId", &KeySetParams::ProjectID),
                      json::Field("value", &KeySetParams::Value)};
  }
  bool operator==(const KeySetParams&) const = default;
};

struct KeyParams {
  std::string Name;
  std::string ProjectID;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &KeyParams::Name), json::Field("projectId", &KeyParams::ProjectID)};
  }
  bool operator==(const KeyParams&) const = default;
};

// One editor snippet: an abbreviation for one language (or, empty, for all).
struct LiveTemplate {
  std::string Abbr;
  std::string Language;
  std::string Description;
  std::string Body;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("abbr", &LiveTemplate::Abbr),
                      json::Field("language", &LiveTemplate::Language, json::OmitEmpty),
                      json::Field("description", &LiveTemplate::Description, json::OmitEmpty),
                      json::Field("body", &LiveTemplate::Body)};
  }
  bool operator==(const LiveTemplate&) const = default;
};

struct LiveTemplates {
  std::vector<LiveTemplate> Templates;  // in the user's order
  std::string Unreadable;  // where a damaged "templates.json" was set aside at start-up
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("templates", &LiveTemplates::Templates),
                      json::Field("unreadable", &LiveTemplates::Unreadable, json::OmitEmpty)};
  }
  bool operator==(const LiveTemplates&) const = default;
};

// A state file that was set aside because it could not be read.
struct StateNotice {
  std::string Path;     // absolute path of the set-aside file
  std::string Message;  // what was lost, for the user
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &StateNotice::Path), json::Field("message", &StateNotice::Message)};
  }
  bool operator==(const StateNotice&) const = default;
};

struct StateNoticeList {
  std::vector<StateNotice> Notices;  // [] when there are none
  static constexpr auto JsonFields() { return std::tuple{json::Field("notices", &StateNoticeList::Notices)}; }
  bool operator==(const StateNoticeList&) const = default;
};

struct StateNoticeParams {
  std::string Path;  // exactly as a notice gave it
  static constexpr auto JsonFields() { return std::tuple{json::Field("path", &StateNoticeParams::Path)}; }
  bool operator==(const StateNoticeParams&) const = default;
};

}  // namespace qm::proto

#define QM_PROTO_SETTINGS_RECORDS(X)                                                                         \
  X(qm::proto::TerminalSettings) X(qm::proto::EditorSettings) X(qm::proto::HistorySettings)                  \
  X(qm::proto::DebugSettings) X(qm::proto::Settings) X(qm::proto::SettingsPatch) X(qm::proto::Key)           \
  X(qm::proto::KeyList) X(qm::proto::KeySetParams) X(qm::proto::KeyParams) X(qm::proto::LiveTemplate)        \
  X(qm::proto::LiveTemplates) X(qm::proto::StateNotice) X(qm::proto::StateNoticeList)                       \
  X(qm::proto::StateNoticeParams)
QM_PROTO_SETTINGS_RECORDS(QM_PROTO_DECLARE_CODEC)
