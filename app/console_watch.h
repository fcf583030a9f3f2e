// What ends a scripted console: a text in the board's output that means done (-until), one
// that means failure (-fail-on), and a time limit (-timeout). The console loop hands it the
// bytes of each read as they come; a text split over several reads still matches, because
// the tail of what came before is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ConsoleWatch {
  public:
    enum class Verdict { none, until_seen, fail_on_seen, timed_out };

    // Empty texts and a zero limit watch for nothing; `start_ms` is when the console began
    // (platform::now_ms()).
    ConsoleWatch(std::string until, std::string fail_on, uint32_t timeout_s, uint64_t start_ms);

    // The bytes of one read. When both texts complete in it, the one that completed first
    // wins.
    Verdict feed(const uint8_t *data, size_t length);
    // timed_out once the limit has passed since the start, else none.
    Verdict check_time(uint64_t now_ms) const;
    // Milliseconds until the limit (0 once it has passed); UINT64_MAX without a limit.
    uint64_t ms_left(uint64_t now_ms) const;

    bool active() const { return watches_text() || timeout_ms_ > 0; }
    // Whether -until or -fail-on is set.
    bool watches_text() const { return !until_.empty() || !fail_on_.empty(); }

  private:
    std::string until_;
    std::string fail_on_;
    uint64_t timeout_ms_;
    uint64_t start_ms_;
    size_t keep_;       // bytes of earlier reads a match can still begin in
    std::string tail_;  // the last `keep_` bytes seen
};

// The exit status for a verdict other than none.
int console_watch_status(ConsoleWatch::Verdict verdict);
