// corvell-sim: a simulated development board for people and tests. It plays a boot ROM in
// serial download mode (and after the start command the stress-test image) on a
// pseudo-terminal that appears as a serial port, or as an emulated USB device, and can run
// a command against it, e.g. corvell itself. On Linux it can also be a real USB device
// through the kernel's gadget support (a single-board computer in gadget mode, or
// dummy_hcd for a host on the same machine).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/pty_transport.h"
#include "sim/record.h"
#if CORVELL_SIM_HAS_USB
#include "sim/usb/usb_board.h"
#endif
#if CORVELL_SIM_HAS_GADGET
#include "sim/gadget/gadget_transport.h"
#endif

namespace {

// Reads a command line into one settings object, then plays a simulated board on a serial
// pseudo-terminal, an emulated USB bus or a kernel gadget, optionally with a command run against
// it. Three option parsers are tried in turn on each argument through a shared reader, and the
// link is settled only after the last one, because it depends on the whole set. main then installs
// the stop handlers and hands a board to the function for that link. Handlers only leave marks in
// global flags, which the waiting loops look at when a signal wakes them. The result is the
// command's exit status, or 2 when the options or the build do not allow the run.
const char *const USAGE =
    "Usage: corvell-sim [options] [-- command [arguments...]]\n"
    "Plays a development board whose boot ROM waits in serial download mode.\n"
    "\n"
    "  --target NAME            kelb (default), kela, kelv1, kelv2, kelv3 or kelv4\n"
    "  --usb                    appear as a USB device instead of a serial port (kelv* always do)\n"
    "  --gadget                 appear as a real USB device through the kernel's gadget support\n"
    "                           (Linux, root; configfs with FunctionFS and f_hid)\n"
    "  --udc NAME               --gadget: the USB device controller (default: the first free one)\n"
    "  --gadget-fillers OUT,IN  --gadget, bulk: unused endpoints declared before the real OUT and\n"
    "                           IN endpoints, so that the controller gives them 0x01 and 0x82\n"
    "  --port NAME              the serial port name the board appears as (default COM7)\n"
    "  --port-dir DIR           the folder for the port's entry (default: a new temporary folder)\n"
    "  --baud N                 serial: carry bytes no faster than a line of N baud (10 bit\n"
    "                           times a byte, both ways; default: as fast as the port goes)\n"
    "  --behaviour B            good (default), product, silent, wrong-word[:STEP[:VALUE]],\n"
    "                           stall-file[:BYTES], no-handshake, no-replug, no-start-ack,\n"
    "                           vanish[:start|:file[:BYTES]] (the started image echoes the\n"
    "                           first key and goes away: the line hangs up, the USB device\n"
    "                           leaves the bus; :start, serial: the line hangs up right after\n"
    "                           the start; :file: the boot ROM goes away once BYTES of the\n"
    "                           image have come, default 4096), hold-file:EVERY[:MS] (serial:\n"
    "                           after every EVERY bytes of the image the board reads nothing\n"
    "                           for MS ms, as a line held by flow control; without MS it\n"
    "                           stops reading for good), halt-in[:again] (USB bulk: the IN\n"
    "                           endpoint halts once the host has taken the started image's\n"
    "                           banner; :again, it halts again at once after every clear)\n"
    "  --record FILE            when the run ends, write what the board received to FILE\n"
    "  --report-lengths IN,OUT  HID: report lengths with the identifier byte (default 65,65)\n"
    "  --no-hid-out-endpoint    HID: output reports as control transfers\n"
    "  --plug-delay-ms N        emulated USB: appear N ms after the command started\n"
    "  --replug-delay-ms N      USB: after the start, stay off the bus N ms (default 1500)\n"
    "  --usb-speed S            USB: carry data at the pace of a full-speed (about 1 MB/s, one HID\n"
    "                           report per 1 ms frame) or high-speed bus (about 35 MB/s, one per\n"
    "                           125 us microframe); default: as fast as the host copies\n"
    "  --usb-unusable WHY       USB: present but not usable: access (the device node is\n"
    "                           closed to an unprivileged user) or claimed (another\n"
    "                           program has claimed it); access-after-start[:MS]: only\n"
    "                           the started image's device is closed, opened after MS ms\n"
    "                           (as a udev rule applied late would) or never\n"
    "  --timeout-s N            end the command after N seconds (default: no limit)\n"
    "  --boards N               USB: N boards of the same kind (1 to 4), board k at bus path 1-k;\n"
    "                           with more than one, board k's record goes to the --record FILE.k;\n"
    "                           programs run side by side need different descriptor numbers\n"
    "                           (start the second with 7</dev/null 8</dev/null 9</dev/null), or\n"
    "                           only one of them hears of a board coming back\n"
    "  --ids VID:PID            USB: answer to these identifiers (hex, like 0x1234:0x0056)\n"
    "  --handshake WORD         USB bulk: the started image's handshake word (hex)\n"
    "  --start-byte BYTE        HID: the started image's start byte (hex)\n"
    "  --samples DIR            write a sample stress-test image and DDR script for the target into\n"
    "                           DIR (the image named as the tool expects); without a command, stop there\n"
    "  --image-size BYTES       the sample image's size (default 8192)\n"
    "  --console-flood N        the started image answers its first console key with N bytes\n"
    "                           of text instead of the echo (for throughput measurements)\n"
    "  -h, --help               show this text\n"
    "\n"
    "With a command, the command runs against the board (a serial board's folder is in\n"
    "CORVELL_PORT_DIR) and corvell-sim exits with its status. Without one, a serial board\n"
    "and a gadget wait until interrupted; an emulated USB board needs a command.\n"
    "A HID gadget sends one input report of zeros (report 1) on SIGUSR2, outside the ROM's\n"
    "dialogue: a host's HID stack can take its slow first report before the program opens it.\n";

struct Options {
    sim::BoardConfig board;
    bool usb = false;
    bool gadget = false;
    std::string udc;
    int out_fillers = -1;
    int in_fillers = -1;
    bool hid_out_endpoint = true;
    int plug_delay_ms = 0;
    int replug_delay_ms = 1500;
    std::string usb_unusable;
    int timeout_s = 0;
    int boards = 1;
    std::string usb_speed;  // empty: unpaced
    uint32_t baud = 0;      // 0: no pace
    std::string port = "COM7";
    std::string port_dir;
    std::string record_file;
    std::string samples_dir;
    size_t image_size = 8192;
    std::vector<std::string> command;
};

// Takes the whole text as one unsigned number, with the base chosen by its prefix: "16" is 16,
// "0x10" is also 16 and "010" is 8. Callers check the range themselves. `*out` may have been
// written even when the answer is false, so use it only after true.
bool parse_number(const std::string &text, unsigned long long *out) {
    // strtoull would turn an empty text into 0 and leave `end` on the terminating null, which the
    // test at the bottom would take for a good number.
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    *out = std::strtoull(text.c_str(), &end, 0);
    // Both tests are needed: errno catches a number too large for the type, and `end` catches text
    // after the digits, as in "12ms".
    return errno == 0 && *end == '\0';
}

// Splits NAME[:PARAM[:PARAM]] and sets the matching fields of `board`; a parameter that is left
// out keeps the field's present value unless a default is set here. On false some fields may
// already have changed, which does no harm because the caller gives up on the whole command line
// then.
bool parse_behaviour(const std::string &text, sim::BoardConfig *board) {
    const std::string name = text.substr(0, text.find(':'));
    std::vector<std::string> params;
    // For "wrong-word:3:7" the first colon is at 10 and the next at 12, so the first round takes
    // one character, "3". The second round finds no further colon, takes the rest, "7", and ends
    // the loop because `at` becomes npos. A trailing colon yields an empty parameter, not none, so
    // "good:" is refused.
    for (size_t at = text.find(':'); at != std::string::npos;) {
        const size_t next = text.find(':', at + 1);
        params.push_back(text.substr(at + 1, next == std::string::npos ? next : next - at - 1));
        at = next;
    }
    unsigned long long value = 0;
    // These behaviours have no parameters, so anything after a colon is an error rather than being
    // ignored.
    if (name == "good" || name == "product" || name == "silent" || name == "no-handshake" ||
        name == "no-replug" || name == "no-start-ack") {
        if (!params.empty())
            return false;
        // The last arm has no test of its own and stands for no-start-ack. A name added to the
        // condition above needs its own arm here, or it would silently become that one.
        board->behaviour = name == "good"           ? sim::Behaviour::good
                           : name == "product"      ? sim::Behaviour::product_mode
                           : name == "silent"       ? sim::Behaviour::silent
                           : name == "no-handshake" ? sim::Behaviour::no_handshake
                           : name == "no-replug"    ? sim::Behaviour::no_replug
                                                    : sim::Behaviour::no_start_ack;
        return true;
    }
    // STEP counts from 1 and VALUE must fit the 32-bit field. "wrong-word:2:0x10" sets wrong_step
    // to 2 and wrong_value to 16; with STEP alone, wrong_value keeps what the configuration had.
    if (name == "wrong-word") {
        board->behaviour = sim::Behaviour::wrong_word;
        if (params.size() > 2)
            return false;
        if (params.size() >= 1) {
            if (!parse_number(params[0], &value) || value < 1 || value > 1000000)
                return false;
            board->wrong_step = static_cast<int>(value);
        }
        if (params.size() == 2) {
            if (!parse_number(params[1], &value) || value > 0xFFFFFFFFull)
                return false;
            board->wrong_value = static_cast<uint32_t>(value);
        }
        return true;
    }
    if (name == "vanish") {
        board->behaviour = sim::Behaviour::vanish;
        if (params.empty())
            return true;
        // "start" takes nothing after it, so "vanish:start:5" is refused by the size test even
        // though the flag has been set by then.
        if (params[0] == "start") {
            board->vanish_at_start = true;
            return params.size() == 1;
        }
        if (params[0] != "file" || params.size() > 2)
            return false;
        // The default is set first and replaced only when a size follows: "vanish:file" gives
        // 4096, "vanish:file:100" gives 100.
        board->vanish_in_file = true;
        board->vanish_after = 4096;
        if (params.size() == 2) {
            if (!parse_number(params[1], &value))
                return false;
            board->vanish_after = static_cast<size_t>(value);
        }
        return true;
    }
    // EVERY is required and cannot be 0, since a hold after every 0 bytes has no meaning. MS is at
    // most 3600000, one hour; without it hold_ms keeps the configuration's value.
    if (name == "hold-file") {
        board->behaviour = sim::Behaviour::hold_file;
        if (params.empty() || params.size() > 2 || !parse_number(params[0], &value) || value == 0)
            return false;
        board->hold_every = static_cast<size_t>(value);
        if (params.size() == 2) {
            if (!parse_number(params[1], &value) || value > 3600000)
                return false;
            board->hold_ms = static_cast<uint32_t>(value);
        }
        return true;
    }
    // The only parameter is the word "again". Once the test has passed, one parameter can only be
    // that word, so the count alone decides halt_again.
    if (name == "halt-in") {
        board->behaviour = sim::Behaviour::halt_in;
        if (params.size() > 1 || (params.size() == 1 && params[0] != "again"))
            return false;
        board->halt_again = params.size() == 1;
        return true;
    }
    // BYTES may be any number that parse_number() accepts, including 0; without it stall_after
    // stays as configured.
    if (name == "stall-file") {
        board->behaviour = sim::Behaviour::stall_file;
        if (params.size() > 1)
            return false;
        if (params.size() == 1) {
            if (!parse_number(params[0], &value))
                return false;
            board->stall_after = static_cast<size_t>(value);
        }
        return true;
    }
    return false;
}

// The command line as the option parsers read it: the option at hand and its value.
class OptionReader {
  public:
    // `index` is borrowed from the caller's loop and must outlive the reader. Because value() and
    // rest() move the same counter, the loop's own increment then steps past the arguments they
    // used.
    OptionReader(int argc, char **argv, int *index) : argc_(argc), argv_(argv), index_(index) {}

