/*
 * Copies the text byte by byte into a new string, writing control characters as visible escapes.
 */
#include "common/printable.h"

#include <cstdio>

namespace {

void append_escaped(std::string &out, unsigned char byte) {
    // Backslash, x, two hex digits and the terminating zero: byte 0x1b becomes \x1b.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, since a negative char would pass the < 0x20 test and UTF-8 letters would be
        // escaped.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            append_escaped(out, byte);
        } else if (byte == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // A C1 control in UTF-8: both of its bytes.
            append_escaped(out, byte);
            // Stepping i here keeps the loop from handling the second byte again.
            append_escaped(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}
