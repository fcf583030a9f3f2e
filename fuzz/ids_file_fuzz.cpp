// The USB identifier overrides as an identifier file or CORVELL_IDS hands them over: the
// entry parser over text of any bytes.
//
// Input: the first byte chooses the form (even: a file's lines, odd: CORVELL_IDS's entries
// separated by ';'); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "target/usb_ids.h"

namespace {

bool same_ids(const USB_IDS &a, const USB_IDS &b) {
    return std::memcmp(&a.kelb, &b.kelb, sizeof a.kelb) == 0 &&
           std::memcmp(&a.kela, &b.kela, sizeof a.kela) == 0 &&
           std::memcmp(a.kelv, b.kelv, sizeof a.kelv) == 0 && a.handshake == b.handshake &&
           a.start_byte == b.start_byte;
}

bool usable(const USB_ID &id) {
    return id.vendor_id != 0 && id.product_id != 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzing::silence_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool by_semicolon = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string source = by_semicolon ? "CORVELL_IDS" : "ids.conf";

    USB_IDS ids = default_usb_ids();
    std::string error;
    const bool ok = apply_usb_id_text(text, source, by_semicolon, &ids, &error);
    if (ok) {
        // Every identifier in force can name a device; the same text gives the same result.
        FUZZ_CHECK(usable(ids.kelb) && usable(ids.kela));
        for (const USB_ID &id : ids.kelv) {
            FUZZ_CHECK(usable(id));
        }
        USB_IDS again = default_usb_ids();
        std::string again_error;
        FUZZ_CHECK(apply_usb_id_text(text, source, by_semicolon, &again, &again_error));
        FUZZ_CHECK(same_ids(ids, again));
        return 0;
    }
    // A refusal names the source and a line or entry that exists, then what is wrong.
    const std::string prefix = source + (by_semicolon ? " entry " : " line ");
    FUZZ_CHECK(error.compare(0, prefix.size(), prefix) == 0);
    size_t at = prefix.size();
    size_t number = 0;
    while (at < error.size() && error[at] >= '0' && error[at] <= '9' && number < 1000000000) {
        number = number * 10 + static_cast<size_t>(error[at] - '0');
        ++at;
    }
    size_t entries = 1;
    for (char c : text) {
        entries += c == (by_semicolon ? ';' : '\n') ? 1 : 0;
    }
    FUZZ_CHECK(number >= 1 && number <= entries);
    FUZZ_CHECK(error.compare(at, 2, ": ") == 0 && error.size() > at + 2);
    return 0;
}
