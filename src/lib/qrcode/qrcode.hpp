// Texts as the rows of a QR code's modules, which any client can draw: the web
// client, the terminal, the relay account's views. Encoded at level L, the
// lowest, by libqrencode (opened on first use).
//
// Threads: no shared state; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::qrcode {

// One string a row, top to bottom, each as long as there are rows: "1" a dark
// module, "0" a light one, left to right. No quiet zone: whoever draws the rows
// adds the margin. A text too long for any symbol is
// "qrcode: the text is too long for a QR code", with no rows; an empty one
// "qrcode: there is no text to encode".
Result<std::vector<std::string>> Rows(std::string_view text);

}  // namespace qm::qrcode
