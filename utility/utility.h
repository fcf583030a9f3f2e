// The command line's option table and helpers, the DDR initialisation script parser with
// its number helpers, and the tool's console print.
#pragma once

#include <cstdint>
#include <cstdio>

// The C99 format checks: g++ names them gnu_printf (so that mingw-w64 does not check against
// the Windows C library's formats); clang, which builds the fuzz targets, knows only printf.
#if defined(__clang__)
#define CORVELL_PRINTF_FORMAT printf
#else
#define CORVELL_PRINTF_FORMAT gnu_printf
#endif

// Every message goes to standard output with the standard formatted print and is flushed
// at once, so that piped output appears as it happens.
// Output that cannot be written ends the process with exit status 255.
int out_printf(const char *format, ...) __attribute__((format(CORVELL_PRINTF_FORMAT, 1, 2)));
// Flushes what was written to standard output by other means; the same rule.
void out_flush();

// Runs before anything is written to standard output: out_printf and out_write call it.
// The status line clears itself here, so that no output lands on it. nullptr: nothing runs.
void set_before_output(void (*hook)());
void before_output();

// Raw bytes to standard output (the board's console output), copied to the transcript log
// when one is open. Standard output is flushed by the caller once per console pass.
void out_write(const void *data, size_t length);

// The transcript log of -log: opened for appending with a header line (local date and time,
// the command line); from then on everything written through out_printf and out_write is
// appended too, flushed as it is written. 0, or -1 after a message naming the file.
int open_transcript_log(const char *path, int argc, char **argv);
void close_transcript_log();

// Bounded formatting into the entry routine's fixed text buffers.
constexpr size_t STR_BUF_256 = 256;
constexpr size_t STR_BUF_8192 = 8192;
int format_str256(char (&buffer)[STR_BUF_256], const char *format, ...)
    __attribute__((format(CORVELL_PRINTF_FORMAT, 2, 3)));
int format_str8192(char (&buffer)[STR_BUF_8192], const char *format, ...)
    __attribute__((format(CORVELL_PRINTF_FORMAT, 2, 3)));

// 1 once "-usb" or "-t kelv" was given; stays set for the run.
extern int g_use_usb;

constexpr int OPTION_COUNT = 13;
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
};

// The parsed options: references into the argument vector, null when not given.
struct CMD_OPTIONS {
    const char *target;
    const char *ddr_file;
    const char *com_port;
    const char *log_file;
    const char *usb_path;      // -usb-path: the only USB bus path considered ("1-2.3")
    const char *until_text;    // -until: console output that ends the run with 0
    const char *fail_on_text;  // -fail-on: console output that ends the run with 1
    uint32_t timeout_s;        // -timeout: seconds in the console before exit 2; 0 none
};

// Exit statuses of a console ended by -until, -fail-on and -timeout.
constexpr int EXIT_UNTIL_SEEN = 0;
constexpr int EXIT_FAIL_ON_SEEN = 1;
constexpr int EXIT_CONSOLE_TIMEOUT = 2;

// The index of `opt` in OPTION_TABLE, or -1; "--help" and "--version" count as -h and -v.
int get_option_index(const char *opt);
int is_alnum_char(char c);
int is_digit_char(char c);
int is_digit_string(const char *s);
int get_exe_name_offset(const char *env);
// 1 for a USB bus path: the bus number, "-", and the port numbers joined by "." ("1-2.3").
int is_usb_bus_path(const char *s);

// Returns 0 (go on), 1 ("-h"), 2 ("-v"), 3 ("-list"), 4 ("-udev-rule") or a negative code
// after its message.
int parse_cmd_options(char **args, int count, CMD_OPTIONS *s_out);

// One setmem line of a DDR script, host byte order.
struct DCD_NODE {
    uint32_t address;
    uint32_t value;
};

// Reads the script into `dcd_nodes`. `node_count` holds the node limit on entry and the
// number of nodes on success (0). -1 on failure after the failure's line. A line that is
// neither a setmem statement nor blank or a comment, and a setmem whose width is not /32,
// each get a warning line naming the line; the run goes on as without them.
int parse_ddr_script(FILE *pInFile, DCD_NODE *dcd_nodes, uint32_t *node_count);

// "0x"/"0X" and 1 to 8 hex digits. 0 and the value in `out`; -1 no prefix, -2 bad length,
// -3 a character that is no hex digit.
int parse_hex_number(const char *text, uint32_t *out);

// 0 and the digit's value 0..15 in `out`, or -1.
int hex_digit_value(char ch, uint32_t *out);