    // The reference stays valid, and its text unchanged, until next() is called: value() moves the
    // index but leaves the name alone, so the parsers can still compare and print the option after
    // reading its value.
    const std::string &name() const { return name_; }
    // Must be called for each new option before name() or value(). It copies the argument at the
    // index and does not move the index.
    void next() { name_ = argv_[*index_]; }

    // The option's value (the next argument); false after saying that it needs one.
    bool value(std::string *out) {
        // The argument after the option is taken as it stands, even when it begins with a dash:
        // "--udc --gadget" makes "--gadget" the controller's name. Only the end of the command
        // line counts as a missing value.
        if (*index_ + 1 >= argc_) {
            std::fprintf(stderr, "corvell-sim: %s needs a value\n", name_.c_str());
            return false;
        }
        *out = argv_[++*index_];
        return true;
    }

    // The value as a number from `min` to `max`; false after `complaint` when it is none.
    bool number(unsigned long long min, unsigned long long max, const std::string &complaint,
                unsigned long long *n) {
        std::string text;
        // value() has already printed its message, so `complaint` is not added to it.
        if (!value(&text)) {
            return false;
        }
        // The range is tested only after a successful parse, and both limits are allowed values.
        // `*n` may hold the refused number afterwards.
        if (!parse_number(text, n) || *n < min || *n > max) {
            return fail(complaint);
        }
        return true;
    }

