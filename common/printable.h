// Text from outside the program (a path, a port name, a script's word, a process name, an
// environment value, the program's own name) as a message may show it: control characters
// could move the cursor, retitle the terminal or forge a line of the transcript, and
// invisible format characters could make a word read as another, so they are written out
// instead.
#pragma once

#include <string>
#include <string_view>

// `text` with these written out, everything else (backslashes, UTF-8 letters) left as it is:
// - the C0 controls and DEL as \xNN (a line feed as \n, a tab as \t);
// - the C1 controls written as UTF-8 (U+0080..U+009F) as \xNN for each of their two bytes;
// - every byte that is not part of a well-formed UTF-8 character as \xNN (a lone 0x9b is
//   a C1 control to an 8-bit terminal);
// - the format characters that change how the text around them reads while showing
//   nothing themselves, as \uNNNN: the byte-order mark U+FEFF, the bidirectional controls
//   U+061C, U+200E, U+200F, U+202A..U+202E and U+2066..U+2069, and the zero-width
//   characters U+200B..U+200D and U+2060..U+2064.
std::string printable(std::string_view text);
