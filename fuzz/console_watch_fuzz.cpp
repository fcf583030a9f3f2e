// The console watch's matcher (-until, -fail-on), which reads whatever the board prints, in
// reads of whatever sizes the link brings.
//
// Input: the length of the -until text (low four bits of byte 0) and of the -fail-on text
// (byte 1), the texts, then the board's output as reads: a length byte, then that many
// bytes (the last read takes what is left).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/console_watch.h"
#include "fuzz/fuzz_check.h"

namespace {

// Where `text` first ends in `stream`, or SIZE_MAX; an empty text never matches.
size_t first_end(const std::string &stream, const std::string &text) {
    if (text.empty()) {
        return SIZE_MAX;
    }
    const size_t at = stream.find(text);
    return at == std::string::npos ? SIZE_MAX : at + text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t until_length = data[0] & 0x0F;
    const size_t fail_length = data[1] & 0x0F;
    size_t at = 2;
    if (size < at + until_length + fail_length) {
        return 0;
    }
    const std::string until(reinterpret_cast<const char *>(data + at), until_length);
    at += until_length;
    const std::string fail_on(reinterpret_cast<const char *>(data + at), fail_length);
    at += fail_length;
    std::vector<std::string> reads;
    while (at < size) {
        const size_t length = data[at++];
        const size_t take = length < size - at ? length : size - at;
        reads.emplace_back(reinterpret_cast<const char *>(data + at), take);
        at += take;
    }

    // The verdict must come with the read in which the first match ends, however the
    // output is split: fail-on when its text ends first or in the same byte.
    std::string stream;
    for (const std::string &read : reads) {
        stream += read;
    }
    const size_t until_end = first_end(stream, until);
    const size_t fail_end = first_end(stream, fail_on);
    const size_t first = until_end < fail_end ? until_end : fail_end;
    const ConsoleWatch::Verdict expected = first == SIZE_MAX ? ConsoleWatch::Verdict::none
                                           : fail_end <= until_end
                                               ? ConsoleWatch::Verdict::fail_on_seen
                                               : ConsoleWatch::Verdict::until_seen;

    ConsoleWatch watch(until, fail_on, 0, 0);
    size_t seen = 0;  // bytes fed, up to the end of the read that gave the verdict
    size_t last = 0;  // that read's length
    ConsoleWatch::Verdict verdict = ConsoleWatch::Verdict::none;
    for (const std::string &read : reads) {
        verdict = watch.feed(reinterpret_cast<const uint8_t *>(read.data()), read.size());
        seen += read.size();
        last = read.size();
        if (verdict != ConsoleWatch::Verdict::none) {
            break;
        }
    }
    FUZZ_CHECK(verdict == expected);
    // The verdict comes with the read in which the first match ends, not before nor after.
    FUZZ_CHECK(verdict == ConsoleWatch::Verdict::none || (first <= seen && first > seen - last));
    // Without a limit the watch never times out.
    FUZZ_CHECK(watch.check_time(UINT64_MAX / 2) == ConsoleWatch::Verdict::none);
    return 0;
}
