/*
 * Searches streamed console output for two texts and maps the outcome to an exit status. Each
 * feed() searches the kept tail joined to the new bytes, then cuts the tail for the next call, so
 * reads must arrive in order. The time limit is judged separately, from clock values the caller
 * passes in.
 */
#include "app/console_watch.h"

#include <algorithm>
#include <string_view>

#include "utility/utility.h"

ConsoleWatch::ConsoleWatch(std::string until, std::string fail_on, uint32_t timeout_s,
                           uint64_t start_ms)
    : until_(std::move(until)),
      fail_on_(std::move(fail_on)),
      timeout_ms_(static_cast<uint64_t>(timeout_s) * 1000u),
      start_ms_(start_ms) {
    const size_t longest = std::max(until_.size(), fail_on_.size());
    keep_ = longest > 0 ? longest - 1 : 0;
}

ConsoleWatch::Verdict ConsoleWatch::feed(const uint8_t *data, size_t length) {
    if (until_.empty() && fail_on_.empty()) {
        return Verdict::none;
    }
    // A match must end in the new bytes: everything before was searched already.
    std::string window = tail_;
    window.append(reinterpret_cast<const char *>(data), length);
    const std::string_view view(window);
    const size_t fresh_from = tail_.size();
    auto end_of = [&](const std::string &text) -> size_t {
        if (text.empty() || view.size() < text.size()) {
            return std::string_view::npos;
        }
        // The earliest start whose match takes in a new byte: with 5 kept bytes and a 4-byte text,
        // 5 + 1 - 4 = 2, and that match ends on byte 5, the first new one.
        const size_t first_start = fresh_from + 1 > text.size() ? fresh_from + 1 - text.size() : 0;
        const size_t at = view.find(text, first_start);
        return at == std::string_view::npos ? at : at + text.size();
    };
    const size_t until_end = end_of(until_);
    const size_t fail_end = end_of(fail_on_);
    if (until_end != std::string_view::npos || fail_end != std::string_view::npos) {
        // npos is the largest size_t, so a text not found loses to one found. On a tie, as when
        // "ok" and "not ok" end on the same byte, failure wins.
        return fail_end <= until_end ? Verdict::fail_on_seen : Verdict::until_seen;
    }
    tail_ = window.size() > keep_ ? window.substr(window.size() - keep_) : window;
    return Verdict::none;
}

ConsoleWatch::Verdict ConsoleWatch::check_time(uint64_t now_ms) const {
    // now_ms must not precede start_ms_, or the unsigned difference wraps and the limit counts as
    // passed.
    return timeout_ms_ > 0 && now_ms - start_ms_ >= timeout_ms_ ? Verdict::timed_out
                                                                : Verdict::none;
}

uint64_t ConsoleWatch::ms_left(uint64_t now_ms) const {
    if (timeout_ms_ == 0) {
        return UINT64_MAX;
    }
    const uint64_t spent = now_ms - start_ms_;
    return spent >= timeout_ms_ ? 0 : timeout_ms_ - spent;
}

int console_watch_status(ConsoleWatch::Verdict verdict) {
    switch (verdict) {
        case ConsoleWatch::Verdict::fail_on_seen:
            return EXIT_FAIL_ON_SEEN;
        case ConsoleWatch::Verdict::timed_out:
            return EXIT_CONSOLE_TIMEOUT;
        default:
            return EXIT_UNTIL_SEEN;
    }
}