    // The value as two numbers around `separator` (OUT,IN; VID:PID); false after
    // `complaint` when it is not that or `valid` refuses the pair.
    template <typename Valid>
    bool pair(char separator, const std::string &complaint, Valid valid, unsigned long long *first,
              unsigned long long *second) {
        std::string text;
        if (!value(&text)) {
            return false;
        }
        // The split is at the first separator, so a second one ends up in the right-hand part and
        // makes that number fail: "1,2,3" is refused because "2,3" is not a number.
        const size_t at = text.find(separator);
        // The order matters: the separator must be known to exist before its position is used, and
        // `valid` sees the pair only once both halves have been parsed.
        if (at == std::string::npos || !parse_number(text.substr(0, at), first) ||
            !parse_number(text.substr(at + 1), second) || !valid(*first, *second)) {
            return fail(complaint);
        }
        return true;
    }

    // The remaining arguments, after "--".
    std::vector<std::string> rest() {
        std::vector<std::string> rest;
        // Leaves the index at argc, past the last argument, so nothing after "--" can be read as
        // an option of the simulator.
        for (++*index_; *index_ < argc_; ++*index_) {
            rest.emplace_back(argv_[*index_]);
        }
        return rest;
    }

    // Returns false every time so that a check can be written as `condition || fail(message)`: the
    // message is printed only when the condition fails, and the whole expression is then false.
    static bool fail(const std::string &complaint) {
        std::fprintf(stderr, "corvell-sim: %s\n", complaint.c_str());
        return false;
    }

