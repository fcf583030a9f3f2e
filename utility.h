// The command line's option table and helpers, the DDR initialisation script parser with
// its number helpers, and the tool's console print.
#pragma once

#include <cstdint>
#include <cstdio>

// Every message goes to standard output with the standard formatted print and is flushed
// at once, so that piped output appears as it happens.
// Output that cannot be written ends the process with exit status 255.
int out_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Flushes what was written to standard output by other means; the same rule.
void out_flush();

// Bounded formatting into the entry routine's fixed text buffers.
constexpr size_t STR_BUF_256 = 256;
constexpr size_t STR_BUF_8192 = 8192;
int format_str256(char (&buffer)[STR_BUF_256], const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int format_str8192(char (&buffer)[STR_BUF_8192], const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// 1 once "-usb" or "-t kelv" was given; stays set for the run.
extern int g_use_usb;

constexpr int OPTION_COUNT = 7;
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
};

// The parsed options: references into the argument vector, null when not given.
struct CMD_OPTIONS {
    const char *target;
    const char *ddr_file;
    const char *com_port;
    const char *log_file;
};

int get_option_index(const char *opt);
int is_alnum_char(char c);
int is_digit_char(char c);
int is_digit_string(const char *s);
int get_exe_name_offset(const char *env);

// Returns 0 (go on), 1 ("-h"), 2 ("-v") or a negative code after its message.
int parse_cmd_options(char **args, int count, CMD_OPTIONS *s_out);

// One setmem line of a DDR script, host byte order.
struct DCD_NODE {
    uint32_t address;
    uint32_t value;
};

// Reads the script into `dcd_nodes`. `node_count` holds the node limit on entry and the
// number of nodes on success (0). -1 on failure after the failure's line.
int parse_ddr_script(FILE *pInFile, DCD_NODE *dcd_nodes, uint32_t *node_count);

// "0x"/"0X" and 1 to 8 hex digits. 0 and the value in `out`; -1 no prefix, -2 bad length,
// -3 a character that is no hex digit.
int parse_hex_number(const char *text, uint32_t *out);

// 0 and the digit's value 0..15 in `out`, or -1.
int hex_digit_value(char ch, uint32_t *out);
