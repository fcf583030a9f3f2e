#include "app/boot_debug.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/console_watch.h"
#include "common/output.h"
#include "common/printable.h"
#include "common/progress.h"
#include "link/device.h"
#include "platform/clock.h"
#include "platform/console_keyboard.h"
#include "platform/terminal.h"
#include "utility/utility.h"

namespace {

constexpr int KEY_ESC = 27;
// Pace of the loop once the link has gone and only the keyboard is left (for ESC), and
// after a read that failed while the link is still there, so that neither spins.
constexpr uint32_t LOST_LINK_PASS_MS = 20;

// Where the screen stands and the watch the board's output is fed to.
struct Console {
    explicit Console(const ConsoleSettings &settings)
        : watch(settings.until_text != nullptr ? settings.until_text : "",
                settings.fail_on_text != nullptr ? settings.fail_on_text : "", settings.timeout_s,
                platform::now_ms()) {}

    // Whether the screen is at the start of a line, so that a lost-link line stands alone.
    bool at_line_start = true;
    ConsoleWatch watch;
};

// What one pass's read found.
struct PassRead {
    ConsoleWatch::Verdict verdict = ConsoleWatch::Verdict::none;
    bool key = false;       // the keyboard's handle woke the wait: a key may wait
    bool failed = false;    // the read failed: the link may have gone
    bool received = false;  // the board's bytes came
};

// Prints and logs what the board sent and hands it to the watch.
ConsoleWatch::Verdict show(Console &console, const uint8_t *data, size_t length) {
    if (length == 0) {
        return ConsoleWatch::Verdict::none;
    }
    out_write(data, length);
    console.at_line_start = data[length - 1] == '\n';
    return console.watch.feed(data, length);
}

// The key typed, as the byte it sends, or -1 when none waits.
int typed_key() {
    if (!platform::console_key_waiting()) {
        return -1;
    }
    const int key = platform::console_read_key();
    return key >= 0 ? static_cast<uint8_t>(key) : -1;
}

// How long a pass waits for the board: not at all after a key went out (keys typed together
// go out together), else up to the watch's time limit.
uint32_t pass_wait_ms(const ConsoleWatch &watch, bool key_sent) {
    if (key_sent) {
        return 0;
    }
    const uint64_t left_ms = watch.ms_left(platform::now_ms());
    return left_ms >= platform::WAIT_FOREVER ? platform::WAIT_FOREVER
                                             : static_cast<uint32_t>(left_ms);
}

// The pass's read over the link in use: the board's characters shown and watched.
PassRead read_link(const LinkOps &link, Console &console, platform::WaitHandle keys,
                   uint32_t wait_ms) {
    const ConsoleRead got = link.console_read(keys, wait_ms);
    PassRead pass;
    pass.key = got.key;
    pass.failed = got.failed;
    pass.received = got.received;
    pass.verdict = show(console, got.data, got.length);
    return pass;
}

// At ESC: shows what the board had sent by then, as the link keeps it.
ConsoleWatch::Verdict drain_at_esc(const LinkOps &link, Console &console) {
    struct Drain {
        Console *console;
        ConsoleWatch::Verdict verdict;
    } drain{&console, ConsoleWatch::Verdict::none};
    link.drain_at_esc(
        [](void *context, const uint8_t *data, size_t length) {
            Drain *d = static_cast<Drain *>(context);
            d->verdict = show(*d->console, data, length);
            return d->verdict == ConsoleWatch::Verdict::none;
        },
        &drain);
    return drain.verdict;
}

// The line that says which watch ended the console, on a line of its own.
void say_watch_end(ConsoleWatch::Verdict verdict, const ConsoleSettings &settings,
                   bool at_line_start) {
    const char *start = at_line_start ? "" : "\n";
    switch (verdict) {
        case ConsoleWatch::Verdict::until_seen:
            out_printf(
                "%sEnded by -until: \"%s\" was seen.\n", start,
                printable(settings.until_text != nullptr ? settings.until_text : "").c_str());
            break;
        case ConsoleWatch::Verdict::fail_on_seen:
            out_printf(
                "%sEnded by -fail-on: \"%s\" was seen.\n", start,
                printable(settings.fail_on_text != nullptr ? settings.fail_on_text : "").c_str());
            break;
        case ConsoleWatch::Verdict::timed_out:
            out_printf("%sEnded by -timeout: %u s passed.\n", start, settings.timeout_s);
            break;
        case ConsoleWatch::Verdict::none:
            break;
    }
}

// Whether a lost link ends the console at once: nobody can press ESC (standard input has
// ended), the run has a time limit, or it watches the board's output for a text it will
// never see now.
bool loss_ends_console(const ConsoleWatch &watch) {
    return LinkLossEndsRun() || watch.watches_text() ||
           platform::console_key_handle() == platform::NO_WAIT_HANDLE;
}

}  // namespace

