#include "platform/portable/utf8_text.h"

namespace platform::utf8_text {

size_t complete_prefix(const char *text, size_t length) {
    // Back over at most three continuation bytes to the byte that leads them.
    size_t at = length;
    for (int back = 0; back < 4 && at > 0; ++back) {
        const auto byte = static_cast<unsigned char>(text[at - 1]);
        if ((byte & 0xC0) == 0x80) {
            --at;
            continue;
        }
        const size_t need = byte >= 0xF0 && byte <= 0xF4   ? 4
                            : byte >= 0xE0 && byte <= 0xEF ? 3
                            : byte >= 0xC2 && byte <= 0xDF ? 2
                                                           : 1;
        return length - (at - 1) < need ? at - 1 : length;
    }
    return length;
}

}  // namespace platform::utf8_text