  private:
    int argc_;
    char **argv_;
    int *index_;
    std::string name_;
};

// An option parser's answer: the option was its own and taken, its own and refused (after
// a message), or another concern's.
enum class Parsed { taken, refused, not_mine };

// Turns a check's result into the answer for an option that was recognised. not_mine cannot come
// from here; a parser returns it only after all its comparisons have failed.
Parsed parsed(bool ok) {
    return ok ? Parsed::taken : Parsed::refused;
}

// The board itself: its kind, its behaviour, its report lengths and identifiers, the
// started image's words and its console flood.
Parsed parse_board_option(OptionReader &reader, Options *options) {
    const std::string &arg = reader.name();
    sim::BoardConfig &board = options->board;
    std::string text;
    unsigned long long n = 0;
    unsigned long long m = 0;
    if (arg == "--target") {
        if (!reader.value(&text)) {
            return Parsed::refused;
        }
        // The message is printed by the right-hand side only when the name is not known, and its
        // false then becomes Parsed::refused.
        return parsed(sim::kind_from_name(text, &board.kind) ||
                      OptionReader::fail("unknown target " + text));
    }
    if (arg == "--behaviour") {
        if (!reader.value(&text)) {
            return Parsed::refused;
        }
        return parsed(parse_behaviour(text, &board) ||
                      OptionReader::fail("unknown behaviour " + text));
    }
    if (arg == "--report-lengths") {
        // The lengths include the report identifier byte, so 2 is the shortest report that carries
        // any data. The upper limit also keeps both numbers well inside the 16-bit fields they are
        // cast to.
        const auto each_2_to_1024 = [](unsigned long long in, unsigned long long out) {
            return in >= 2 && out >= 2 && in <= 1024 && out <= 1024;
        };
        if (!reader.pair(',', "report lengths are IN,OUT, each 2 to 1024", each_2_to_1024, &n,
                         &m)) {
            return Parsed::refused;
        }
        board.input_report_length = static_cast<uint16_t>(n);
        board.output_report_length = static_cast<uint16_t>(m);
        return Parsed::taken;
    }
    if (arg == "--ids") {
        // Each identifier must be non-zero and fit 16 bits, so the casts below lose nothing. A
        // number without 0x is read as decimal: "4660:86" means the same pair as "0x1234:0x0056".
        const auto usb_ids = [](unsigned long long vendor, unsigned long long product) {
            return vendor != 0 && product != 0 && vendor <= 0xFFFF && product <= 0xFFFF;
        };
        if (!reader.pair(':', "--ids takes VID:PID like 0x1234:0x0056", usb_ids, &n, &m)) {
            return Parsed::refused;
        }
        board.vendor_id = static_cast<uint16_t>(n);
        board.product_id = static_cast<uint16_t>(m);
        return Parsed::taken;
    }
    // The two options differ only in their width, 32 bits against 8, and in the field they fill.
    // The limit chosen here is both tested and printed, so the message cannot disagree with the
    // check.
    if (arg == "--handshake" || arg == "--start-byte") {
        const unsigned long long max = arg == "--handshake" ? 0xFFFFFFFFull : 0xFFull;
        // The longer of the two messages, "--handshake takes a number up to 0xFFFFFFFF", has 43
        // characters and fits with room to spare. snprintf would cut a longer one short, not
        // overrun the buffer.
        char complaint[64];
        std::snprintf(complaint, sizeof complaint, "%s takes a number up to 0x%llX", arg.c_str(),
                      max);
        if (!reader.number(0, max, complaint, &n)) {
            return Parsed::refused;
        }
        if (arg == "--handshake") {
            board.handshake = static_cast<uint32_t>(n);
        } else {
            board.start_byte = static_cast<uint8_t>(n);
        }
        return Parsed::taken;
    }
    if (arg == "--console-flood") {
        // 64 << 20 is the 67108864 named in the message; the two have to be changed together.
        if (!reader.number(0, 64ull << 20, "--console-flood takes 0 to 67108864 bytes", &n)) {
            return Parsed::refused;
        }
        board.console_flood = static_cast<size_t>(n);
        return Parsed::taken;
    }
    return Parsed::not_mine;
}

// How the board appears: as a serial port, on the emulated USB bus or as a gadget, and that
// link's pace and shape.
Parsed parse_link_option(OptionReader &reader, Options *options) {
    const std::string &arg = reader.name();
    unsigned long long n = 0;
    unsigned long long m = 0;
    if (arg == "--usb") {
        options->usb = true;
        return Parsed::taken;
    }
    // A gadget is a USB board too, so both flags are set. settle_link() looks at `usb` to choose
    // the link, while main tests `gadget` first to choose how that link is served.
    if (arg == "--gadget") {
        options->usb = true;
        options->gadget = true;
        return Parsed::taken;
    }
    if (arg == "--udc") {
        return parsed(reader.value(&options->udc));
    }
    if (arg == "--gadget-fillers") {
        // An interface has at most 15 endpoints besides endpoint 0.
        const auto at_most_13 = [](unsigned long long out, unsigned long long in) {
            // The 15 endpoints less the real OUT and the real IN leave 13 for fillers in both
            // directions together: "6,7" is accepted, "7,7" is not.
            return out + in <= 13;
        };
        if (!reader.pair(',', "--gadget-fillers takes OUT,IN, together at most 13", at_most_13, &n,
                         &m)) {
            return Parsed::refused;
        }
        options->out_fillers = static_cast<int>(n);
        options->in_fillers = static_cast<int>(m);
        return Parsed::taken;
    }
    if (arg == "--port") {
        if (!reader.value(&options->port)) {
            return Parsed::refused;
        }
        const std::string &port = options->port;
        // The name becomes an entry in the port folder, so it must be a single path component: a
        // slash, "." or ".." would lead to another place than an entry of that folder.
        const bool plain =
            !port.empty() && port.find('/') == std::string::npos && port != "." && port != "..";
        return parsed(plain || OptionReader::fail("a port name is a plain name like COM7"));
    }
    if (arg == "--port-dir") {
        return parsed(reader.value(&options->port_dir));
    }
    if (arg == "--baud") {
        // 0 is outside the range, which keeps it free to mean "no pace" in Options. At ten bit
        // times a byte, 50 baud is 200 ms a byte and 4000000 baud is 2.5 microseconds.
        if (!reader.number(50, 4000000, "--baud takes a rate from 50 to 4000000", &n)) {
            return Parsed::refused;
        }
        options->baud = static_cast<uint32_t>(n);
        return Parsed::taken;
    }
    if (arg == "--usb-speed") {
        if (!reader.value(&options->usb_speed)) {
            return Parsed::refused;
        }
        // main later treats every non-empty speed other than "full" as high speed, so it relies on
        // other words being stopped here.
        const bool known = options->usb_speed == "full" || options->usb_speed == "high";
        return parsed(known || OptionReader::fail("--usb-speed is full or high"));
    }
    if (arg == "--no-hid-out-endpoint") {
        options->hid_out_endpoint = false;
        return Parsed::taken;
    }
    if (arg == "--boards") {
        if (!reader.number(1, 4, "--boards takes 1 to 4", &n)) {
            return Parsed::refused;
        }
        options->boards = static_cast<int>(n);
        return Parsed::taken;
    }
    if (arg == "--usb-unusable") {
        if (!reader.value(&options->usb_unusable)) {
            return Parsed::refused;
        }
        const std::string &why = options->usb_unusable;
        const std::string late = "access-after-start";
        // The three fixed words are compared whole; the form with a time is handled on its own
        // below. The text is stored unchanged and passed on as it is, so this check is about its
        // form only.
        bool known = why == "access" || why == "claimed" || why == late;
        // rfind with position 0 can match only at the start, so this is a prefix test. For
        // "access-after-start:250" the prefix and colon are 19 characters, which leaves "250".
        if (why.rfind(late + ":", 0) == 0) {
            const std::string ms = why.substr(late.size() + 1);
            // Digits only, so signs and 0x are refused, which parse_number() would accept. At most
            // six digits means at most 999999 ms and keeps the number within the range of an int;
            // an empty time after the colon is refused.
            known = !ms.empty() && ms.size() < 7 &&
                    ms.find_first_not_of("0123456789") == std::string::npos;
        }
        return parsed(known || OptionReader::fail("--usb-unusable takes access, claimed or "
                                                  "access-after-start[:MS]"));
    }
    return Parsed::not_mine;
}

// The run around the board: its timing, the record of what the board received, the
// sample files.
Parsed parse_run_option(OptionReader &reader, Options *options) {
    const std::string &arg = reader.name();
    unsigned long long n = 0;
    // The three options share one range, and its top fits an int. The conditional expression below
    // names one of three int fields rather than a value, so the number is assigned straight to the
    // field that belongs to the option.
    if (arg == "--plug-delay-ms" || arg == "--replug-delay-ms" || arg == "--timeout-s") {
        if (!reader.number(0, 3600000, arg + " takes a number", &n)) {
            return Parsed::refused;
        }
        (arg == "--plug-delay-ms"     ? options->plug_delay_ms
         : arg == "--replug-delay-ms" ? options->replug_delay_ms
                                      : options->timeout_s) = static_cast<int>(n);
        return Parsed::taken;
    }
    if (arg == "--record") {
        return parsed(reader.value(&options->record_file));
    }
    if (arg == "--samples") {
        return parsed(reader.value(&options->samples_dir));
    }
    if (arg == "--image-size") {
        // Both limits are included, and the upper one equals the 67108864 in the message.
        if (!reader.number(16, 64ull * 1024 * 1024, "--image-size takes 16 to 67108864 bytes",
                           &n)) {
            return Parsed::refused;
        }
        options->image_size = static_cast<size_t>(n);
        return Parsed::taken;
    }
    return Parsed::not_mine;
}

// The options that do not go together, and the link the board ends up on. 0, or -1 after
// a message.
int settle_link(Options *options) {
    // Only values that differ from the default are seen here, so "--gadget --boards 1" passes.
    if (options->gadget &&
        (options->boards != 1 || !options->usb_unusable.empty() || !options->usb_speed.empty())) {
        std::fprintf(stderr,
                     "corvell-sim: --gadget plays one usable board at the bus's own pace; "
                     "--boards, --usb-unusable and --usb-speed are for the emulated bus\n");
        return -1;
    }
    // The newer kinds have no serial link, so they are on USB whether or not --usb was given. This
    // has to come before the two pace checks: otherwise kelv1 with --baud would pass as serial,
    // and kelv1 with --usb-speed would be refused.
    if (!is_older_target(options->board.kind)) {
        options->usb = true;
    }
    if (options->usb && options->baud != 0) {
        std::fprintf(stderr, "corvell-sim: --baud paces a serial board; this one is on USB\n");
        return -1;
    }
    if (!options->usb && !options->usb_speed.empty()) {
        std::fprintf(stderr, "corvell-sim: --usb-speed paces a USB board; this one is serial\n");
        return -1;
    }
    // kelb alone becomes serial, kelb with --usb becomes usb_bulk, and kelv1 becomes hid. Gadget
    // boards follow the same rule, because --gadget has set `usb`.
    options->board.link = !options->usb                          ? sim::Link::serial
                          : is_older_target(options->board.kind) ? sim::Link::usb_bulk
                                                                 : sim::Link::hid;
    return 0;
}

// 0 and the options, 1 after the usage text, -1 after a message.
int parse_options(int argc, char **argv, Options *options) {
    // The reader holds a pointer to this counter and moves it past values, so the loop's own
    // increment always lands on the next option.
    int i = 1;
    OptionReader reader(argc, argv, &i);
    for (; i < argc; ++i) {
        reader.next();
        const std::string &arg = reader.name();
        // Tested before anything else so that the command's own arguments, which may look like
        // options, are never parsed. "--" with nothing after it leaves the command empty, the same
        // as no "--" at all.
        if (arg == "--") {
            options->command = reader.rest();
            break;
        }
        // Ends the parse at once: later arguments are not looked at and settle_link() is not
        // called, so the help text appears even beside options that do not go together. An earlier
        // bad option still wins.
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 1;
        }
        // Each parser gets a turn only while the answer is not_mine. A refusal therefore stops the
        // search, and its message is not followed by a second one about an unknown option.
        Parsed result = parse_board_option(reader, options);
        if (result == Parsed::not_mine) {
            result = parse_link_option(reader, options);
        }
        if (result == Parsed::not_mine) {
            result = parse_run_option(reader, options);
        }
        if (result == Parsed::not_mine) {
            std::fprintf(stderr, "corvell-sim: unknown option %s (see --help)\n", arg.c_str());
            return -1;
        }
        if (result == Parsed::refused) {
            return -1;
        }
    }
    // Waits until here because options may come in any order: --baud can stand before the --usb or
    // --target that rules it out.
    return settle_link(options);
}

