#pragma once

#include <string>

// How the text of an alert comes out of notify-send and a notification
// daemon, so that tests (and the fuzzer) can check what the user sees.
namespace tovrel::test {

// The control character a C escape letter stands for (n t r b f v), or 0.
char escaped_character(char letter);

// What notify-send makes of a body it is given (it expands C escapes).
std::string as_notify_send_shows(const std::string& body);

// Pango markup as the text it draws: tags dropped, entities read. Throws
// std::runtime_error on markup a daemon could not read.
std::string shown_text(const std::string& markup);

}  // namespace tovrel::test
