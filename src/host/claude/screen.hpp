// The pieces of screen reading, the prompt queue and the request cards that
// tests reach directly. Inside the package only.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/json/record.hpp"

namespace qm::claude {

// Output as plain text: line feeds and printable bytes (UTF-8 too) kept, every
// other control byte and every escape sequence dropped.
std::string stripEscapes(std::string_view bytes);
// Whether the text shows one of Claude Code's questions before a session begins
// (white space left out, letter case kept).
bool showsStartupPrompt(std::string_view text);

// The text searched for each chunk: the last 64 raw bytes before it, then the
// chunk, stripped, so a phrase split across two chunks is still found.
class ScreenText {
 public:
  std::string next(std::string_view chunk);
  void reset() { carry_.clear(); }

 private:
  std::string carry_;
};

// What the screen reader decides from one chunk of text. armed: an
// "Interrupted" was seen while working, or the input line came back while
// waiting for permission (the next quiet time ends the turn).
struct ScreenRules {
  enum class Act { None, HeldAtStartup, ApprovedAtDesk };
  bool armed = false;
  base::SteadyTime last{};                 // the previous chunk
  std::optional<base::SteadyTime> esc;     // "esc to interrupt" first seen while waiting for permission
  Act step(std::string_view state, std::string_view waitingFor, std::string_view text, base::SteadyTime now,
           std::chrono::nanoseconds going);
};

// A prompt as the queue keeps it: line ends as carriage returns, trimmed, with
// every control character but tab dropped; none when it is not UTF-8.
std::optional<std::string> queuedForm(std::string_view text);

// The fingerprint of a tool call (32 bytes).
std::string requestKey(std::string_view tool, std::string_view rawInput);
// A card's input as shown, and whether it was cut.
std::pair<json::RawJSON, bool> cardInput(std::string_view rawInput);
// A question's input with one answer, or with an answer to every question.
Result<std::string> answered(std::string_view input, const std::string& choice, bool typed);
Result<std::string> answeredAll(std::string_view input, const std::map<std::string, std::string>& answers);

}  // namespace qm::claude
