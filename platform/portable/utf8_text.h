// UTF-8 text handed on in pieces: where a piece may end so that no character is cut.
#pragma once

#include <cstddef>

namespace platform::utf8_text {

// The length of the longest prefix of `text` that does not end inside a character that
// the bytes after it could still complete: at most the last three bytes are held back (a
// lead byte and its continuation bytes so far). A byte that cannot start or continue a
// character does not hold anything back: it is shown as a replacement character.
size_t complete_prefix(const char *text, size_t length);

}  // namespace platform::utf8_text
