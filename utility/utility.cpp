#include "utility/utility.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "common/output.h"
#include "common/printable.h"
#include "target/target_profile.h"

int g_use_usb = 0;

const char *const OPTION_TABLE[OPTION_COUNT] = {
    "-h",         "-v",          "-t",          "-df",        "-com",       "-usb",
    "-log",       "-list",       "-usb-path",   "-until",     "-fail-on",   "-timeout",
    "-udev-rule", "-image",      "-wait-board", "-no-status", "-load-only", "-check-files",
    "-variant",   "-link-delay", "-console",    "-log-time"};

int get_option_index(const char *opt) {
    assert((opt != NULL));
    for (int i = 0; i < OPTION_COUNT; ++i) {
        if (std::strcmp(opt, OPTION_TABLE[i]) == 0) {
            return i;
        }
    }
    // The spellings people try first on any command line tool.
    if (std::strcmp(opt, "--help") == 0) {
        return OPTION_HELP;
    }
    if (std::strcmp(opt, "--version") == 0) {
        return OPTION_VERSION;
    }
    return -1;
}

int is_alnum_char(char c) {
    const signed char s = static_cast<signed char>(c);
    return (s >= '0' && s <= '9') || (s >= 'a' && s <= 'z') || (s >= 'A' && s <= 'Z') ? 1 : 0;
}

int is_digit_char(char c) {
    return c >= '0' && c <= '9' ? 1 : 0;
}

namespace {

// The digits of a port named as the system names it: "COM5" or "com5" (any case), also
// with the colon of Windows' device spelling ("COM5:"), and Windows' device name
// "\\.\COM5"; any other value as it is.
const char *port_number_of_name(const char *value) {
    const char *name = std::strncmp(value, "\\\\.\\", 4) == 0 ? value + 4 : value;
    if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
        (name[2] != 'M' && name[2] != 'm') || name[3] == '\0') {
        return value;
    }
    if (is_digit_string(name + 3)) {
        return name + 3;
    }
    const size_t digits = std::strlen(name + 3) - 1;
    if (digits > 0 && name[3 + digits] == ':' && std::strspn(name + 3, "0123456789") == digits) {
        // The digits without the colon, kept for the rest of the run like the arguments.
        static std::deque<std::string> kept;
        kept.emplace_back(name + 3, digits);
        return kept.back().c_str();
    }
    return value;
}

}  // namespace

int is_digit_string(const char *s) {
    for (; *s != '\0'; ++s) {
        if (!is_digit_char(*s)) {
            return 0;
        }
    }
    return 1;
}

int get_exe_name_offset(const char *env) {
    assert(env != NULL);
    int offset = 0;
    for (int i = 0; env[i] != '\0'; ++i) {
        if (env[i] == '\\' || env[i] == '/') {
            offset = i + 1;
        }
    }
    return offset;
}

int is_usb_bus_path(const char *s) {
    // The bus number, then one or more port numbers: "1-2", "3-1.4.2".
    const char *p = s;
    if (!is_digit_char(*p)) {
        return 0;
    }
    while (is_digit_char(*p)) {
        ++p;
    }
    if (*p != '-') {
        return 0;
    }
    do {
        ++p;
        if (!is_digit_char(*p)) {
            return 0;
        }
        while (is_digit_char(*p)) {
            ++p;
        }
    } while (*p == '.');
    return *p == '\0' ? 1 : 0;
}

namespace {

// The most -timeout and -wait-board take: a year.
constexpr unsigned long MAX_WAIT_SECONDS = 31536000;

// A file name value: any path will do; only an empty value, or one that begins with "-"
// (the value is missing and the next option took its place), is refused.
bool is_file_name_value(const char *value) {
    return value[0] != '\0' && value[0] != '-';
}

// A file name option's value (-df, -log, -image) into `field`: 0, or after the message
// `missing_code` when there is no value at all, `bad_code` when it cannot be a file name
// (the field then null).
int take_file_name(const char *option, const char *value, int missing_code, int bad_code,
                   const char **field) {
    if (value == nullptr) {
        out_printf("Invalid parameter for %s.\n", option);
        return missing_code;
    }
    *field = value;
    if (!is_file_name_value(value)) {
        out_printf("Invalid file name. The file name must begin with a char\n");
        *field = nullptr;
        return bad_code;
    }
    return 0;
}

}  // namespace

