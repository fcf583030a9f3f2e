#include "app/bringup.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "app/boot_debug.h"
#include "common/byte_order.h"
#include "common/output.h"
#include "common/printable.h"
#include "common/progress.h"
#include "common/shared_types.h"
#include "common/text_buffers.h"
#include "link/device.h"
#include "link/hid.h"
#include "link/uart.h"
#include "link/usb.h"
#include "platform/clock.h"
#include "platform/console_keyboard.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "platform/terminal.h"
#include "rom/rom_ops.h"
#include "status/status_line.h"
#include "target/dcd_table.h"
#include "target/target_profile.h"
#include "target/usb_ids.h"

namespace {

constexpr uint32_t WAIT_AFTER_START_MS = 1000;
constexpr uint32_t WAIT_AFTER_CLOSE_MS = 3000;
constexpr uint32_t HID_REOPEN_PAUSE_MS = 100;
constexpr int HID_REOPEN_TRIES = 500;
// A variant on the bus that cannot be opened yet is given this long to become usable: a
// board plugged in a moment ago is still being configured and bound by the system.
constexpr uint32_t HID_SETTLE_MS = 5000;
constexpr int HANDSHAKE_READS = 50;
constexpr int32_t USB_ATTACH_WAIT_S = 30;
constexpr int32_t USB_TRANSFER_TIMEOUT_MS = 50;
constexpr int32_t USB_WORD_TIMEOUT_MS = 50;
// -wait-board: the pause between two tries at the port or the board's answer.
constexpr uint32_t BOARD_RETRY_PAUSE_MS = 200;

// When the wait of -wait-board for the board ends (platform::now_ms); 0 without it: one try.
uint64_t g_board_deadline_ms = 0;

bool waiting_for_board() {
    return g_board_deadline_ms != 0;
}

bool board_time_left() {
    return platform::now_ms() < g_board_deadline_ms;
}

// Between two tries: the seconds left of the wait for the board on the status line.
void pause_for_board(const char *what) {
    progress::countdown(what, g_board_deadline_ms);
    platform::sleep_ms(BOARD_RETRY_PAUSE_MS);
}

// Room for the later family's full node limit.
constexpr uint32_t MAX_DCD_NODES = 512;
DCD_NODE array_dcd_node[MAX_DCD_NODES];

// After a failed USB open with -usb-path: only that path was looked at.
void print_bus_path_note(const CMD_OPTIONS &s_out) {
    if (s_out.usb_path != nullptr) {
        out_printf("Only the USB device at bus path %s was considered (see corvell -list).\n",
                   s_out.usb_path);
    }
}

// Why OpenUSB failed, on standard output; the steps that go with it, if any, on standard
// error at a terminal.
void print_usb_open_failure() {
    out_printf("%s\n", USBOpenFailure());
    const std::string steps = USBOpenFailureSteps();
    if (!steps.empty() && platform::stderr_is_terminal()) {
        platform::stderr_write(steps.data(), steps.size());
    }
}

// Opens the link the options chose. False after the failure's message.
bool open_link(const CMD_OPTIONS &s_out) {
    const LinkKind link = link_in_use();
    if (link == LinkKind::usb_bulk) {
        SetUSBDeviceIndex(target_profile(g_target_type)->usb_id_row);
        // The attach wait is the wait for the board: -wait-board sets its length.
        SetUSBTimeouts(
            s_out.wait_board_s != 0 ? static_cast<int32_t>(s_out.wait_board_s) : USB_ATTACH_WAIT_S,
            USB_TRANSFER_TIMEOUT_MS);
        if (OpenUSB() != 1) {
            out_printf(
                "OpenUSB() failed! Please make sure board connected and in serial download mode.\n");
            print_usb_open_failure();
            print_bus_path_note(s_out);
            return false;
        }
        out_printf("OpenUSB() OK!\n");
        return true;
    }
    if (link == LinkKind::hid) {
        // The variants are looked for once, or with -wait-board until one is there; a
        // variant that is on the bus but not usable yet is given a moment to settle.
        // With -variant, only that one.
        TARGET_TYPE variants[std::size(KELV_VARIANTS)];
        USB_ID ids[std::size(KELV_VARIANTS)];
        size_t count = 0;
        for (const TARGET_TYPE kind : KELV_VARIANTS) {
            if (s_out.variant == nullptr || target_kind_named(s_out.variant) == kind) {
                variants[count] = kind;
                ids[count++] = usb_id_of(kind);
            }
        }
        const uint64_t settle_end = platform::now_ms() + HID_SETTLE_MS;
        for (;;) {
            for (size_t i = 0; i < count; ++i) {
                const TARGET_TYPE variant = variants[i];
                const TARGET_PROFILE *profile = target_profile(variant);
                if (OpenHID(ids[i].vendor_id, ids[i].product_id) == 1) {
                    progress::wait_over();
                    g_target_type = variant;
                    out_printf("%s", profile->opened_message);
                    return true;
                }
            }
            if (waiting_for_board() && board_time_left()) {
                pause_for_board("Waiting for the KELV board");
            } else if (platform::now_ms() < settle_end && HIDDeviceSettling(ids, count)) {
                platform::sleep_ms(BOARD_RETRY_PAUSE_MS);
            } else {
                break;
            }
        }
        progress::wait_over();
        out_printf(
            "Open KELV device failed! Please make sure board connected and in serial download mode.\n");
        out_printf("%s\n", HIDSearchFailure(ids, count).c_str());
        if (s_out.variant != nullptr) {
            out_printf("Only the %s variant was looked for (-variant).\n", s_out.variant);
        }
        print_bus_path_note(s_out);
        return false;
    }
    char str_buf_com_num[STR_BUF_256];
    // A value with a slash is the port's device path, named as it is; a number names COMn.
    const bool device_path = std::strchr(s_out.com_port, '/') != nullptr;
    // A port name too long for the name buffer cannot name a port.
    const int length =
        format_str256(str_buf_com_num, "%s%s", device_path ? "" : "COM", s_out.com_port);
    const bool fits = length >= 0 && static_cast<size_t>(length) < sizeof str_buf_com_num;
    // With -wait-board the port is tried until it is there (a board's own USB serial port
    // appears with its power) or the time is up; the last try is an ordinary one.
    if (fits && waiting_for_board()) {
        while (TryOpenUART(str_buf_com_num) == 0 && board_time_left()) {
            pause_for_board("Waiting for the board's serial port");
        }
        progress::wait_over();
    }
    if (!fits || (g_uart_handle == nullptr && OpenUART(str_buf_com_num) == 0)) {
        if (device_path) {
            out_printf("Open %s failed!\n", printable(s_out.com_port).c_str());
        } else {
            out_printf("Open com%s failed!\n", printable(s_out.com_port).c_str());
        }
        const char *reason =
            fits ? UARTOpenFailure()
                 : (device_path ? "The device path is too long." : "The port number is too long.");
        if (reason[0] != '\0') {
            out_printf("%s\n", reason);
        }
        return false;
    }
    out_printf("Open %s OK.\n", printable(str_buf_com_num).c_str());
    return true;
}

// The cause of a failed file operation, on the line after the system's own message.
void print_reason(const char *path, int error) {
    if (error != 0) {
        out_printf("%s: %s.\n", printable(path).c_str(), platform::error_text(error).c_str());
    }
}

// Room for the script line of each node, for the reason of a range failure.
uint32_t array_dcd_line[MAX_DCD_NODES];

// The profile whose node limit and ranges a script is checked against before the link is
// opened: the kind's own, or for the later family (its variant is known only once the
// device opens) its first variant's; the variants start out with equal tables, and the
// found variant's are checked again once it is known.
const TARGET_PROFILE *script_profile(TARGET_TYPE kind) {
    return is_older_target(kind) ? target_profile(kind) : target_profile(KELV_VARIANTS[0]);
}

// Checks the nodes against `profile`'s ranges. False after the failure's lines, the last
// naming the node's script line and the ranges of the kind in use (as -t named it, until
// the later family's variant is known).
bool check_script_ranges(const TARGET_PROFILE *profile, uint32_t dcd_len) {
    const ADDR_RANGE_TABLE *ranges = profile->ranges;
    if (check_dcd_addresses(array_dcd_node, dcd_len, ranges->count, ranges->ranges) == 0) {
        return true;
    }
    out_printf("the addr out of valid range.\n");
    for (uint32_t i = 0; i < dcd_len; ++i) {
        if (addr_in_ranges(array_dcd_node[i].address, ranges->count, ranges->ranges) != 0) {
            std::string text;
            for (uint32_t r = 0; r < ranges->count; ++r) {
                char range[32];
                std::snprintf(range, sizeof range, "%s0x%08x-0x%08x", r == 0 ? "" : ", ",
                              ranges->ranges[r].start, ranges->ranges[r].end);
                text += range;
            }
            out_printf(
                "Line %u of the ddr init file: address 0x%08x is in none of the %s "
                "ranges: %s.\n",
                array_dcd_line[i], array_dcd_node[i].address,
                target_profile(g_target_type)->option_name, text.c_str());
            break;
        }
    }
    return false;
}

// Reads the script's nodes and checks them against the kind's ranges. Returns the node
// count, or -1 after the failure's message.
long read_script(const char *ddr_file) {
    FILE *p_ddr_init_file = platform::file_open(ddr_file, "r");
    // A directory opens for reading here, but holds no script.
    const int problem =
        p_ddr_init_file == nullptr ? errno : platform::opened_file_problem(p_ddr_init_file);
    if (problem != 0) {
        if (p_ddr_init_file != nullptr) {
            std::fclose(p_ddr_init_file);
        }
        out_printf("Open ddr init file %s failed.\n", printable(ddr_file).c_str());
        print_reason(ddr_file, problem);
        return -1;
    }
    std::memset(array_dcd_node, 0, sizeof array_dcd_node);
    const TARGET_PROFILE *profile = script_profile(g_target_type);
    uint32_t dcd_len = profile->node_limit;
    if (parse_ddr_script(p_ddr_init_file, array_dcd_node, &dcd_len, array_dcd_line) != 0) {
        out_printf("The ddr init file has some syntax error.\n");
        std::fclose(p_ddr_init_file);
        return -1;
    }
    std::fclose(p_ddr_init_file);
    if (!check_script_ranges(profile, dcd_len)) {
        return -1;
    }
    return static_cast<long>(dcd_len);
}

struct Image {
    uint8_t *data = nullptr;
    int32_t size = 0;
};

// Reads the kind's stress-test image whole, with the older pair's DCD table copied in: the
// file -image named (for the later family, whichever variant answered), else the kind's
// fixed name in the current folder. False after the failure's message.
bool load_image(Image &image, const char *image_file) {
    char str_buf_in_image[STR_BUF_256];
    format_str256(str_buf_in_image, "%s", target_profile(g_target_type)->image_file);
    // -image takes any path, however long; the fixed name fits the buffer.
    const char *name = image_file != nullptr ? image_file : str_buf_in_image;
    // Only a regular file: a FIFO would hold the run, a device has no size to send.
    int error = 0;
    std::string not_regular;
    FILE *file = platform::open_regular_file(name, &error, &not_regular);
    // The path comes from outside (-image): its control characters are shown escaped.
    const std::string shown = printable(name);
    if (file == nullptr) {
        out_printf("Open the image file %s failed.\n", shown.c_str());
        out_printf("%s: %s.\n", shown.c_str(),
                   error != 0 ? platform::error_text(error).c_str() : not_regular.c_str());
        return false;
    }
    long size = -1;
    int size_error = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
    }
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        size_error = errno;
        size = -1;
    }
    if (size <= 0 || size > INT32_MAX) {
        if (size == 0) {
            out_printf("The image file %s is empty.\n", shown.c_str());
        } else if (size > INT32_MAX) {
            // Its size travels as a signed 32-bit count.
            out_printf("The image file %s is too large: %ld bytes, at most %ld.\n", shown.c_str(),
                       size, static_cast<long>(INT32_MAX));
        } else {
            out_printf("The size of the image file %s cannot be taken.\n", shown.c_str());
            print_reason(name, size_error);
        }
        std::fclose(file);
        return false;
    }
    image.size = static_cast<int32_t>(size);
    image.data = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size)));
    if (image.data == nullptr) {
        out_printf("malloc failed.\n");
        std::fclose(file);
        return false;
    }
    // A short read would send whatever the block held before; refuse it.
    const size_t got = std::fread(image.data, 1, static_cast<size_t>(size), file);
    const int read_error = std::ferror(file) ? errno : 0;
    if (got != static_cast<size_t>(size) ||
        (is_older_target(g_target_type) &&
         patch_image_dcd(image.data, static_cast<size_t>(size)) != 0)) {
        if (got != static_cast<size_t>(size)) {
            out_printf("Read the image file %s failed.\n", shown.c_str());
            if (read_error != 0) {
                print_reason(name, read_error);
            }
        }
        std::fclose(file);
        return false;
    }
    std::fclose(file);
    return true;
}

