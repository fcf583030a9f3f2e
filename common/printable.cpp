#include "common/printable.h"

#include <cstdint>
#include <cstdio>

namespace {

void append_escaped(std::string &out, unsigned char byte) {
    // Backslash, x, two hex digits and the terminating zero: byte 0x1b becomes \x1b.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

// The length of the well-formed UTF-8 character at the start of `text` (2 to 4), with its
// code point in *code; 0 when the bytes there are not one (a lone continuation byte, an
// overlong form, a surrogate, a character cut short, a value past U+10FFFF).
size_t utf8_character(std::string_view text, uint32_t *code) {
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    size_t length = 0;
    unsigned char low = 0x80;  // the second byte's bounds, which rule out the bad forms
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() < length || at(1) < low || at(1) > high) {
        return 0;
    }
    uint32_t value = lead & (0xffu >> (length + 1));
    for (size_t i = 1; i < length; ++i) {
        if ((at(i) & 0xc0) != 0x80) {
            return 0;
        }
        value = value << 6 | (at(i) & 0x3fu);
    }
    *code = value;
    return length;
}

// Characters that show nothing themselves but change how the text around them reads.
bool invisible_format(uint32_t code) {
    return code == 0xfeff || code == 0x061c || (code >= 0x200b && code <= 0x200f) ||
           (code >= 0x202a && code <= 0x202e) || (code >= 0x2060 && code <= 0x2064) ||
           (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\t') {
                out += "\\t";
            } else if (byte < 0x20 || byte == 0x7f) {
                append_escaped(out, byte);
            } else {
                out += text[i];
            }
            ++i;
            continue;
        }
        uint32_t code = 0;
        const size_t length = utf8_character(text.substr(i), &code);
        if (length == 0) {
            append_escaped(out, byte);
            ++i;
        } else if (code <= 0x9f) {
            // A C1 control: both of its bytes.
            append_escaped(out, byte);
            append_escaped(out, static_cast<unsigned char>(text[i + 1]));
            i += length;
        } else if (invisible_format(code)) {
            char escaped[12];  // every format character has four hex digits
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
            out += escaped;
            i += length;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}
