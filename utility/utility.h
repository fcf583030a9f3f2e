// The command line's option table and helpers, and the DDR initialisation script parser
// with its number helpers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/shared_types.h"

constexpr int OPTION_COUNT = 22;
extern const char *const OPTION_TABLE[OPTION_COUNT];

// Indices into OPTION_TABLE.
enum {
    OPTION_HELP = 0,
    OPTION_VERSION = 1,
    OPTION_TARGET = 2,
    OPTION_DDR_FILE = 3,
    OPTION_COM = 4,
    OPTION_USB = 5,
    OPTION_LOG = 6,
    OPTION_LIST = 7,
    OPTION_USB_PATH = 8,
    OPTION_UNTIL = 9,
    OPTION_FAIL_ON = 10,
    OPTION_TIMEOUT = 11,
    OPTION_UDEV_RULE = 12,
    OPTION_IMAGE = 13,
    OPTION_WAIT_BOARD = 14,
    OPTION_NO_STATUS = 15,
    OPTION_LOAD_ONLY = 16,
    OPTION_CHECK_FILES = 17,
    OPTION_VARIANT = 18,
    OPTION_LINK_DELAY = 19,
    OPTION_CONSOLE = 20,
    OPTION_LOG_TIME = 21,
};

// The parsed options: references into the argument vector, null when not given.
struct CMD_OPTIONS {
    const char *target;
    const char *ddr_file;
    const char *com_port;  // -com: the port's number, or a device path
    const char *com_name;  // -com as written ("COM05", "com5:"), for messages
    const char *log_file;
    const char *usb_path;      // -usb-path: the only USB bus path considered ("1-2.3")
    const char *until_text;    // -until: console output that ends the run with 0
    const char *fail_on_text;  // -fail-on: console output that ends the run with 1
    uint32_t timeout_s;        // -timeout: seconds in the console before exit 2; 0 none
    const char *image_file;    // -image: the stress-test image instead of the fixed name
    uint32_t wait_board_s;     // -wait-board: seconds to wait for the board to answer; 0 none
    int no_status;             // -no-status: no status line even at a terminal
    int load_only;             // -load-only: end once the image has started (and greeted)
    int check_files;           // -check-files: check the script and image, open no link
    const char *variant;       // -variant: the only kelv variant looked for ("kelv2")
    int link_delay_given;      // -link-delay given: the USB limits grow by link_delay_ms
    uint32_t link_delay_ms;    // -link-delay: the board's bus's round trip in ms
    int console;               // -console: the console of a running board, no bring-up
    int log_time;              // -log-time: each line of the -log file starts with its time
};

// -link-delay's largest value: a round trip of a minute.
constexpr unsigned MAX_LINK_DELAY_MS = 60000;

// Exit statuses of a console ended by -until, -fail-on and -timeout.
constexpr int EXIT_UNTIL_SEEN = 0;
constexpr int EXIT_FAIL_ON_SEEN = 1;
constexpr int EXIT_CONSOLE_TIMEOUT = 2;
// A run whose link was lost in the console and that cannot wait for ESC: -timeout, -until
// or -fail-on given, or no key to come.
constexpr int EXIT_LINK_LOST = 3;

// The index of `opt` in OPTION_TABLE, or -1; "--help" and "--version" count as -h and -v.
int get_option_index(const char *opt);
int is_alnum_char(char c);
int is_digit_char(char c);
int is_digit_string(const char *s);
int get_exe_name_offset(const char *env);
// 1 for a USB bus path: the bus number, "-", and the port numbers joined by "." ("1-2.3").
int is_usb_bus_path(const char *s);

// What parse_cmd_options returns: go on with the run, a command that answers at once, or
// (negative, after its message) why the command line is refused.
enum {
    PARSE_GO_ON = 0,
    PARSE_HELP = 1,       // -h, --help
    PARSE_VERSION = 2,    // -v, --version
    PARSE_LIST = 3,       // -list
    PARSE_UDEV_RULE = 4,  // -udev-rule
    PARSE_BAD_TARGET = -1,
    PARSE_NO_TARGET = -2,
    PARSE_BAD_DDR_FILE = -5,
    PARSE_NO_DDR_FILE = -6,
    PARSE_BAD_COM = -6,  // the same code as a missing -df value, as it has always been
    PARSE_BAD_LOG_FILE = -7,
    PARSE_NO_LOG_FILE = -8,
    PARSE_UNKNOWN_OPTION = -9,
    PARSE_BAD_USB_PATH = -10,
    PARSE_NO_WATCH_TEXT = -11,  // -until, -fail-on
    PARSE_BAD_TIMEOUT = -12,
    PARSE_BAD_IMAGE = -13,  // missing or no file name
    PARSE_BAD_WAIT_BOARD = -14,
    PARSE_BAD_VARIANT = -15,
    PARSE_BAD_LINK_DELAY = -16,
};

// One of the PARSE_ codes above.
int parse_cmd_options(char **args, int count, CMD_OPTIONS *s_out);

// Reads the script into `dcd_nodes`. `node_count` holds the node limit on entry and the
// number of nodes on success (0). -1 on failure after the failure's line. A line that is
// neither a setmem statement nor blank or a comment, a setmem whose width is not /32 and a
// line holding a NUL byte each get a warning line naming the line, a script without any
// setmem line one warning; the run goes on as without them. `node_lines`, when given, has
// room for the limit and receives the script line of each node.
int parse_ddr_script(FILE *pInFile, DCD_NODE *dcd_nodes, uint32_t *node_count,
                     uint32_t *node_lines = nullptr);

// "0x"/"0X" and 1 to 8 hex digits. 0 and the value in `out`; -1 no prefix, -2 bad length,
// -3 a character that is no hex digit.
int parse_hex_number(const char *text, uint32_t *out);

// 0 and the digit's value 0..15 in `out`, or -1.
int hex_digit_value(char ch, uint32_t *out);
