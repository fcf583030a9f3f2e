#include "app/corvell.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/bringup.h"
#include "app/device_listing.h"
#include "app/usb_id_files.h"
#include "common/output.h"
#include "common/printable.h"
#include "common/shared_types.h"
#include "common/text_buffers.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/usb_bus_path.h"
#include "target/target_profile.h"
#include "target/usb_ids.h"
#include "utility/utility.h"

namespace {

// The one conversion here takes the program's name; a literal percent sign added to this text has
// to be doubled.
const char *const USAGE_FORMAT =
    "Usage: %s [options]\n"
    "Options:\n"
    "  -h,                 Show this help\n"
    "  -v,                 Display the version\n"
    "  -t    <string>      Select target(kela,kelb, kelv)\n"
    "  -df   <path>        Input ddr initialization script file(*.inc)\n"
    "  -com  <num>         select the PC's UART to be used(1,2,3...), for kela/kelb only\n"
    "  -usb                select the PC's USB to be used\n"
    "\n"
    "  For kelv, UART is not supported and USB is the default option.\n"
    "\n"
    "  Usage example:\n"
    "          Corvell -t kelb -df kelb_ddr_script_filename -com 4\n"
    "          Corvell -t kelb -df kelb_ddr_script_filename -usb\n"
    "          Corvell -t kelv -df kelv_ddr_script_filename\n"
    "    \n";

const char *const COPYRIGHT_LINE = "Copyright (c) The corvell developers. All rights reserved.\n";
// It has no newline, because show_version() carries on the same line with the build time.
const char *const VERSION_TEXT = "Version 1.03.";

void show_usage(char (&str_exe_name_buf)[STR_BUF_256]) {
    // Static storage keeps this large buffer off the stack; the finished text is then printed
    // through "%s", so a percent sign in the program's name is not taken for a conversion.
    static char str_info[STR_BUF_8192];
    format_str8192(str_info, USAGE_FORMAT, str_exe_name_buf);
    out_printf("%s", str_info);
}

void show_version() {
    out_printf("%s", COPYRIGHT_LINE);
    out_printf("%s", VERSION_TEXT);
    out_printf(", built at %s,%s\n", __TIME__, __DATE__);
}

// The options beyond the usage text, for --help after it, in the words of this system.
void show_more_options() {
    const platform::HelpWords &words = platform::help_words();
    out_printf(
        "More options:\n"
        "  -com  <path>        %s"
        "  -log  <path>        append a header line and everything shown to the file\n"
        "  -list               show the boards waiting on USB and the serial ports, then exit\n"
        "  -usb-path <path>    use only the USB board at this bus path (as -list shows it,\n"
        "                      like 1-2.3)\n"
        "  -until <text>       end the console with exit status 0 once the board prints text\n"
        "  -fail-on <text>     end the console with exit status 1 once the board prints text\n"
        "  -timeout <seconds>  end the console with exit status 2 after that many seconds;\n"
        "                      a lost link then ends the run at once with exit status 3\n"
        "  -image <path>       the stress-test image to load instead of the fixed name in\n"
        "                      the current folder (kelv: whichever variant answers)\n"
        "  -wait-board <seconds>  wait that long for the board: serial, try the port and\n"
        "                      the security query again until it answers; USB, the length\n"
        "                      of the wait for the board to appear (30 s without it)\n"
        "  -log-time           start each line of the -log file with the seconds since the\n"
        "                      run began, like [   12.345]; standard output is unchanged\n"
        "  -no-status          no status line on standard error, even at a terminal\n"
        "  -load-only          end with exit status 0 once the image has started (over USB,\n"
        "                      once it has greeted), without the console: the link is closed\n"
        "                      and the serial port free for another program\n"
        "  -check-files        check the DDR script and the image against the target and\n"
        "                      exit (0 when they would load) without opening a link\n"
        "  -variant <kelvN>    kelv: look only for this variant (kelv1 to kelv4) on the bus,\n"
        "                      and check the files against its limits\n"
        "  -link-delay <ms>    the round trip of a USB board's bus that is not local (another\n"
        "                      machine's board over a network), added to every USB time\n"
        "                      limit; without it, measured on a USB/IP bus, 0 on others\n"
        "  -console            attach to a board that runs its image already: open the link\n"
        "                      (serial: the port; USB: the started image's device, greeted)\n"
        "                      and bridge the console, without script, image or boot ROM;\n"
        "                      -t names the target, -df is not needed\n"
        "  -udev-rule          Linux: print a udev rule for the USB identifiers in force,\n"
        "                      then exit\n"
        "\n"
        "%s"
        "  %s.\n"
        "  Each a regular file of at most 64 KiB that no other user can change.\n"
        "  Exit status: 0 done, 1 -fail-on text seen, 2 -timeout passed, 3 link lost\n"
        "  (with -timeout, -until or -fail-on, or input ended), %s failure.\n"
        "%s",
        words.port_names, words.environment, platform::ids_files_text(), words.failure_status,
        words.read_more);
}

// A warning for the person at the terminal, on standard error when it is one.
void warn_at_terminal(const std::string &text) {
    // When standard error is redirected the warning is dropped, not sent to standard output
    // instead.
    if (platform::stderr_is_terminal()) {
        const std::string line = "corvell: warning: " + text + "\n";
        platform::stderr_write(line.data(), line.size());
    }
}

bool is_older_target_name(const char *target) {
    return is_older_target(target_kind_of_option(target));
}

}  // namespace

