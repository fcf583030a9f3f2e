/*
 * Turns the command line into an Options value, or into a message and an outcome that tells the
 * caller to stop. parse_options walks the arguments once and offers an option to three parsers in
 * turn, for the board, the link and the run, until one knows its name. They share an OptionReader
 * that points at the walk's own index, so reading a value also moves the walk past it. settle_link
 * comes last, since clashes and the board's link depend on the whole set of options and not on
 * their order. The help text repeats limits that the parsers hold as numbers, so the two change
 * together.
 */
#include "sim/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "target/target_profile.h"

namespace sim {

namespace {

// The boards --target plays, as the help lists them: every kind with a board of its own
// (the family's name is none), the default marked.
std::string board_names() {
    // The boards are collected before any text is made, because the choice between a comma and
    // "or" below needs to know which one is last.
    std::vector<const TARGET_PROFILE *> boards;
    for (const TARGET_PROFILE &profile : target_profiles()) {
        if (is_older_target(profile.kind) || is_later_variant(profile.kind)) {
            boards.push_back(&profile);
        }
    }
    std::string text;
    for (size_t i = 0; i < boards.size(); ++i) {
        // With three boards the separators are nothing at i = 0, a comma at i = 1 (2 is not 3) and
        // " or " at i = 2 (3 is 3), which gives "A, B or C". The test for i == 0 comes first, so
        // that a single board, which is also the last, gets no "or" before it.
        text += i == 0 ? "" : i + 1 == boards.size() ? " or " : ", ";
        text += boards[i]->option_name;
        // The default is read from a freshly made BoardConfig, so the help follows when the
        // default kind there changes.
        if (boards[i]->kind == BoardConfig{}.kind) {
            text += " (default)";
        }
    }
    return text;
}

// Reads the whole text as one number. Base 0 lets the prefix decide: 0x10 is 16, 010 is octal 8
// and 10 is ten. The range is the caller's to check, and *out may have been written even when the
// answer is false.
bool parse_number(const std::string &text, unsigned long long *out) {
    // With empty text strtoull converts nothing and leaves end on the terminator, so the check at
    // the end could take it for a valid 0.
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    // strtoull reports overflow through errno but does not reset it on success, so a value left by
    // an earlier call would make a good number look bad.
    errno = 0;
    *out = std::strtoull(text.c_str(), &end, 0);
    // A stop before the terminator means trailing characters, so "12ms" is refused although 12 was
    // read.
    return errno == 0 && *end == '\0';
}

// Splits NAME[:PARAM[:PARAM]] and fills in the fields that belong to the behaviour. The behaviour
// is set before its parameters are checked, so a false answer can leave the board half changed;
// parse_options then refuses the whole command line. Where a parameter is left out, its field
// mostly keeps the value it had.
bool parse_behaviour(const std::string &text, BoardConfig *board) {
    const std::string name = text.substr(0, text.find(':'));
    std::vector<std::string> params;
    // For "wrong-word:3:0x10" the colons are at 10 and 12: the first round takes "3" and moves to
    // 12, the second finds no further colon, takes "0x10" to the end and stops the loop. A
    // trailing colon yields an empty parameter rather than none, so "good:" and "stall-file:" are
    // refused.
    for (size_t at = text.find(':'); at != std::string::npos;) {
        const size_t next = text.find(':', at + 1);
        params.push_back(text.substr(at + 1, next == std::string::npos ? next : next - at - 1));
        at = next;
    }
    unsigned long long value = 0;
    if (name == "good" || name == "product" || name == "silent" || name == "no-handshake" ||
        name == "no-replug" || name == "no-start-ack") {
        if (!params.empty())
            return false;
        // The last arm needs no test of its own, because the condition above lets in no name but
        // these six. A name added there without an arm here would become no_start_ack.
        board->behaviour = name == "good"           ? Behaviour::good
                           : name == "product"      ? Behaviour::product_mode
                           : name == "silent"       ? Behaviour::silent
                           : name == "no-handshake" ? Behaviour::no_handshake
                           : name == "no-replug"    ? Behaviour::no_replug
                                                    : Behaviour::no_start_ack;
        return true;
    }
    if (name == "wrong-word") {
        board->behaviour = Behaviour::wrong_word;
        if (params.size() > 2)
            return false;
        if (params.size() >= 1) {
            // STEP counts from 1, so 0 is refused; VALUE below must fit the 32 bits it is stored
            // in, which keeps the cast from cutting it.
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
        board->behaviour = Behaviour::vanish;
        if (params.empty())
            return true;
        // "start" takes nothing after it, while "file" may be followed by a byte count. A plain
        // "vanish" has already returned above with neither flag set here.
        if (params[0] == "start") {
            board->vanish_at_start = true;
            return params.size() == 1;
        }
        if (params[0] != "file" || params.size() > 2)
            return false;
        board->vanish_in_file = true;
        // The default is set before the optional count is read, so "vanish:file" means 4096 bytes
        // and "vanish:file:100" replaces that with 100.
        board->vanish_after = 4096;
        if (params.size() == 2) {
            if (!parse_number(params[1], &value))
                return false;
            board->vanish_after = static_cast<size_t>(value);
        }
        return true;
    }
    if (name == "hold-file") {
        board->behaviour = Behaviour::hold_file;
        // EVERY is required and cannot be 0. The size test stands before params[0] is used, since
        // the list may be empty.
        if (params.empty() || params.size() > 2 || !parse_number(params[0], &value) || value == 0)
            return false;
        board->hold_every = static_cast<size_t>(value);
        if (params.size() == 2) {
            // MS is capped at 3600000, one hour. When it is left out hold_ms is not touched, so
            // its value from before decides.
            if (!parse_number(params[1], &value) || value > 3600000)
                return false;
            board->hold_ms = static_cast<uint32_t>(value);
        }
        return true;
    }
    if (name == "halt-in") {
        board->behaviour = Behaviour::halt_in;
        if (params.size() > 1 || (params.size() == 1 && params[0] != "again"))
            return false;
        // Assigned in both cases, so a later plain "halt-in" on the same command line undoes an
        // earlier "halt-in:again".
        board->halt_again = params.size() == 1;
        return true;
    }
    if (name == "stall-file") {
        board->behaviour = Behaviour::stall_file;
        if (params.size() > 1)
            return false;
        if (params.size() == 1) {
            if (!parse_number(params[0], &value))
                return false;
            board->stall_after = static_cast<size_t>(value);
        }
        return true;
    }
    // An unknown name and a bad parameter both end in false, and the caller prints the same
    // "unknown behaviour" message with the full text for either.
    return false;
}

// The command line as the option parsers read it: the option at hand and its value.
class OptionReader {
  public:
    // Keeps a reference to the arguments and pointers to the index and message, so all three must
    // outlive the reader. The index is the loop counter of parse_options: what the reader
    // consumes, the loop skips.
    OptionReader(const std::vector<std::string> &args, size_t *index, std::string *message)
        : args_(args), index_(index), message_(message) {}

    // The reference stays good while values are read, since value() moves the index but leaves
    // name_ alone. The following next() overwrites the text behind it.
    const std::string &name() const { return name_; }
    void next() { name_ = args_[*index_]; }

    // The option's value (the next argument); false after saying that it needs one.
    bool value(std::string *out) {
        // Only the presence of a next argument is checked, not its look: in "--record --usb" the
        // file is named "--usb". On success the index rests on the value, and the loop's own
        // increment then steps to the next option.
        if (*index_ + 1 >= args_.size()) {
            return fail(name_ + " needs a value");
        }
        *out = args_[++*index_];
        return true;
    }

    // The value as a number from `min` to `max`; false after `complaint` when it is none.
    bool number(unsigned long long min, unsigned long long max, const std::string &complaint,
                unsigned long long *n) {
        std::string text;
        // value() has already written its own message here, so the complaint about the range must
        // not replace it.
        if (!value(&text)) {
            return false;
        }
        // Both bounds are allowed values. The check is made at full width, before callers cast to
        // narrower types, so a number too large is refused instead of being cut to one that fits.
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
        // Splits at the first separator. A second one stays in the right half, where parse_number
        // refuses it, so "65,65,65" is no pair. `valid` is asked only after both halves were read
        // as numbers, because || stops at the first failure.
        const size_t at = text.find(separator);
        if (at == std::string::npos || !parse_number(text.substr(0, at), first) ||
            !parse_number(text.substr(at + 1), second) || !valid(*first, *second)) {
            return fail(complaint);
        }
        return true;
    }

    // The remaining arguments, after "--".
    std::vector<std::string> rest() {
        std::vector<std::string> rest;
        // Starts after the "--" and leaves the index at the end of the arguments. Everything is
        // copied as it stands, so options of the command are not read as options of the simulator.
        // With nothing after "--" the command is empty, the same as when none was given.
        for (++*index_; *index_ < args_.size(); ++*index_) {
            rest.push_back(args_[*index_]);
        }
        return rest;
    }

    // Says what is wrong; false.
    bool fail(const std::string &complaint) {
        *message_ = "corvell-sim: " + complaint + "\n";
        // The fixed answer lets callers write `ok || reader.fail(...)`: the message is written
        // only when the check failed, and the whole expression is then false.
        return false;
    }

  private:
    const std::vector<std::string> &args_;
    size_t *index_;
    std::string *message_;
    std::string name_;
};

// An option parser's answer: the option was its own and taken, its own and refused (after
// a message), or another concern's.
enum class Parsed { taken, refused, not_mine };

// Turns the yes or no of a reader call into an answer for an option that was recognised. It cannot
// express not_mine, which the parsers return after their last comparison.
Parsed parsed(bool ok) {
    return ok ? Parsed::taken : Parsed::refused;
}

// The board itself: its kind, its behaviour, its report lengths and identifiers, the
// started image's words and its console flood.
Parsed parse_board_option(OptionReader &reader, Options *options) {
    // An option's value is read only once its name has matched, so not_mine leaves the index where
    // it was and the next parser sees the same option.
    const std::string &arg = reader.name();
    BoardConfig &board = options->board;
    std::string text;
    unsigned long long n = 0;
    unsigned long long m = 0;
    if (arg == "--target") {
        if (!reader.value(&text)) {
            return Parsed::refused;
        }
        return parsed(kind_from_name(text, &board.kind) || reader.fail("unknown target " + text));
    }
    if (arg == "--behaviour") {
        if (!reader.value(&text)) {
            return Parsed::refused;
        }
        return parsed(parse_behaviour(text, &board) || reader.fail("unknown behaviour " + text));
    }
    if (arg == "--report-lengths") {
        // The lengths include the identifier byte, so 2 is the shortest report that still carries
        // a byte of data. The upper bound also keeps the casts to 16 bits below exact.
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
        // Neither identifier may be 0, and both must fit 16 bits. As parse_number goes by the
        // prefix, hexadecimal identifiers need their 0x: "0x1234:0x0056" gives 0x1234 and 0x56.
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
    if (arg == "--handshake" || arg == "--start-byte") {
        // The two options differ only in width: the handshake word has 32 bits and the start byte
        // 8. The same limit serves the check and the message, so 0x100 for --start-byte is
        // answered with "up to 0xFF".
        const unsigned long long max = arg == "--handshake" ? 0xFFFFFFFFull : 0xFFull;
        char complaint[64];
        // The longer of the two messages, for --handshake, has 43 characters, so it fits the
        // buffer; snprintf would cut a longer one short rather than overrun it.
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
    if (arg == "--running") {
        board.running = true;
        return Parsed::taken;
    }
    if (arg == "--console-flood") {
        // 64 << 20 is the 67108864 of the message, which is written out by hand and has to follow
        // when the limit changes.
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
    if (arg == "--gadget") {
        // A gadget counts as USB too, so the checks in settle_link that look at `usb` hold for it.
        // main() tests `gadget` first, as otherwise it would start the emulated bus.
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
        // The name is meant as one entry in the port folder. A slash, "." or ".." would make it a
        // path to somewhere else, so these are refused along with an empty name.
        const bool plain =
            !port.empty() && port.find('/') == std::string::npos && port != "." && port != "..";
        return parsed(plain || reader.fail("a port name is a plain name like COM7"));
    }
    if (arg == "--port-dir") {
        return parsed(reader.value(&options->port_dir));
    }
    if (arg == "--baud") {
        // The lower bound keeps out 0, which settle_link reads as no rate given and which stands
        // for an unpaced line.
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
        // The text itself is stored and compared again in main(), where anything but "full"
        // selects the high-speed pace. This check is what keeps other words from getting there.
        const bool known = options->usb_speed == "full" || options->usb_speed == "high";
        return parsed(known || reader.fail("--usb-speed is full or high"));
    }
    if (arg == "--usb-in-packet") {
        if (!reader.number(0, 65536, "--usb-in-packet takes 0 to 65536 bytes", &n)) {
            return Parsed::refused;
        }
        options->usb_in_packet = static_cast<size_t>(n);
        return Parsed::taken;
    }
    if (arg == "--usb-round-trip-ms") {
        if (!reader.number(0, 1000, "--usb-round-trip-ms takes 0 to 1000", &n)) {
            return Parsed::refused;
        }
        options->usb_round_trip_ms = static_cast<int>(n);
        return Parsed::taken;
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
        bool known = why == "access" || why == "claimed" || why == late;
        // rfind with position 0 can match only at the start, so this is a prefix test. For
        // "access-after-start:250" the part after the colon is "250": digits only and fewer than
        // seven, hence at most 999999. A colon with nothing after it is refused. The delay is only
        // checked here; the option keeps the whole text.
        if (why.rfind(late + ":", 0) == 0) {
            const std::string ms = why.substr(late.size() + 1);
            known = !ms.empty() && ms.size() < 7 &&
                    ms.find_first_not_of("0123456789") == std::string::npos;
        }
        return parsed(known || reader.fail("--usb-unusable takes access, claimed or "
                                           "access-after-start[:MS]"));
    }
    return Parsed::not_mine;
}

// The run around the board: its timing, the record of what the board received, the
// sample files.
Parsed parse_run_option(OptionReader &reader, Options *options) {
    const std::string &arg = reader.name();
    unsigned long long n = 0;
    if (arg == "--plug-delay-ms" || arg == "--replug-delay-ms" || arg == "--timeout-s") {
        // One range serves all three, in milliseconds for the delays and in seconds for the
        // timeout, where 0 means no limit. The conditional below picks the field to assign to, and
        // its last arm takes whatever is not a delay, so a name added to the condition above needs
        // an arm there as well.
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
        if (!reader.number(16, 64ull * 1024 * 1024, "--image-size takes 16 to 67108864 bytes",
                           &n)) {
            return Parsed::refused;
        }
        options->image_size = static_cast<size_t>(n);
        return Parsed::taken;
    }
    return Parsed::not_mine;
}

// The options that do not go together, and the link the board ends up on; false after
// saying what clashes.
bool settle_link(Options *options, std::string *message) {
    // These options are compared with the values they have when not given, so "--boards 1" beside
    // --gadget passes while "--boards 2" does not.
    if (options->gadget &&
        (options->boards != 1 || !options->usb_unusable.empty() || !options->usb_speed.empty())) {
        *message =
            "corvell-sim: --gadget plays one usable board at the bus's own pace; "
            "--boards, --usb-unusable and --usb-speed are for the emulated bus\n";
        return false;
    }
    // 0 stands for not given in both options, so an explicit 0 is never a clash, not even for a
    // serial board.
    const bool shaped = options->usb_round_trip_ms != 0 || options->usb_in_packet != 0;
    if (options->gadget && shaped) {
        *message =
            "corvell-sim: --usb-round-trip-ms and --usb-in-packet are for the emulated bus\n";
        return false;
    }
    // Must come before the checks below, which rely on `usb` being final: a later kind with --baud
    // is refused even though --usb was not typed.
    if (!is_older_target(options->board.kind)) {
        options->usb = true;
    }
    if (options->usb && options->baud != 0) {
        *message = "corvell-sim: --baud paces a serial board; this one is on USB\n";
        return false;
    }
    if (!options->usb && !options->usb_speed.empty()) {
        *message = "corvell-sim: --usb-speed paces a USB board; this one is serial\n";
        return false;
    }
    if (!options->usb && shaped) {
        *message =
            "corvell-sim: --usb-round-trip-ms and --usb-in-packet shape a USB board's "
            "transfers; this one is serial\n";
        return false;
    }
    // A later kind has had `usb` set above, so serial is left to the older ones. An emulated board
    // and a gadget of the same kind get the same link; main() tells them apart by `gadget`.
    options->board.link = !options->usb                          ? Link::serial
                          : is_older_target(options->board.kind) ? Link::usb_bulk
                                                                 : Link::hid;
    return true;
}

}  // namespace

// Options are applied from left to right, so for a repeated one the later value usually wins. On a
// refusal `options` may be partly filled and `message` says why; on a run the message stays empty.
ParseOutcome parse_options(const std::vector<std::string> &args, Options *options,
                           std::string *message) {
    message->clear();
    size_t i = 0;
    // The reader works on this very `i`, which is why the loop below has no code of its own to
    // skip values.
    OptionReader reader(args, &i, message);
    for (; i < args.size(); ++i) {
        reader.next();
        const std::string &arg = reader.name();
        if (arg == "--") {
            // rest() has used up the arguments, so the loop ends here, but settle_link still
            // checks the options before the "--".
            options->command = reader.rest();
            break;
        }
        // Help answers at once, without looking at later arguments or at clashes. A bad option
        // before it has already ended the run with a refusal.
        if (arg == "-h" || arg == "--help") {
            *message = usage_text();
            return ParseOutcome::help;
        }
        // The order of the three parsers does not matter as long as no name is known to two of
        // them; otherwise the first would hide the other.
        Parsed result = parse_board_option(reader, options);
        if (result == Parsed::not_mine) {
            result = parse_link_option(reader, options);
        }
        if (result == Parsed::not_mine) {
            result = parse_run_option(reader, options);
        }
        if (result == Parsed::not_mine) {
            *message = "corvell-sim: unknown option " + arg + " (see --help)\n";
            return ParseOutcome::refused;
        }
        // The parser or the reader has already written the message, so nothing is added here.
        if (result == Parsed::refused) {
            return ParseOutcome::refused;
        }
    }
    return settle_link(options, message) ? ParseOutcome::run : ParseOutcome::refused;
}

std::string usage_text() {
    // Starting from a std::string makes each + append to a string. The pieces between the + signs
    // are adjacent literals, joined into one before the program runs, so a line added without its
    // \n runs into the next.
    return std::string(
               "Usage: corvell-sim [options] [-- command [arguments...]]\n"
               "Plays a development board whose boot ROM waits in serial download mode.\n"
               "\n"
               "  --target NAME            ") +
           board_names() +
           "\n"
           "  --usb                    appear as a USB device instead of a serial port (" +
           target_profile(TARGET_KELV)->option_name +
           "* always do)\n"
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
           "  --usb-in-packet N        emulated USB: a bulk IN transfer brings at most N bytes, as\n"
           "                           from a board that sends each character as a packet\n"
           "  --usb-round-trip-ms N    emulated USB: every transfer ends no sooner than N ms after the\n"
           "                           host queued it, as over a bus reached through a network\n"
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
           "  --running                the board runs its started image already (no boot ROM), as\n"
           "                           an earlier run left it: USB, it waits for its handshake word\n"
           "                           or start byte; serial, it echoes every key\n"
           "  -h, --help               show this text\n"
           "\n"
           "With a command, the command runs against the board (a serial board's folder is in\n"
           "CORVELL_PORT_DIR) and corvell-sim exits with its status. Without one, a serial board\n"
           "and a gadget wait until interrupted; an emulated USB board needs a command.\n"
           "A HID gadget sends one input report of zeros (report 1) on SIGUSR2, outside the ROM's\n"
           "dialogue: a host's HID stack can take its slow first report before the program opens it.\n";
}

}  // namespace sim