int parse_cmd_options(char **args, int count, CMD_OPTIONS *s_out) {
    // Each option is followed by its value. "-usb" takes none: an option name after it is
    // examined as the next option, any other argument after it is passed over, so that
    // command lines written as "-usb 1" keep working.
    int step = 2;
    for (int i = 0; i < count; i += step) {
        step = 2;
        const char *value = i + 1 < count ? args[i + 1] : nullptr;
        const int option = get_option_index(args[i]);
        switch (option) {
            case OPTION_HELP:
                return PARSE_HELP;
            case OPTION_VERSION:
                return PARSE_VERSION;
            case OPTION_TARGET:
                if (value == nullptr) {
                    s_out->target = nullptr;
                    out_printf("Invalid target.\n");
                    return PARSE_NO_TARGET;
                }
                s_out->target = value;
                if (target_kind_of_option(value) == TARGET_NONE) {
                    out_printf("Invalid target. Valid value:%s\n",
                               target_option_names("/").c_str());
                    s_out->target = nullptr;
                    return PARSE_BAD_TARGET;
                }
                // The later family has only the HID link.
                if (!is_older_target(target_kind_of_option(value))) {
                    g_use_usb = 1;
                }
                break;
            case OPTION_DDR_FILE:
                if (const int code = take_file_name("-df", value, PARSE_NO_DDR_FILE,
                                                    PARSE_BAD_DDR_FILE, &s_out->ddr_file)) {
                    return code;
                }
                break;
            case OPTION_COM:
                if (value == nullptr) {
                    break;
                }
                // A port's own name ("COM5", "com5", "COM5:", "\\.\COM5") means its number;
                // messages name it as written.
                s_out->com_port = port_number_of_name(value);
                s_out->com_name = value;
                // A value with a slash is a device path, opened as it is.
                if (!is_digit_string(s_out->com_port) && std::strchr(value, '/') == nullptr) {
                    out_printf("Invalid com number.\n");
                    s_out->com_port = nullptr;
                    s_out->com_name = nullptr;
                    return PARSE_BAD_COM;
                }
                break;
            case OPTION_USB:
                g_use_usb = 1;
                if (value != nullptr && get_option_index(value) >= 0) {
                    step = 1;
                }
                break;
            case OPTION_LOG:
                if (const int code = take_file_name("-log", value, PARSE_NO_LOG_FILE,
                                                    PARSE_BAD_LOG_FILE, &s_out->log_file)) {
                    return code;
                }
                break;
            case OPTION_LIST:
                return PARSE_LIST;
            case OPTION_UDEV_RULE:
                return PARSE_UDEV_RULE;
            case OPTION_USB_PATH:
                if (value == nullptr || !is_usb_bus_path(value)) {
                    out_printf("Invalid USB bus path. A bus path looks like 1-2.3 (see -list).\n");
                    return PARSE_BAD_USB_PATH;
                }
                s_out->usb_path = value;
                break;
            case OPTION_UNTIL:
            case OPTION_FAIL_ON:
                if (value == nullptr || value[0] == '\0') {
                    out_printf("Invalid parameter for %s. Give the text to watch for.\n",
                               OPTION_TABLE[get_option_index(args[i])]);
                    return PARSE_NO_WATCH_TEXT;
                }
                (get_option_index(args[i]) == OPTION_UNTIL ? s_out->until_text
                                                           : s_out->fail_on_text) = value;
                break;
            case OPTION_TIMEOUT:
            case OPTION_WAIT_BOARD: {
                const bool timeout = get_option_index(args[i]) == OPTION_TIMEOUT;
                char *end = nullptr;
                errno = 0;
                const unsigned long seconds =
                    value != nullptr && is_digit_string(value) && value[0] != '\0'
                        ? std::strtoul(value, &end, 10)
                        : 0;
                if (seconds == 0 || errno != 0 || seconds > MAX_WAIT_SECONDS) {
                    out_printf("Invalid parameter for %s. Give whole seconds (1 to %lu).\n",
                               timeout ? "-timeout" : "-wait-board", MAX_WAIT_SECONDS);
                    return timeout ? PARSE_BAD_TIMEOUT : PARSE_BAD_WAIT_BOARD;
                }
                (timeout ? s_out->timeout_s : s_out->wait_board_s) = static_cast<uint32_t>(seconds);
                break;
            }
            case OPTION_LINK_DELAY: {
                // Milliseconds, 0 (the local limits even on a remote bus) up to a minute.
                char *end = nullptr;
                errno = 0;
                const bool digits = value != nullptr && is_digit_string(value) && value[0] != '\0';
                const unsigned long ms = digits ? std::strtoul(value, &end, 10) : 0;
                if (!digits || errno != 0 || ms > MAX_LINK_DELAY_MS) {
                    out_printf(
                        "Invalid parameter for -link-delay. Give the round trip in whole "
                        "milliseconds (0 to %u).\n",
                        MAX_LINK_DELAY_MS);
                    return PARSE_BAD_LINK_DELAY;
                }
                s_out->link_delay_given = 1;
                s_out->link_delay_ms = static_cast<uint32_t>(ms);
                break;
            }
            case OPTION_IMAGE:
                if (const int code = take_file_name("-image", value, PARSE_BAD_IMAGE,
                                                    PARSE_BAD_IMAGE, &s_out->image_file)) {
                    return code;
                }
                break;
            case OPTION_NO_STATUS:
            case OPTION_LOAD_ONLY:
            case OPTION_CHECK_FILES:
            case OPTION_CONSOLE:
            case OPTION_LOG_TIME:
                // Take no value: whatever follows is the next option.
                (option == OPTION_NO_STATUS     ? s_out->no_status
                 : option == OPTION_LOAD_ONLY   ? s_out->load_only
                 : option == OPTION_CHECK_FILES ? s_out->check_files
                 : option == OPTION_CONSOLE     ? s_out->console
                                                : s_out->log_time) = 1;
                step = 1;
                break;
            case OPTION_VARIANT:
                if (value == nullptr || !is_later_variant(target_kind_named(value))) {
                    out_printf(
                        "Invalid parameter for -variant. Valid value:kelv1/kelv2/kelv3/kelv4\n");
                    return PARSE_BAD_VARIANT;
                }
                s_out->variant = value;
                break;
            default:
                out_printf("Invalid option.Please type \"      Corvell -h\" for help\n");
                out_printf("\"%s\" is not an option (the options are in corvell --help).\n",
                           printable(args[i]).c_str());
                return PARSE_UNKNOWN_OPTION;
        }
    }
    return PARSE_GO_ON;
}