// Writes the image and the script for the chosen kind, replacing files of the same names. The
// image's name comes from the kind's own profile, while all newer kinds share one script name.
bool write_samples(const Options &options) {
    const TARGET_TYPE kind = options.board.kind;
    const TARGET_PROFILE *profile = target_profile(kind);
    const std::string dir = options.samples_dir;
    std::error_code ec;
    // The error code form reports a failure through `ec` instead of throwing. It is not looked at,
    // because files in a folder that does not exist fail to open, and the stream test below
    // reports that.
    std::filesystem::create_directories(dir, ec);
    const std::vector<uint8_t> image = sim::make_sample_image(kind, options.image_size);
    const std::string image_path = dir + "/" + profile->image_file;
    // Named after the -t value the script is for: kelb, kela or kelv.
    const std::string script_name =
        std::string(target_profile(is_older_target(kind) ? kind : TARGET_KELV)->option_name) +
        "_ddr.inc";
    const std::string script_path = dir + "/" + script_name;
    std::ofstream image_out(image_path, std::ios::binary | std::ios::trunc);
    image_out.write(reinterpret_cast<const char *>(image.data()),
                    static_cast<std::streamsize>(image.size()));
    std::ofstream script_out(script_path, std::ios::binary | std::ios::trunc);
    script_out << sim::make_sample_script(kind);
    if (!image_out || !script_out) {
        std::fprintf(stderr, "corvell-sim: cannot write the samples into %s\n", dir.c_str());
        return false;
    }
    std::fprintf(stderr, "corvell-sim: wrote %s and %s\n", image_path.c_str(), script_path.c_str());
    return true;
}