int RunBootDebug(const ConsoleSettings &settings) {
    out_printf("Running BOOT DEBUG., press \"ESC\" key to exit.\n");
    link_ops().console_begin();
    Console console(settings);
    // Once the link has gone, the console only waits for ESC: the screen stays readable.
    bool link_lost = false;
    bool esc = false;
    ConsoleWatch::Verdict verdict = ConsoleWatch::Verdict::none;

    // Each pass sends the key that waits, if any, then reads from the board. The read waits
    // on the board and the keyboard together (up to the watch's time limit), so that a key
    // typed while the board is quiet goes out at once; a read cut short by a key stays
    // pending into the next pass, so each read still brings its report or words, in order.
    // The keyboard is asked only when its handle woke the wait or a key went out just
    // before (keys typed together are taken one a pass), not on every wake of the board.
    platform::console_begin();
    bool look_at_keys = true;
    bool pause = false;
    while (verdict == ConsoleWatch::Verdict::none) {
        if (link_lost && loss_ends_console(console.watch)) {
            break;
        }
        const LinkOps &link = link_ops();
        const int key = look_at_keys || link_lost ? typed_key() : -1;
        if (key == KEY_ESC) {
            esc = true;
            break;
        }
        const bool key_sent = key >= 0 && !link_lost;
        if (key_sent) {
            link.console_key(static_cast<uint8_t>(key));
        }
        if (link_lost) {
            // Only ESC, a signal or the time limit can end the console now.
            platform::sleep_ms(LOST_LINK_PASS_MS);
            verdict = console.watch.check_time(platform::now_ms());
            continue;
        }
        if (pause) {
            // The last read failed with the link still there: not again at once.
            platform::sleep_ms(LOST_LINK_PASS_MS);
            pause = false;
        }
        const platform::WaitHandle keys = platform::console_key_handle();
        const PassRead pass = read_link(link, console, keys, pass_wait_ms(console.watch, key_sent));
        verdict = pass.verdict;
        out_flush();
        look_at_keys = key_sent || pass.key;
        // Reported once, as soon as a read finds the link gone (the bring-up may have
        // reported it already while it waited).
        if (verdict == ConsoleWatch::Verdict::none && pass.failed) {
            // With no key to come, nobody can press ESC: the line says the run ends.
            if (platform::console_key_handle() == platform::NO_WAIT_HANDLE) {
                SetLinkLossEndsRun(true);
            }
            link_lost = ReportLinkLoss(console.at_line_start) == 1;
            pause = !link_lost;
            look_at_keys = true;
            out_flush();
        }
        if (verdict == ConsoleWatch::Verdict::none) {
            verdict = console.watch.check_time(platform::now_ms());
        }
    }
    if (esc && !link_lost) {
        verdict = drain_at_esc(link_ops(), console);
        out_flush();
    }
    say_watch_end(verdict, settings, console.at_line_start);
    link_ops().console_end();
    platform::console_end();
    // The board's last line need not end in a line feed: the shell's prompt gets a line of
    // its own. Only for a person at a terminal that shows the board's output; standard
    // output stays the transcript. (Through `| tee` the line feed would come before tee's
    // last lines.)
    if (progress::shown() && platform::stdout_is_stderr_terminal()) {
        platform::stderr_write("\n", 1);
    }
    if (link_lost && verdict == ConsoleWatch::Verdict::none && !esc) {
        return EXIT_LINK_LOST;
    }
    return verdict == ConsoleWatch::Verdict::none ? 0 : console_watch_status(verdict);
}