int corvell_main(int argc, char **argv) {
    char str_exe_name_buf[STR_BUF_256];
    // The base name is cut to fit the buffer.
    format_str256(str_exe_name_buf, "%s",
                  printable(argv[0] + get_exe_name_offset(argv[0])).c_str());

    if (argc <= 1) {
        show_usage(str_exe_name_buf);
        return 0;
    }
    // The system's own help switch (Windows' "/?") first asks for the usage, as -h does; not
    // later, where it can be an option's value (-until /?).
    const char *help_switch = platform::help_words().help_switch;
    if (help_switch != nullptr && std::strcmp(argv[1], help_switch) == 0) {
        show_usage(str_exe_name_buf);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        show_usage(str_exe_name_buf);
        show_more_options();
        return 0;
    }

    CMD_OPTIONS s_out;
    std::memset(&s_out, 0, sizeof s_out);
    const int code = parse_cmd_options(argv + 1, argc - 1, &s_out);
    if (code == PARSE_HELP) {
        show_usage(str_exe_name_buf);
        return 0;
    }
    if (code == PARSE_VERSION) {
        show_version();
        return 0;
    }
    if (code == PARSE_LIST || code == PARSE_UDEV_RULE) {
        if (load_usb_id_overrides(platform::ids_files()) != 0) {
            return -1;
        }
        return code == PARSE_LIST ? print_device_list() : print_udev_rule();
    }
    if (code < 0) {
        return -1;
    }
    // -console only reaches the running image: the target names the link and the device,
    // and no script is read.
    if (s_out.console != 0 && s_out.target == nullptr) {
        out_printf("-console needs the target: give it with -t.\n");
        return -1;
    }
    if (s_out.target == nullptr || (s_out.ddr_file == nullptr && s_out.console == 0)) {
        out_printf("target, ddr init file must be selected.\n");
        return -1;
    }
    if (s_out.console != 0 && (s_out.ddr_file != nullptr || s_out.image_file != nullptr)) {
        warn_at_terminal(
            "-df and -image are not read with -console: the board runs its image already.");
    }
    if (is_older_target_name(s_out.target) && s_out.com_port == nullptr && g_use_usb == 0) {
        out_printf("For %s, UART or USB must be selected.\n", s_out.target);
        return -1;
    }
    if (is_older_target_name(s_out.target) && s_out.com_port != nullptr && g_use_usb == 1) {
        out_printf("com and usb can not be selected at same time.\n");
        return -1;
    }
    if (s_out.variant != nullptr && is_older_target_name(s_out.target)) {
        out_printf("-variant is for the later family (-t kelv) only.\n");
        return -1;
    }
    // The later family is reached over USB (HID) only; a -com given for it is not used.
    if (!is_older_target_name(s_out.target) && s_out.com_port != nullptr) {
        warn_at_terminal(
            "-com is not used: the later family (-t " + std::string(s_out.target) +
            ") is always reached over USB (HID); the run goes on without the serial port.");
    }
    if (s_out.log_time != 0 && s_out.log_file == nullptr) {
        out_printf("-log-time stamps the lines of the -log file: give one with -log <path>.\n");
        return -1;
    }
    set_transcript_log_times(s_out.log_time != 0);
    // The transcript log and the identifier overrides come before any link is opened.
    if (s_out.log_file != nullptr &&
        open_transcript_log(s_out.log_file, platform::open_log_file, platform::command_line_word,
                            argc, argv) != 0) {
        return -1;
    }
    int status = -1;
    if (load_usb_id_overrides(platform::ids_files()) == 0) {
        platform::usb_set_bus_path_filter(s_out.usb_path != nullptr ? s_out.usb_path : "");
        status = run_bringup(s_out);
    }
    close_transcript_log();
    return status;
}
