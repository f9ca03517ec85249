// The page bridge's contract, as pure functions: the page posts short texts
// through the web view's "external" message handler, and the window answers
// with DOM events it dispatches on the page's window ("quillmere:folder",
// "quillmere:command"). Reading a message, checking its sender and the
// addresses it asks to open, writing the scripts that carry the events, and the
// queue of commands that wait for the page to say it is ready.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cmd/quillmere-app/attention/attention.hpp"
#include "lib/json/record.hpp"

namespace qm::app {

inline constexpr char MsgReady[] = "quillmere:ready";
inline constexpr char MsgNotify[] = "quillmere:notify:";
inline constexpr char MsgNotifyTest[] = "quillmere:notifyTest";
inline constexpr char MsgMenu[] = "quillmere:menu:";
inline constexpr char MsgOpen[] = "quillmere:open:";
inline constexpr char MsgChooseFolder[] = "quillmere:chooseFolder";

inline constexpr char EventFolder[] = "quillmere:folder";
inline constexpr char EventCommand[] = "quillmere:command";

// One action of the page for the application menu.
struct menuAction {
  std::string ID, Label, Menu, Accel;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &menuAction::ID), json::Field("label", &menuAction::Label),
                      json::Field("menu", &menuAction::Menu), json::Field("accel", &menuAction::Accel, json::OmitEmpty)};
  }
  bool operator==(const menuAction&) const = default;
};

// A recognised message: kind is the exact text, or the prefix of a message
// with a payload; only the member of its kind is set.
struct pageMessage {
  std::string kind;
  attention::Prefs prefs;
  std::vector<menuAction> menu;
  std::string url;  // the checked address of "quillmere:open:"
};

std::optional<pageMessage> readMessage(std::string_view text);

// Whether a message's origin is the page's: both http(s) with a host, the same
// scheme and the same host and port.
bool fromPage(std::string_view origin, std::string_view page);

// An address that may be handed to the browser, in normalised form: http or
// https with a host and no user information, nothing a shell or a terminal
// could read differently, nothing invisible.
std::optional<std::string> webAddress(std::string_view text);

// The script that dispatches the event on the page's window; detail is JSON.
std::string pageEvent(std::string_view name, std::string_view detailJSON);

// The script answering "quillmere:chooseFolder": the chosen folder, the
// dialog's failure, or nothing when the user cancelled (an empty path).
std::string folderReply(std::string_view path, std::optional<std::string> err);

// A command for the page.
struct command {
  std::string Kind, ID;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("kind", &command::Kind), json::Field("id", &command::ID, json::OmitEmpty)};
  }
  bool operator==(const command&) const = default;
};

// The queue after a command arrives before the page is ready: at most one per
// kind, the newest, in the order of arrival; unchanged (the command dropped)
// when there is no page address.
std::vector<command> waiting(std::vector<command> queue, const std::string& kind, const std::string& id,
                             const std::string& page);

}  // namespace qm::app