// The later family's checks once its variant is known: its own node limit and ranges, and
// its image. False after the failure's lines.
bool check_variant_files(const CMD_OPTIONS &s_out, long dcd_len, Image &image) {
    const TARGET_PROFILE *variant = target_profile(g_target_type);
    if (static_cast<uint32_t>(dcd_len) > variant->node_limit) {
        out_printf("The number of ddr init items out of the max value(%d)\n",
                   static_cast<int>(variant->node_limit));
        out_printf("The ddr init file has some syntax error.\n");
        return false;
    }
    return check_script_ranges(variant, static_cast<uint32_t>(dcd_len)) &&
           load_image(image, s_out.image_file);
}

// The security query. With -wait-board over serial it is asked again until the board
// answers or the time is up, with short reads so that the status line counts down, and the
// port opened again when its line went away; the last failure is reported as a single
// try's. 1 with the mode in *tav_type, 0 after the failure's line.
int check_tav(TAV_TYPE *tav_type) {
    if (!waiting_for_board() || link_in_use() != LinkKind::serial) {
        return rom_check_tav(tav_type);
    }
    const std::string port = UARTPortName();
    SetUARTShortReads(true);
    TavFailure why{};
    bool asked = false;
    int ok = 0;
    for (;;) {
        progress::countdown("Waiting for the board to answer the security query",
                            g_board_deadline_ms);
        if (g_uart_handle == nullptr || UARTLineGone() == 1) {
            TryOpenUART(port.c_str());
        }
        if (g_uart_handle != nullptr && UARTLineGone() == 0) {
            // What a board sends while it powers up is no answer.
            platform::serial_purge(g_uart_handle,
                                   platform::SERIAL_PURGE_RXABORT | platform::SERIAL_PURGE_RXCLEAR);
            asked = true;
            ok = rom_ask_tav(tav_type, &why);
        }
        if (ok == 1 || !board_time_left()) {
            break;
        }
        platform::sleep_ms(BOARD_RETRY_PAUSE_MS);
    }
    progress::wait_over();
    SetUARTShortReads(false);
    if (ok == 1) {
        return 1;
    }
    if (!asked) {
        // The port never came back: the ordinary try says how that fails.
        return rom_check_tav(tav_type);
    }
    rom_report_tav_failure(why);
    return 0;
}