// volatile sig_atomic_t is the type that a signal handler may write and the normal flow may read.
// The handlers set these flags and run_child() clears them once it has acted; the loops that wait
// for Ctrl-C only read g_stop.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_timed_out = 0;

void on_stop_signal(int) {
    g_stop = 1;
}
void on_alarm(int) {
    g_timed_out = 1;
}
#if CORVELL_SIM_HAS_GADGET
// A signal handler gets no object to work on, which is why the request goes through a static
// function of the transport.
void on_idle_report_signal(int) {
    sim::gadget::GadgetTransport::request_idle_report();
}
#endif

// Runs `command` as a child with `environment` added; returns its exit status (128 + the
// signal when a signal ended it), or 127 when it could not be started. While it runs, the
// interrupt and termination signals are passed on to it rather than ending the board; after
// `timeout_s` seconds (0: never) it is killed.
int run_child(const std::vector<std::string> &command, const std::vector<std::string> &environment,
              int timeout_s) {
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("corvell-sim: fork");
        return 127;
    }
    if (pid == 0) {
        for (const std::string &entry : environment) {
            // putenv keeps the pointer instead of copying the text. The strings belong to
            // `environment`, which lives in the child until exec replaces it, and the parent's own
            // environment is not touched.
            putenv(const_cast<char *>(entry.c_str()));
        }
        // Until exec the child would otherwise still have the simulator's handlers, and a stop
        // signal in that short time would only set a flag in the child's copy of g_stop.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        std::vector<char *> argv;
        for (const std::string &a : command)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer. The other entries point into
        // `command`, so that vector must not change before the call.
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "corvell-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        // Reached only when exec failed. _exit skips the exit handlers and stdio buffers the child
        // inherited from the simulator, which exit would run and flush a second time; 127 is the
        // shell's status for a command that was not found.
        _exit(127);
    }
    if (timeout_s > 0) {
        // The zeroed flags leave out SA_RESTART, so SIGALRM interrupts waitpid with EINTR and the
        // loop below gets to see g_timed_out. The handler has to be in place before alarm(), since
        // SIGALRM ends a process by default.
        struct sigaction action = {};
        action.sa_handler = on_alarm;
        sigaction(SIGALRM, &action, nullptr);
        alarm(static_cast<unsigned>(timeout_s));
    }
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, 0);
        if (done == pid)
            break;
        // EINTR means that a signal arrived and the flags need a look; any other error means there
        // is nothing left to wait for.
        if (done < 0 && errno != EINTR)
            return 127;
        // The flag is cleared after it is passed on, so a second Ctrl-C is sent again. The loop
        // goes on waiting, because the command may take its time to finish or ignore the request.
        if (g_stop) {
            kill(pid, SIGTERM);
            g_stop = 0;
        }
        // SIGKILL cannot be caught, so the next waitpid gets the command's end and a command out
        // of time reports 128 + 9 = 137.
        if (g_timed_out) {
            std::fprintf(stderr, "corvell-sim: the command did not end in time; killing it\n");
            kill(pid, SIGKILL);
            g_timed_out = 0;
        }
    }
    // Cancels an alarm that is still pending when the command ended early, so that it does not
    // interrupt the work that follows.
    alarm(0);
    // An exit with 3 gives 3, and an end by SIGTERM (15) gives 143, as a shell would report them.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 127;
}

