// Text from outside the program (a path, a port name, a script's word, a process name, an
// environment value, the program's own name) as a message may show it: control characters
// could move the cursor, retitle the terminal or forge a line of the transcript, so they
// are written out instead.
#pragma once

#include <string>
#include <string_view>

// `text` with the C0 controls, DEL and the C1 controls written as UTF-8 (U+0080..U+009F)
// shown as \xNN for each byte (a line feed as \n, a tab as \t). Everything else is left as
// it is: backslashes, UTF-8 letters, bytes that are not UTF-8.
std::string printable(std::string_view text);