// Reaches the started image again over USB and greets it. False after the failure's
// message.
bool reconnect(const CMD_OPTIONS &s_out) {
    if (link_in_use() == LinkKind::usb_bulk) {
        // The started image comes back within the usual attach wait, -wait-board or not.
        SetUSBTimeouts(USB_ATTACH_WAIT_S, USB_TRANSFER_TIMEOUT_MS);
        if (OpenUSB(true) != 1) {
            out_printf("Re-open the %s device failed.\n", s_out.target);
            print_usb_open_failure();
            return false;
        }
        out_printf("Re-open the %s device.\n", s_out.target);
        out_step_begins();
        uint8_t msg[4];
        put_le32(msg, g_usb_ids.handshake);
        WriteUSB(sizeof msg, msg, USB_WORD_TIMEOUT_MS);
        std::memset(msg, 0, sizeof msg);
        for (int i = 0; i < HANDSHAKE_READS; ++i) {
            status_line::show("Waiting for the started image's handshake: read %d of %d", i + 1,
                              HANDSHAKE_READS);
            ReadDevice(msg, sizeof msg);
            if (get_le32(msg) == g_usb_ids.handshake) {
                return true;
            }
        }
        out_printf("USB: Handshake with board timeout.\n");
        return false;
    }
    const USB_ID id = usb_id_of(g_target_type);
    bool opened = false;
    const uint64_t last_try =
        platform::now_ms() + static_cast<uint64_t>(HID_REOPEN_TRIES) * HID_REOPEN_PAUSE_MS;
    for (int i = 0; i < HID_REOPEN_TRIES && !opened; ++i) {
        // The pause ends on its deadline: showing the try is part of it, not added to it.
        const uint64_t now = platform::now_ms();
        const uint64_t pause_end = now + HID_REOPEN_PAUSE_MS;
        status_line::show(
            "Reopening the KELV device: try %d of %d, %llu s left", i + 1, HID_REOPEN_TRIES,
            static_cast<unsigned long long>(last_try > now ? (last_try - now + 999) / 1000 : 0));
        for (uint64_t at = platform::now_ms(); at < pause_end; at = platform::now_ms()) {
            platform::sleep_ms(static_cast<uint32_t>(pause_end - at));
        }
        opened = OpenHID(id.vendor_id, id.product_id) != 0;
    }
    status_line::clear();
    if (!opened) {
        out_printf("Failed to reopen the KELV device.\n");
        out_printf("%s\n", HIDSearchFailure(&id, 1).c_str());
        return false;
    }
    out_printf("Re-open KELV device.\n");
    SetHIDReportID(HID_REPORT_DATA);
    const uint8_t c = g_usb_ids.start_byte;
    uint32_t bytesWritten = 0;
    WriteHID(&c, 1, &bytesWritten);
    return true;
}