// Puts the board on a pseudo-terminal and returns the command's status, or 0 when it only waited
// for a signal. `board` belongs to the caller, so it is still there for the record after the
// transport is gone.
int run_serial(const Options &options, sim::Board &board) {
    std::string dir = options.port_dir;
    bool own_dir = false;
    if (dir.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvell-ports-XXXXXX");
        // mkdtemp replaces the six X characters inside the string itself, so `pattern` holds the
        // real folder name afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("corvell-sim: mkdtemp");
            return 1;
        }
        dir = pattern;
        own_dir = true;
    }
    sim::PtyTransport transport(&board, dir, options.port);
    // The pace is set before start(), so it holds from the first byte; 0 means none.
    transport.set_baud(options.baud);
    std::string error;
    if (!transport.start(&error)) {
        std::fprintf(stderr, "corvell-sim: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    if (options.command.empty()) {
        std::fprintf(stderr,
                     "corvell-sim: board on %s; run corvell with CORVELL_PORT_DIR=%s "
                     "(Ctrl-C ends the board)\n",
                     options.port.c_str(), dir.c_str());
        // pause() returns after any handled signal, so the flag decides whether it was one that
        // ends the board.
        while (!g_stop)
            pause();
    } else {
        status = run_child(options.command, {"CORVELL_PORT_DIR=" + dir}, options.timeout_s);
    }
    // The transport is stopped before its folder is removed, and only a folder created here is
    // removed: one given with --port-dir belongs to the user and stays.
    transport.stop();
    if (own_dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return status;
}

#if CORVELL_SIM_HAS_GADGET
// How long a gadget's command waits for the host to configure the device.
constexpr int GADGET_CONFIGURE_WAIT_MS = 20000;

// The board as a real USB device until the command ends or, without one, until a signal.
int run_gadget(const Options &options, sim::Board &board, sim::RecordFile *record) {
    // Only the fields that have an option are copied; drop_delay_ms keeps its default of 100 ms.
    sim::gadget::GadgetOptions gadget_options;
    gadget_options.udc = options.udc;
    gadget_options.hid_out_endpoint = options.hid_out_endpoint;
    gadget_options.out_fillers = options.out_fillers;
    gadget_options.in_fillers = options.in_fillers;
    gadget_options.replug_delay_ms = options.replug_delay_ms;
    sim::gadget::GadgetTransport transport(&board, gadget_options);
    struct sigaction idle_report = {};
    idle_report.sa_handler = on_idle_report_signal;
    // Unlike the stop signals, this one should not disturb the simulator: with SA_RESTART an
    // interrupted waitpid carries on by itself. pause() returns all the same, and its loop goes
    // back to waiting because g_stop is still 0.
    idle_report.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &idle_report, nullptr);
    std::string error;
    if (!transport.start(&error)) {
        std::fprintf(stderr, "corvell-sim: cannot appear as a USB gadget: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    if (options.command.empty()) {
        std::fprintf(stderr,
                     "corvell-sim: %s board on the USB device controller %s "
                     "(Ctrl-C ends the board)\n",
                     sim::kind_name(options.board.kind), transport.udc().c_str());
        while (!g_stop)
            pause();
    } else {
        // The command is a host program that looks for the board: it starts once the host
        // has taken the device, as it would find a board plugged in a while before.
        if (!transport.wait_configured(GADGET_CONFIGURE_WAIT_MS)) {
            // Running out of time is not an error here: the command starts anyway and its own
            // result decides the exit status.
            std::fprintf(stderr,
                         "corvell-sim: the host has not configured the device on %s within "
                         "%d s; starting the command anyway\n",
                         transport.udc().c_str(), GADGET_CONFIGURE_WAIT_MS / 1000);
        }
        status = run_child(options.command, {}, options.timeout_s);
    }
    transport.stop();
    // The counts live in the transport, which ends with this function, so they are put into the
    // record here. The board's own part is added by main.
    record->plugs = transport.plugs();
    record->unplugs = transport.unplugs();
    return status;
}
#endif

}  // namespace

