// Reading a secret line from standard input. When standard input is a
// terminal, echo is switched off for the read and restored afterwards (also
// when the read is ended by an interrupt or termination signal), so a typed
// token never appears on the screen.
//
// Error conventions: nothing is reported; a read error ends the line with
// what was read before it.
#pragma once

#include <string>

namespace korvel {

// Reads up to and including the first line feed, or to the end of input.
std::string read_token_line_from_stdin();

// The same from any descriptor, without touching the terminal.
std::string read_line_from_fd(int fd);

}  // namespace korvel