// The waits after the start command, each to its deadline. The serial port stays open
// through them, and the wait itself watches its line (for a hang-up or an error only, so
// the started image's output does not wake it): a line that goes away meanwhile is
// reported at once (the USB link's drop is intended and silent). At a terminal the status
// line shows `what` and the seconds left, redrawn as each second passes.
void wait_after_start(uint32_t ms, const char *what) {
    const uint64_t deadline = platform::now_ms() + ms;
    bool watching = link_in_use() == LinkKind::serial;
    for (uint64_t now = platform::now_ms(); now < deadline; now = platform::now_ms()) {
        uint32_t step = static_cast<uint32_t>(deadline - now);
        if (status_line::active()) {
            status_line::countdown(what, deadline);
            step = step % 1000 != 0 ? step % 1000 : 1000;  // to the next whole second left
        }
        if (!watching) {
            platform::sleep_ms(step);
        } else if (WaitUARTLineGone(step) != 0) {
            ReportLinkLoss(true);
            watching = false;
        }
    }
    status_line::clear();
}

// Prints text held by out_hold(), in its place in the run's lines.
void print_held(const std::string &text) {
    out_print_held(text);
}

int bringup_sequence(const CMD_OPTIONS &s_out, Image &image) {
    g_target_type = target_kind_of_option(s_out.target);
    g_board_deadline_ms =
        s_out.wait_board_s != 0 ? platform::now_ms() + uint64_t{s_out.wait_board_s} * 1000 : 0;
    // A link lost before the console ends the run.
    SetLinkLossEndsRun(true);
    // Files first: a bad script or image ends the run before any wait for the board. What
    // reading them prints is held for its place after the link's open line, where it always
    // stood; a failure shows it at once. (The script may be a pipe: it is read once.)
    out_step_begins();
    out_hold();
    const long dcd_len = read_script(s_out.ddr_file);
    bool files_good = dcd_len >= 0;
    if (files_good && is_older_target(g_target_type)) {
        reset_dcd_tables();
        fill_dcd_table(array_dcd_node, static_cast<uint32_t>(dcd_len),
                       link_in_use() == LinkKind::usb_bulk);
        out_step_begins();
        files_good = load_image(image, s_out.image_file);
    }
    const std::string early = out_end_hold();
    if (!files_good) {
        print_held(early);
        return -1;
    }
    // -check-files: no link. The later family's files are checked against -variant's
    // limits (without it, its script against the family's first variant only).
    if (s_out.check_files != 0) {
        print_held(early);
        if (s_out.variant != nullptr) {
            g_target_type = target_kind_named(s_out.variant);
            if (!check_variant_files(s_out, dcd_len, image)) {
                return -1;
            }
        }
        out_printf("The ddr init file and the image can be loaded.\n");
        return 0;
    }
    // A link that fails to open ends the run with its own lines, as when the files were
    // read after it: the script's warnings come with a link that works.
    out_step_begins();
    if (!open_link(s_out)) {
        return -1;
    }
    print_held(early);
    if (is_later_variant(g_target_type)) {
        out_step_begins();
        // The variant is known now: its own limit and ranges, and its image.
        if (!check_variant_files(s_out, dcd_len, image)) {
            return -1;
        }
    }

    out_step_begins();
    TAV_TYPE tav_type = static_cast<TAV_TYPE>(0);
    if (check_tav(&tav_type) == 0) {
        out_printf(
            "rom_check_tav() failed.Please make sure board connected and in serial download mode.\n");
        return -1;
    }
    if (tav_type == PRODUCT) {
        out_printf("TAV_TYPE: PRODUCT. Not supported yet.\n");
        return -1;
    }
    out_printf("TAV_TYPE: DEVELOP\n");
    out_step_begins();

    if (is_later_variant(g_target_type) &&
        rom_write_dcd(array_dcd_node, static_cast<int>(dcd_len)) == 0) {
        out_printf("Write dcd failed.\n");
        return -1;
    }

    out_printf("Image loading...\n");
    out_step_begins();
    const uint32_t load_address = target_profile(g_target_type)->load_address;
    if (rom_write_image(image.data, static_cast<uint32_t>(image.size), load_address,
                        ROM_FILE_TYPE_IMAGE) != 1) {
        out_printf("download Image to IRAM failed\n");
        return -1;
    }
    out_printf("download Image to IRAM OK\n\n");

    const int started = rom_exec();

    wait_after_start(WAIT_AFTER_START_MS, "Starting the image");
    // The USB links' boards leave the bus when the image starts; the serial port stays.
    const bool over_usb = link_in_use() != LinkKind::serial;
    if (over_usb) {
        CloseDevice();
    }
    wait_after_start(WAIT_AFTER_CLOSE_MS, "Waiting for the started image");
    if (!over_usb && ReportLinkLoss(true) == 1) {
        return EXIT_LINK_LOST;
    }
    // -load-only needs the start acknowledged; the console takes its chance without.
    if (s_out.load_only != 0 && started != 1) {
        return -1;
    }

    out_step_begins();
    if (over_usb && !reconnect(s_out)) {
        return -1;
    }
    if (s_out.load_only != 0) {
        out_printf("The image has started: -load-only leaves its console to another program.\n");
        return 0;
    }
    // A run with a time limit or a watched text is watched by a program, not a person: a
    // lost link ends it.
    SetLinkLossEndsRun(s_out.timeout_s != 0 || s_out.until_text != nullptr ||
                       s_out.fail_on_text != nullptr);

    SetConsoleWatch(s_out.until_text, s_out.fail_on_text, s_out.timeout_s);
    return RunBootDebug();
}

// A run that ends early from deep inside (its output could no longer be written) still
// lets go of the link: the serial port's exclusive hold, the USB kit's thread.
void close_links_at_exit() {
    CloseAllLinks();
}

}  // namespace

int run_bringup(const CMD_OPTIONS &s_out) {
    static const bool exit_handler = std::atexit(close_links_at_exit) == 0;
    (void)exit_handler;
    Image image;
    // Keys typed during the bring-up wait for the console instead of being echoed now.
    platform::console_hold_keys();
    if (s_out.no_status == 0) {
        status_line::begin();
    }
    progress::install(&status_line::reporter());
    const int status = bringup_sequence(s_out, image);
    progress::install(nullptr);
    status_line::end();
    // Whatever a path left open ends here, before the process does: the link (each close
    // does nothing when its link is closed already) and the image block.
    CloseDevice();
    std::free(image.data);
    return status;
}
