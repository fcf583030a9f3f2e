#include "app/bringup.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/boot_debug.h"
#include "common/output.h"
#include "common/printable.h"
#include "common/progress.h"
#include "common/shared_types.h"
#include "common/text_buffers.h"
#include "link/device.h"
#include "platform/clock.h"
#include "platform/console_keyboard.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/system_error.h"
#include "platform/terminal.h"
#include "rom/rom_ops.h"
#include "status/status_line.h"
#include "target/dcd_table.h"
#include "target/target_profile.h"

namespace {

constexpr uint32_t WAIT_AFTER_START_MS = 1000;
constexpr uint32_t WAIT_AFTER_CLOSE_MS = 3000;

// Room for the later family's full node limit.
constexpr uint32_t MAX_DCD_NODES = 512;

// The run's state: what the command line gave for reaching the board, the script's nodes,
// and the script line of each node, for the reason of a range failure.
struct BringupState {
    LinkRequest link;
    DCD_NODE array_dcd_node[MAX_DCD_NODES] = {};
    uint32_t array_dcd_line[MAX_DCD_NODES] = {};
};
BringupState g_bringup;
DCD_NODE (&array_dcd_node)[MAX_DCD_NODES] = g_bringup.array_dcd_node;
uint32_t (&array_dcd_line)[MAX_DCD_NODES] = g_bringup.array_dcd_line;

// Opens the link the options chose. False after the failure's message.
bool open_link() {
    return link_ops().open(g_bringup.link);
}

// The cause of a failed file operation, on the line after the system's own message.
void print_reason(const char *path, int error) {
    if (error != 0) {
        out_printf("%s: %s.\n", printable(path).c_str(), platform::error_text(error).c_str());
    }
}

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

// The run's limit on waiting for the script's writer: the earlier of -wait-board's and
// -timeout's ends, each from the start of the run (0: none), and what names it.
struct ScriptLimit {
    uint64_t deadline_ms = 0;
    uint32_t seconds = 0;
    const char *option = "";
};

// While a FIFO as the script has no writer: said on the status line, with the time left
// when the run has a limit.
void show_script_wait(void *context) {
    const auto *limit = static_cast<const ScriptLimit *>(context);
    const char *what = "Waiting for a program to write the ddr init file";
    if (limit->deadline_ms != 0) {
        progress::countdown(what, limit->deadline_ms);
    } else {
        progress::waiting(what);
    }
}

// Reads the script's nodes and checks them against the kind's ranges. Returns the node
// count, or -1 after the failure's message.
long read_script(const char *ddr_file, ScriptLimit limit) {
    FILE *p_ddr_init_file =
        platform::open_input_file(ddr_file, limit.deadline_ms, show_script_wait, &limit);
    const int open_error = errno;
    progress::wait_over();
    // A directory opens for reading here, but holds no script.
    const int problem =
        p_ddr_init_file == nullptr ? open_error : platform::opened_file_problem(p_ddr_init_file);
    if (problem != 0) {
        if (p_ddr_init_file != nullptr) {
            std::fclose(p_ddr_init_file);
        }
        out_printf("Open ddr init file %s failed.\n", printable(ddr_file).c_str());
        if (problem == ETIMEDOUT && p_ddr_init_file == nullptr) {
            // A FIFO that no program wrote to within the run's limit.
            out_printf("%s: no program wrote to it within %u s (%s).\n",
                       printable(ddr_file).c_str(), limit.seconds, limit.option);
        } else {
            print_reason(ddr_file, problem);
        }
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

// Where a missing image under the kind's fixed name was looked for, and how to name another.
void print_image_folder() {
    std::error_code error;
    const std::u8string folder = std::filesystem::current_path(error).u8string();
    if (error) {
        out_printf("It is looked for in the current folder; give its path with -image.\n");
        return;
    }
    out_printf("It is looked for in the current folder, %s; give its path with -image.\n",
               printable(std::string(folder.begin(), folder.end())).c_str());
}

// The image to send: a copy-on-write view of the file (`map`), or where mapping is refused
// the file read whole into a block of its own. `kept` bytes at its start hold the older
// pair's DCD patch, in the view's private copy of their pages.
struct Image {
    uint8_t *data = nullptr;
    int32_t size = 0;
    platform::MappedFile *map = nullptr;
    size_t kept = 0;
};

// A view's pages go back to the system behind the download, in steps of this many bytes
// (a multiple of any page size), so that resident memory does not grow with the image.
constexpr size_t IMAGE_RELEASE_STEP = size_t{4} << 20;

// The download's progress, passed on to the status line, also tells how far the image has
// gone to the board: the view's pages below that are given back.
struct ImageRelease {
    platform::MappedFile *map = nullptr;
    size_t kept = 0;
    size_t released = 0;  // a multiple of IMAGE_RELEASE_STEP
    const progress::Reporter *shown = nullptr;
};
ImageRelease g_image_release;

void release_sent_image(uint32_t done) {
    ImageRelease &r = g_image_release;
    const size_t upto = done / IMAGE_RELEASE_STEP * IMAGE_RELEASE_STEP;
    if (r.map == nullptr || upto <= r.released) {
        return;
    }
    // The patched head is never given back: its pages would be read from the file again.
    const size_t from = r.released > r.kept ? r.released : r.kept;
    if (upto > from) {
        platform::mapped_release(r.map, from, upto - from);
    }
    r.released = upto;
}

const progress::Reporter RELEASING_REPORTER = {
    .shown = [] { return g_image_release.shown->shown(); },
    .waiting = [](const char *what) { g_image_release.shown->waiting(what); },
    .countdown = [](const char *what,
                    uint64_t deadline_ms) { g_image_release.shown->countdown(what, deadline_ms); },
    .wait_over = [] { g_image_release.shown->wait_over(); },
    .download_begin = [](uint32_t total) { g_image_release.shown->download_begin(total); },
    .download_moved =
        [](uint32_t done) {
            release_sent_image(done);
            g_image_release.shown->download_moved(done);
        },
    .download_end = [] { g_image_release.shown->download_end(); },
};

// Maps the opened image; the older pair's DCD patch then goes to the view's private copy of
// its head, which the download never gives back. False when the system does not map it
// (the caller reads it whole instead).
bool map_image(Image &image, FILE *file, size_t size) {
    int error = 0;
    platform::MappedFile *map = platform::map_file(file, size, &error);
    if (map == nullptr) {
        return false;
    }
    image.map = map;
    image.data = platform::mapped_bytes(map);
    image.size = static_cast<int32_t>(size);
    image.kept = is_older_target(g_target_type) ? dcd_area_end() : 0;
    g_image_release.map = map;
    g_image_release.kept = image.kept;
    g_image_release.released = 0;
    return true;
}

// The kind's stress-test image, mapped (or read whole where it cannot be), with the older
// pair's DCD table copied in: the file -image named (for the later family, whichever variant
// answered), else the kind's fixed name in the current folder. False after the failure's
// message.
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
        if (image_file == nullptr && error == ENOENT) {
            // The fixed name is looked for where the tool was started: say where that was.
            print_image_folder();
        }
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
    if (map_image(image, file, static_cast<size_t>(size))) {
        std::fclose(file);
        return !is_older_target(g_target_type) ||
               patch_image_dcd(image.data, static_cast<size_t>(size)) == 0;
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
    const LinkOps &link = link_ops();
    if (!board_waited_for(g_bringup.link) || link.query_retry_begin == nullptr) {
        return rom_check_tav(tav_type);
    }
    link.query_retry_begin();
    TavFailure why{};
    bool asked = false;
    int ok = 0;
    for (;;) {
        progress::countdown("Waiting for the board to answer the security query",
                            g_bringup.link.board_deadline_ms);
        if (link.query_retry_ready()) {
            asked = true;
            ok = rom_ask_tav(tav_type, &why);
        }
        if (ok == 1 || !board_time_left(g_bringup.link)) {
            break;
        }
        platform::sleep_ms(BOARD_RETRY_PAUSE_MS);
    }
    progress::wait_over();
    link.query_retry_end();
    if (ok == 1) {
        return 1;
    }
    if (!asked) {
        // The link never came back: the ordinary try says how that fails.
        return rom_check_tav(tav_type);
    }
    // A board silent to every try was silent for the whole wait.
    why.waited_ms = uint64_t{g_bringup.link.wait_board_s} * 1000;
    rom_report_tav_failure(why);
    return 0;
}

// The waits after the start command, each to its deadline. A link that stays open through
// them (the serial port) has the wait itself watch its line (for a hang-up or an error
// only, so the started image's output does not wake it): a line that goes away meanwhile
// is reported at once; a link whose board leaves the bus at the start is not watched (its
// drop is intended and silent). At a terminal the status line shows `what` and the seconds
// left, redrawn as each second passes.
void wait_after_start(uint32_t ms, const char *what) {
    const uint64_t deadline = platform::now_ms() + ms;
    int (*const watch_line)(uint32_t) = link_ops().watch_line;
    bool watching = watch_line != nullptr;
    for (uint64_t now = platform::now_ms(); now < deadline; now = platform::now_ms()) {
        uint32_t step = static_cast<uint32_t>(deadline - now);
        if (status_line::active()) {
            status_line::countdown(what, deadline);
            step = step % 1000 != 0 ? step % 1000 : 1000;  // to the next whole second left
        }
        if (!watching) {
            platform::sleep_ms(step);
        } else if (watch_line(step) != 0) {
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

// The console's watches from the command line.
ConsoleSettings console_settings(const CMD_OPTIONS &s_out) {
    ConsoleSettings console;
    console.until_text = s_out.until_text;
    console.fail_on_text = s_out.fail_on_text;
    console.timeout_s = s_out.timeout_s;
    return console;
}

// -console: a board that runs its image already is reached as the bring-up reaches it after
// the start (the serial port opened; a USB board's started image opened and greeted) and
// its console bridged; no script, no image, no boot ROM.
int attach_console(const CMD_OPTIONS &s_out) {
    g_bringup.link.attach = true;
    out_step_begins();
    const LinkOps &link = link_ops();
    if (!(link.leaves_bus_at_start ? link.reconnect(g_bringup.link) : link.open(g_bringup.link))) {
        return -1;
    }
    return RunBootDebug(console_settings(s_out));
}

// Prints held text as lines of the step under way.
void print_lines(const std::string &text) {
    if (!text.empty()) {
        out_printf("%s", text.c_str());
    }
}

int bringup_sequence(const CMD_OPTIONS &s_out, Image &image) {
    g_target_type = target_kind_of_option(s_out.target);
    g_bringup.link.target = s_out.target;
    g_bringup.link.com_port = s_out.com_port;
    g_bringup.link.com_name = s_out.com_name;
    g_bringup.link.usb_path = s_out.usb_path;
    g_bringup.link.variant = s_out.variant;
    g_bringup.link.wait_board_s = s_out.wait_board_s;
    g_bringup.link.link_delay_ms =
        s_out.link_delay_given != 0 ? static_cast<int32_t>(s_out.link_delay_ms) : -1;
    g_bringup.link.board_deadline_ms =
        s_out.wait_board_s != 0 ? platform::now_ms() + uint64_t{s_out.wait_board_s} * 1000 : 0;
    if (s_out.console != 0) {
        // The console of a board that runs already: a lost link ends it as after a
        // bring-up, when a program watches the run.
        SetLinkLossEndsRun(s_out.timeout_s != 0 || s_out.until_text != nullptr ||
                           s_out.fail_on_text != nullptr);
        return attach_console(s_out);
    }
    // A link lost before the console ends the run.
    SetLinkLossEndsRun(true);
    // Files first: a bad script or image ends the run before any wait for the board. What
    // reading them prints is held for its place after the link's open line, where it always
    // stood; a failure shows it at once. (The script may be a pipe: it is read once.) The
    // script's own lines are held apart from the image's, so that a link that fails to open
    // can still show the script's warnings.
    ScriptLimit script_limit;
    if (s_out.wait_board_s != 0) {
        script_limit = {g_bringup.link.board_deadline_ms, s_out.wait_board_s, "-wait-board"};
    }
    if (s_out.timeout_s != 0 &&
        (script_limit.deadline_ms == 0 || s_out.timeout_s < script_limit.seconds)) {
        script_limit = {platform::now_ms() + uint64_t{s_out.timeout_s} * 1000, s_out.timeout_s,
                        "-timeout"};
    }
    out_step_begins();
    out_hold();
    const long dcd_len = read_script(s_out.ddr_file, script_limit);
    if (dcd_len < 0) {
        print_held(out_end_hold());
        return -1;
    }
    const std::string script_lines = out_end_hold();
    out_hold();
    bool files_good = true;
    if (is_older_target(g_target_type)) {
        reset_dcd_tables();
        fill_dcd_table(array_dcd_node, static_cast<uint32_t>(dcd_len), link_ops().dcd_usb_valid);
        out_step_begins();
        files_good = load_image(image, s_out.image_file);
    }
    const std::string image_lines = out_end_hold();
    if (!files_good) {
        print_lines(script_lines);
        print_held(image_lines);
        return -1;
    }
    // -check-files: no link. The later family's files are checked against -variant's
    // limits (without it, its script against the family's first variant only).
    if (s_out.check_files != 0) {
        print_lines(script_lines);
        print_held(image_lines);
        if (s_out.variant != nullptr) {
            g_target_type = target_kind_named(s_out.variant);
            if (!check_variant_files(s_out, dcd_len, image)) {
                return -1;
            }
        }
        out_printf("The ddr init file and the image can be loaded.\n");
        return 0;
    }
    // A link that fails to open ends the run with its own lines first, as when the files
    // were read after it; the script's warnings come after the link's open line, or after
    // its failure (not a part of it).
    out_step_begins();
    if (!open_link()) {
        out_print_aside(script_lines);
        return -1;
    }
    print_lines(script_lines);
    print_held(image_lines);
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
    // A link whose board leaves the bus when the image starts (the USB links) is closed and
    // reached again after the wait; the serial port stays.
    const LinkOps &link = link_ops();
    if (link.leaves_bus_at_start) {
        CloseDevice();
    }
    wait_after_start(WAIT_AFTER_CLOSE_MS, "Waiting for the started image");
    // A link known lost now (the port hung up during the waits) ends the run, its line said.
    if (!link.leaves_bus_at_start && ReportLinkLoss(true) == 1) {
        return EXIT_LINK_LOST;
    }
    // -load-only needs the start acknowledged; the console takes its chance without.
    if (s_out.load_only != 0 && started != 1) {
        return -1;
    }

    out_step_begins();
    // The started image is reached again and greeted.
    if (link.leaves_bus_at_start && !link.reconnect(g_bringup.link)) {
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

    return RunBootDebug(console_settings(s_out));
}

// A run that ends early from deep inside (its output could no longer be written) still
// lets go of the link: the serial port's exclusive hold, the USB kit's thread.
void close_links_at_exit() {
    CloseAllLinks();
}

}  // namespace

void ResetBringupState() {
    g_bringup = BringupState{};
}

int run_bringup(const CMD_OPTIONS &s_out) {
    static const bool exit_handler = std::atexit(close_links_at_exit) == 0;
    (void)exit_handler;
    Image image;
    // Keys typed during the bring-up wait for the console instead of being echoed now.
    platform::console_hold_keys();
    if (s_out.no_status == 0) {
        status_line::begin();
    }
    g_image_release = ImageRelease{};
    g_image_release.shown = &status_line::reporter();
    progress::install(&RELEASING_REPORTER);
    const int status = bringup_sequence(s_out, image);
    progress::install(nullptr);
    status_line::end();
    // Whatever a path left open ends here, before the process does: the link (each close
    // does nothing when its link is closed already) and the image's view or block.
    CloseDevice();
    ReleaseHeldBoard();
    if (image.map != nullptr) {
        platform::unmap_file(image.map);
    } else {
        std::free(image.data);
    }
    g_image_release = ImageRelease{};
    return status;
}