int hex_digit_value(char ch, uint32_t *out) {
    if (ch >= '0' && ch <= '9') {
        *out = static_cast<uint32_t>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
        *out = static_cast<uint32_t>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
        *out = static_cast<uint32_t>(ch - 'A' + 10);
    } else {
        return -1;
    }
    return 0;
}

int parse_hex_number(const char *text, uint32_t *out) {
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return -1;
    }
    const size_t length = std::strlen(text);
    if (length < 3 || length > 10) {
        return -2;
    }
    uint32_t value = 0;
    for (size_t i = 2; i < length; ++i) {
        uint32_t digit = 0;
        if (hex_digit_value(text[i], &digit) != 0) {
            return -3;
        }
        value = value * 16 + digit;
    }
    *out = value;
    return 0;
}

namespace {

constexpr size_t LINE_BUF_SIZE = 256;  // 254 characters, the line feed, the NUL
constexpr size_t MAX_LINE_CHARS = LINE_BUF_SIZE - 2;
constexpr int WORD_SLOTS = 16;
constexpr size_t WORD_BUF_SIZE = 64;  // 63 characters and the NUL
// A script is a few hundred lines: one far longer is not a script (a pipe that never
// ends, a device), and reading on would hold the run for ever.
constexpr long MAX_SCRIPT_BYTES = 1L << 20;

// Splits `chLineBuf` into `chWordBuf`; tokens end at a space, tab or line feed. Returns the
// number of tokens stored, or -1 after a message when the line has too many or too long ones.
int split_line(const char *chLineBuf, char (*chWordBuf)[WORD_BUF_SIZE], int line_number) {
    int words = 0;
    const char *token = nullptr;
    for (const char *p = chLineBuf; *p != '\0'; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\n') {
            if (token == nullptr) {
                token = p;
            }
            continue;
        }
        if (token == nullptr) {
            continue;
        }
        const size_t length = static_cast<size_t>(p - token);
        if (words == WORD_SLOTS) {
            out_printf("Line %d of the ddr init file has more than %d words.\n", line_number,
                       WORD_SLOTS);
            return -1;
        }
        if (length >= WORD_BUF_SIZE) {
            out_printf("Line %d of the ddr init file has a word longer than %d characters.\n",
                       line_number, static_cast<int>(WORD_BUF_SIZE - 1));
            return -1;
        }
        std::memcpy(chWordBuf[words], token, length);
        chWordBuf[words][length] = '\0';
        ++words;
        token = nullptr;
    }
    return words;
}

}  // namespace