// Exit statuses: 0 after the help text or after samples alone, 2 for bad options or a link this
// build or call cannot serve, 1 for a failure in the simulator's own work, otherwise what the
// command returned.
int main(int argc, char **argv) {
    Options options;
    const int parsed = parse_options(argc, argv, &options);
    if (parsed != 0) {
        return parsed > 0 ? 0 : 2;
    }
    if (!options.samples_dir.empty()) {
        if (!write_samples(options)) {
            return 1;
        }
        // With samples and no command the run ends here, before a board exists, whatever link was
        // chosen.
        if (options.command.empty()) {
            return 0;
        }
    }
    // SA_RESTART is left out on purpose: these signals must break into pause() and waitpid() so
    // that the loops there see g_stop. One handler serves all three, so a hangup ends the run in
    // the same orderly way as Ctrl-C.
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    int status = 0;
    sim::RecordFile record;
    if (options.gadget) {
#if CORVELL_SIM_HAS_GADGET
        sim::Board board(options.board);
        status = run_gadget(options, board, &record);
        // Read after run_gadget() has returned and its transport has been destroyed, so the record
        // and phase are those at the end of the run.
        record.record = board.record();
        record.phase = board.phase();
#else
        std::fprintf(stderr, "corvell-sim: this build has no USB gadget support (Linux only)\n");
        return 2;
#endif
    } else if (options.usb) {
        // An emulated board exists only for programs started under the emulation, so without a
        // command nothing could reach it. This is checked before the program starts again under
        // the preload.
        if (options.command.empty()) {
            std::fprintf(stderr, "corvell-sim: a USB board needs a command to run (see --help)\n");
            return 2;
        }
#if CORVELL_SIM_HAS_USB
        // The emulated bus needs umockdev's preload: the program starts again under it.
        sim::usb::reexec_under_preload(argv);
        sim::usb::UsbBoardOptions usb_options;
        usb_options.record_path = options.record_file;
        usb_options.hid_out_endpoint = options.hid_out_endpoint;
        usb_options.plug_delay_ms = options.plug_delay_ms;
        usb_options.replug_delay_ms = options.replug_delay_ms;
        usb_options.unusable = options.usb_unusable;
        usb_options.child_timeout_s = options.timeout_s;
        if (!options.usb_speed.empty()) {
            usb_options.pace = options.usb_speed == "full" ? sim::usb::full_speed_pace()
                                                           : sim::usb::high_speed_pace();
        }
        usb_options.boards = options.boards;
        status = sim::usb::run_usb_board(options.board, options.command, usb_options);
        // Returns directly because the record path was handed over in the options: the writing at
        // the end of main is for the serial and gadget boards.
        return status;
#else
        std::fprintf(stderr, "corvell-sim: this build has no USB emulation\n");
        return 2;
#endif
    } else {
        sim::Board board(options.board);
        status = run_serial(options, board);
        record.record = board.record();
        record.phase = board.phase();
    }
    // The record is written even when the command failed. If that write fails, a failure of the
    // command keeps its own status: 3 stays 3, while 0 becomes 1.
    if (!options.record_file.empty() && !sim::write_record_file(options.record_file, record)) {
        std::fprintf(stderr, "corvell-sim: cannot write %s\n", options.record_file.c_str());
        return status == 0 ? 1 : status;
    }
    return status;
}