int parse_ddr_script(FILE *pInFile, DCD_NODE *dcd_nodes, uint32_t *node_count,
                     uint32_t *node_lines) {
    assert(((pInFile != NULL) && (dcd_nodes != NULL)));
    char chLineBuf[LINE_BUF_SIZE] = {};
    char chWordBuf[WORD_SLOTS][WORD_BUF_SIZE] = {};
    const uint32_t limit = *node_count;
    uint32_t count = 0;
    int line_number = 0;
    size_t used = 0;
    bool at_end = false;
    bool has_nul = false;  // the line being assembled holds a NUL byte
    long bytes_read = 0;

    // Appends one character to the line being assembled; refuses a line that is too long.
    auto append = [&](char c) {
        if (used == MAX_LINE_CHARS) {
            out_printf("Line %d of the ddr init file is longer than %d characters.\n",
                       line_number + 1, static_cast<int>(MAX_LINE_CHARS));
            return false;
        }
        chLineBuf[used++] = c;
        return true;
    };

    while (!at_end) {
        const int ch = std::fgetc(pInFile);
        if (ch != EOF && ++bytes_read > MAX_SCRIPT_BYTES) {
            out_printf("The ddr init file is longer than %ld bytes: it is read no further.\n",
                       MAX_SCRIPT_BYTES);
            return -1;
        }
        if (ch == EOF) {
            if (std::ferror(pInFile)) {
                out_printf("Read the init script error.\n");
                return -1;
            }
            at_end = true;
            if (used == 0) {
                break;
            }
        } else if (ch == '\r') {
            // The script is text: a carriage return before a line feed belongs to the line end.
            const int next = std::fgetc(pInFile);
            if (next != '\n') {
                if (next != EOF) {
                    std::ungetc(next, pInFile);
                }
                if (!append('\r')) {
                    return -1;
                }
                continue;
            }
        } else if (ch != '\n') {
            has_nul = has_nul || ch == '\0';
            if (!append(static_cast<char>(ch))) {
                return -1;
            }
            continue;
        }

        // A complete line: it ends with a line feed and a NUL.
        chLineBuf[used++] = '\n';
        chLineBuf[used] = '\0';
        used = 0;
        ++line_number;
        if (has_nul) {
            // The line's text ends at the NUL, as it always did; said, because what follows
            // it (a setmem, a value) would otherwise vanish without a word. The word the
            // NUL cuts ends there too, as at a line's end.
            const size_t text = std::strlen(chLineBuf);
            chLineBuf[text] = '\n';
            chLineBuf[text + 1] = '\0';
            out_printf(
                "Warning: line %d of the ddr init file holds a NUL byte: it is read only "
                "up to there.\n",
                line_number);
            out_step_begins();
            has_nul = false;
        }

        char *comment = std::strstr(chLineBuf, "//");
        if (comment != nullptr) {
            comment[0] = '\n';
            comment[1] = '\0';
        }
        if (chLineBuf[0] == '\n') {
            continue;
        }

        const int words = split_line(chLineBuf, chWordBuf, line_number);
        if (words < 0) {
            return -1;
        }
        if (words > 0 && std::strcmp(chWordBuf[0], "setmem") != 0) {
            // Taken as it always was, but said: a typo or a keyword in capitals would
            // otherwise drop a register write without a word.
            out_printf("Warning: line %d of the ddr init file is ignored: \"%s\" is not setmem.\n",
                       line_number, printable(chWordBuf[0]).c_str());
            out_step_begins();
        }
        if (words > 0 && std::strcmp(chWordBuf[0], "setmem") == 0) {
            uint32_t address = 0;
            uint32_t value = 0;
            if (parse_hex_number(chWordBuf[2], &address) != 0) {
                out_printf("Syntax error in line %d: address is not a valid num.\n", line_number);
                return -1;
            }
            if (parse_hex_number(chWordBuf[4], &value) != 0) {
                out_printf("Syntax error in line %d: value is not a valid num.\n", line_number);
                return -1;
            }
            if (count + 1 > limit) {
                out_printf("The number of ddr init items out of the max value(%d)\n",
                           static_cast<int>(limit));
                return -1;
            }
            dcd_nodes[count].address = address;
            dcd_nodes[count].value = value;
            if (node_lines != nullptr) {
                node_lines[count] = static_cast<uint32_t>(line_number);
            }
            ++count;
            if (std::strcmp(chWordBuf[1], "/32") != 0) {
                // Every node is a 32-bit write, whatever width the line names.
                out_printf(
                    "Warning: line %d of the ddr init file: a \"%s\" write goes out as "
                    "/32 (4 bytes).\n",
                    line_number, printable(chWordBuf[1]).c_str());
                out_step_begins();
            }
        }
        std::memset(chWordBuf, 0, sizeof chWordBuf);
    }
    if (count == 0) {
        out_printf("Warning: the ddr init file has no setmem line: no DDR setting is made.\n");
        out_step_begins();
    }
    *node_count = count;
    return 0;
}
