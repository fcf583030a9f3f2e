// corvell-ref: the least a program can do to bring up a simulated board, for the
// benchmarks to set corvell's figures against. It puts on the wire what corvell puts there
// (security-mode query, register writes for the later family, the image with the script's
// register in the older pair's DCD area, the start, the fixed waits, the reconnect and
// greeting), in pieces of the sizes the protocol fixes (16-byte commands, 4-byte words,
// HID reports of the lengths the device declares), and then bridges keys and output,
// straight on termios and libusb. It leaves out what does not reach the wire: option
// parsing beyond its arguments, the port lock, the script (its one register comes as
// arguments), the HID variant search (it opens kelv1 at once), checks, the status line,
// messages but the console line. The image is read at once and sent from where it was read;
// over USB bulk its pieces are queued together.
//
//   corvell-ref serial PORT IMAGE ADDRESS VALUE       kelb over CORVELL_PORT_DIR/PORT
//   corvell-ref usb IMAGE ADDRESS VALUE [BUS_PATH]    kelb over USB bulk; with BUS_PATH only
//                                                     the board there, and the run ends
//                                                     after the greeting
//   corvell-ref hid IMAGE ADDRESS VALUE               kelv1 over HID
//
// Exit status 0 after ESC, 1 on any failure.
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "target/dcd_table.h"
#include "target/target_profile.h"

namespace {

// Runs one of three links to a board, chosen by main(): a serial port, USB bulk or HID. Each run
// loads the image into memory, sends packet() commands and the image while reading back reply
// words, sits out the fixed waits, then copies board output to standard output and keys to the
// board until ESC or the end of the link. The two USB runs share wait_open(), transfer() and
// bridge(), and the serial run has its own loop. Errors that stop a run leave through fail(), so
// code after a helper that calls it can count on its success.
constexpr unsigned char ESC = 27;
constexpr uint32_t KELB_LOAD_ADDRESS = 0xF8006000;
const char *const CONSOLE_LINE = "Running BOOT DEBUG., press \"ESC\" key to exit.\n";

// `ended` is kept apart from `esc` because the loops treat them differently: ESC leaves the
// console, while the end of input just stops the watch on the keyboard and board output goes on.
enum class Key { key, esc, ended };

// One key from standard input: an ordinary key, ESC, or the end of the input (no keys any
// more).
Key read_key(unsigned char *key) {
    // A read error counts as the end of input too, so the callers stop polling a descriptor that
    // would keep reporting itself ready.
    if (::read(STDIN_FILENO, key, 1) != 1) {
        return Key::ended;
    }
    return *key == ESC ? Key::esc : Key::key;
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Being noreturn, it can close a function that has to return a value, as in wait_open().
// std::exit() does not run the destructors of the callers' locals.
[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "corvell-ref: %s\n", what);
    std::exit(1);
}

// Builds the 16-byte command: type in bytes 0-1, address in 2-5, format in 6, count in 7-10, data
// in 11-14, file type in 15, with the multi-byte fields big-endian. For example, type 0x0404,
// address 0xF8006000, count 0x1234 and file type 0xAA give 04 04 F8 00 60 00 00 00 00 12 34 00 00
// 00 00 AA. Count and data start at odd offsets, which bytewise stores allow.
std::vector<uint8_t> packet(uint16_t type, uint32_t address, uint8_t format, uint32_t count,
                            uint32_t data, uint8_t file_type) {
    std::vector<uint8_t> p(16);
    p[0] = static_cast<uint8_t>(type >> 8);
    p[1] = static_cast<uint8_t>(type);
    put_be32(&p[2], address);
    p[6] = format;
    put_be32(&p[7], count);
    put_be32(&p[11], data);
    p[15] = file_type;
    return p;
}

// Owns the file's bytes. The senders take pointers into this buffer, so it has to outlive every
// transfer made from it.
struct Image {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

// The whole file in one read. For the older pair the script's one register goes into the
// DCD area, as corvell's table puts it there.
Image read_image(const char *path, bool older, bool usb, uint32_t address, uint32_t value) {
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) {
        fail("no image");
    }
    const long size = std::ftell(file);
    std::rewind(file);
    // ftell() gives -1 on failure and 0 for an empty file; both become a one-byte buffer with size
    // 0 here, so that the allocation is valid until the next check turns them away.
    Image image{std::unique_ptr<uint8_t[]>(new uint8_t[size > 0 ? size : 1]),
                static_cast<size_t>(size > 0 ? size : 0)};
    if (size <= 0 || std::fread(image.bytes.get(), 1, image.size, file) != image.size) {
        fail("no image");
    }
    std::fclose(file);
    // The patch is applied to the loaded buffer, so the register travels inside the image and
    // needs no command of its own. run_hid() passes false here and sends its register as a command
    // instead.
    if (older) {
        const DCD_NODE node = {address, value};
        g_target_type = TARGET_KELB;
        reset_dcd_tables();
        fill_dcd_table(&node, 1, usb);
        if (patch_image_dcd(image.bytes.get(), image.size) != 0) {
            fail("image too short");
        }
    }
    return image;
}

// Keys come raw from a terminal, as corvell takes them.
termios g_saved{};
// True only once the terminal has really been switched, so keyboard_restore() does nothing when
// input is a pipe or a file, or when the switch failed.
bool g_raw = false;

void keyboard_raw() {
    termios mode{};
    if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &mode) == 0) {
        g_saved = mode;
        cfmakeraw(&mode);
        // cfmakeraw() turns output processing off, and that setting belongs to the terminal, not
        // to one descriptor. Turning it back on lets the terminal go on translating newlines in
        // the board's output. Signal keys stay off, so Ctrl-C reaches the board as a byte and ESC
        // is the key that leaves.
        mode.c_oflag |= OPOST;
        g_raw = tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
    }
}

void keyboard_restore() {
    if (g_raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    }
}

void console_line() {
    std::fputs(CONSOLE_LINE, stdout);
    std::fflush(stdout);
}

// ---- serial ----

void write_all(int fd, const uint8_t *data, size_t length) {
    // write() may take just part of the data: if 10 of 16 bytes go, the next round starts at byte
    // 10 with 6 left.
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                // Waits up to a second for room, then tries again whatever poll() says. The second
                // bounds one pause, not the whole write.
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 1000);
                continue;
            }
            fail("serial write");
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Gathers four bytes, however they are split up, into a little-endian word. The 7 seconds apply to
// each wait for more bytes, not to the word as a whole; a timeout or a closed port ends the
// program. run_serial() ignores the value and uses the arrival to pace its commands.
uint32_t read_word(int fd) {
    uint8_t word[4] = {};
    size_t got = 0;
    while (got < 4) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 7000) <= 0) {
            fail("serial read");
        }
        const ssize_t n = ::read(fd, word + got, 4 - got);
        if (n <= 0) {
            fail("serial read");
        }
        got += static_cast<size_t>(n);
    }
    return get_le32(word);
}

int run_serial(const char *port, const char *image_path, uint32_t address, uint32_t value) {
    const Image image = read_image(image_path, true, false, address, value);
    const char *dir = std::getenv("CORVELL_PORT_DIR");
    // PORT is a name inside the directory, not a path: ttyUSB0 becomes /dev/ttyUSB0 when the
    // variable is not set.
    const std::string path = std::string(dir != nullptr ? dir : "/dev") + "/" + port;
    // O_NOCTTY keeps the port from becoming the program's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios mode{};
    if (fd < 0 || tcgetattr(fd, &mode) != 0) {
        fail("open port");
    }
    // The image is binary, so the port must not echo, translate or interpret any byte.
    cfmakeraw(&mode);
    cfsetspeed(&mode, B115200);
    tcsetattr(fd, TCSANOW, &mode);

    auto command = [fd](const std::vector<uint8_t> &p) { write_all(fd, p.data(), p.size()); };
    command(packet(0x0303, 0, 0, 0, 0, 0));
    read_word(fd);
    command(packet(0x0404, KELB_LOAD_ADDRESS, 0, static_cast<uint32_t>(image.size), 0, 0xAA));
    read_word(fd);
    // No reply is read between the image and the start command; the next word is taken after
    // 0x0505.
    write_all(fd, image.bytes.get(), image.size);
    command(packet(0x0505, 0, 0, 0, 0, 0));
    read_word(fd);
    // The USB runs close the device between these two waits. Here the port stays open, so they
    // simply add up to 4 seconds.
    sleep_ms(1000);
    sleep_ms(3000);

    console_line();
    keyboard_raw();
    std::vector<uint8_t> buffer(8192);
    bool keys_open = true;
    for (;;) {
        // poll() skips a negative descriptor and reports no events for it, so after the end of
        // input the keyboard slot stays in place but silent.
        pollfd fds[2] = {{fd, POLLIN, 0}, {keys_open ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        // Any event counts, hang-up and error included: read() then returns 0 or less and the loop
        // ends.
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            std::fwrite(buffer.data(), 1, static_cast<size_t>(n), stdout);
            std::fflush(stdout);
        }
        // One key is taken each round. Further ones stay in the descriptor, as read() does not
        // buffer, and poll() reports them again.
        if (fds[1].revents != 0) {
            unsigned char key = 0;
            const Key got = read_key(&key);
            if (got == Key::esc) {
                break;
            }
            keys_open = got != Key::ended;
            if (got == Key::key) {
                write_all(fd, &key, 1);
            }
        }
    }
    keyboard_restore();
    return 0;
}

// ---- USB (bulk and HID) ----

// The matching device, at `bus_path` when one is given ("" takes the first).
libusb_device_handle *open_at(libusb_context *context, uint16_t vendor, uint16_t product,
                              const std::string &bus_path) {
    if (bus_path.empty()) {
        return libusb_open_device_with_vid_pid(context, vendor, product);
    }
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    libusb_device_handle *handle = nullptr;
    for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
        libusb_device_descriptor d{};
        uint8_t ports[8] = {};
        const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
        // Builds the name as bus, dash, then port numbers joined by dots: bus 1 with ports 2 and 3
        // gives 1-2.3. A negative depth from libusb adds no ports.
        std::string path = std::to_string(libusb_get_bus_number(list[i])) + "-";
        for (int p = 0; p < depth; ++p) {
            path += p > 0 ? "." : "";
            path += std::to_string(ports[p]);
        }
        // The order matters: the device is opened only after the descriptor and path have matched.
        // A failed open leaves the handle null, which callers see as not found yet.
        if (libusb_get_device_descriptor(list[i], &d) == LIBUSB_SUCCESS && d.idVendor == vendor &&
            d.idProduct == product && path == bus_path &&
            libusb_open(list[i], &handle) != LIBUSB_SUCCESS) {
            handle = nullptr;
        }
    }
    if (count >= 0) {
        // Dropping the list's references is fine for the opened device too, as its handle holds a
        // reference of its own.
        libusb_free_device_list(list, 1);
    }
    return handle;
}

// Tries 3000 times with 10 ms pauses, so it waits about 30 seconds plus the time the searches
// take. Only a missing device is waited for; a failed claim ends the program at once.
libusb_device_handle *wait_open(libusb_context *context, uint16_t vendor, uint16_t product,
                                const std::string &bus_path = "") {
    for (int i = 0; i < 3000; ++i) {
        libusb_device_handle *handle = open_at(context, vendor, product, bus_path);
        if (handle != nullptr) {
            // Has to come before the claim, which is when libusb detaches a kernel driver that
            // holds the interface. Releasing the interface attaches it again.
            libusb_set_auto_detach_kernel_driver(handle, 1);
            if (libusb_claim_interface(handle, 0) != LIBUSB_SUCCESS) {
                libusb_close(handle);
                fail("claim");
            }
            return handle;
        }
        sleep_ms(10);
    }
    fail("no device");
}

void close_device(libusb_device_handle *handle) {
    libusb_release_interface(handle, 0);
    libusb_close(handle);
}

// One blocking transfer in either direction, as the endpoint's top bit says. It returns false on a
// timeout even if some bytes were moved. The data pointer is not const because libusb uses the
// same call for reading and writing.
bool transfer(libusb_device_handle *handle, unsigned char endpoint, bool interrupt, uint8_t *data,
              size_t length, unsigned timeout_ms, int *moved = nullptr) {
    int done = 0;
    const int rc = interrupt
                       ? libusb_interrupt_transfer(handle, endpoint, data, static_cast<int>(length),
                                                   &done, timeout_ms)
                       : libusb_bulk_transfer(handle, endpoint, data, static_cast<int>(length),
                                              &done, timeout_ms);
    if (moved != nullptr) {
        *moved = done;
    }
    return rc == LIBUSB_SUCCESS;
}

// libusb holds pointers to this object and its buffer while a transfer is pending, so neither may
// move or go away until `done` is set. `done` means finished in any way, including failure and
// cancellation.
struct PendingRead {
    libusb_transfer *transfer = nullptr;
    std::vector<uint8_t> buffer;
    bool done = false;
};

// Runs inside libusb's event handling, on the same thread as bridge(), so the flag needs no lock.
void LIBUSB_CALL read_done(libusb_transfer *transfer) {
    static_cast<PendingRead *>(transfer->user_data)->done = true;
}

// The console: one IN transfer kept pending, waited on in poll() beside the keyboard;
// `print` shows what a completed transfer brought, `send` sends a key.
template <typename Print, typename Send>
int bridge(libusb_context *context, libusb_device_handle *handle, unsigned char in_endpoint,
           bool interrupt, size_t in_length, Print print, Send send) {
    PendingRead read;
    read.buffer.resize(in_length);
    read.transfer = libusb_alloc_transfer(0);
    // The flag is cleared before submitting, so a completion cannot be lost. Zeroing the buffer
    // keeps bytes of the previous read from showing after a short one. The last argument, 0, means
    // no time limit.
    auto submit = [&] {
        read.done = false;
        std::fill(read.buffer.begin(), read.buffer.end(), 0);
        if (interrupt) {
            libusb_fill_interrupt_transfer(read.transfer, handle, in_endpoint, read.buffer.data(),
                                           static_cast<int>(in_length), read_done, &read, 0);
        } else {
            libusb_fill_bulk_transfer(read.transfer, handle, in_endpoint, read.buffer.data(),
                                      static_cast<int>(in_length), read_done, &read, 0);
        }
        if (libusb_submit_transfer(read.transfer) != LIBUSB_SUCCESS) {
            fail("submit");
        }
    };
    console_line();
    keyboard_raw();
    submit();
    bool keys_open = true;
    for (;;) {
        // Handles what is ready without waiting; the waiting is left to poll() below, which can
        // watch the keyboard as well.
        timeval zero{0, 0};
        libusb_handle_events_timeout_completed(context, &zero, nullptr);
        if (read.done) {
            if (read.transfer->status != LIBUSB_TRANSFER_COMPLETED) {
                break;
            }
            print(read.buffer.data(), static_cast<size_t>(read.transfer->actual_length));
            submit();
            // Goes round again before poll(), so a read that has already completed is printed
            // first.
            continue;
        }
        // Rebuilt each round because libusb's set of descriptors may change. The keyboard goes in
        // last, which is what lets fds.back() find it below.
        std::vector<pollfd> fds;
        const libusb_pollfd **polled = libusb_get_pollfds(context);
        for (size_t i = 0; polled != nullptr && polled[i] != nullptr; ++i) {
            fds.push_back({polled[i]->fd, polled[i]->events, 0});
        }
        libusb_free_pollfds(polled);
        if (keys_open) {
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        }
        // Waiting without limit is all right for the pending read, as it has no timeout that
        // libusb would have to act on.
        if (poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0) {
            continue;
        }
        // `keys_open` must be tested first: without the keyboard in the list, the last entry would
        // be one of libusb's.
        if (keys_open && fds.back().revents != 0) {
            unsigned char key = 0;
            const Key got = read_key(&key);
            if (got == Key::esc) {
                break;
            }
            keys_open = got != Key::ended;
            if (got == Key::key) {
                // A blocking send handles libusb events itself, so the pending read may complete
                // during it. Its flag is then already set when the next round tests it.
                send(key);
            }
        }
    }
    // Cancelling only asks. The buffer and the transfer may not be freed until the callback has
    // run, so events are handled until it has. A read that ended the loop by failing is done
    // already.
    if (!read.done) {
        libusb_cancel_transfer(read.transfer);
        while (!read.done) {
            libusb_handle_events(context);
        }
    }
    libusb_free_transfer(read.transfer);
    keyboard_restore();
    return 0;
}

// The image over USB bulk: pieces of 16 KiB (whole packets at either speed, and libusb's
// own piece size) queued together, as many as usbfs takes at once by default (16 MiB),
// each queued again with the next piece as it completes, each with the whole write's limit.
constexpr size_t BULK_PIECE = 16384;
constexpr size_t BULK_MOST_QUEUED = 1024;

// State shared by all transfers of one write. `next` is the offset of the first byte not yet
// queued, `in_flight` counts the transfers whose callback is still to finish, and `failed` stays
// set once set.
struct BulkWrite {
    uint8_t *data;
    size_t size;
    size_t next = 0;
    int in_flight = 0;
    bool failed = false;
};

// Points the transfer at the next piece and submits it. A 40000-byte image goes as 16384, 16384
// and 7232 bytes. `next` moves on even if the submission fails, so callers must then set `failed`
// and not carry on.
bool queue_piece(libusb_transfer *transfer, BulkWrite *write) {
    const size_t length = std::min(BULK_PIECE, write->size - write->next);
    transfer->buffer = write->data + write->next;
    transfer->length = static_cast<int>(length);
    write->next += length;
    return libusb_submit_transfer(transfer) == LIBUSB_SUCCESS;
}

void LIBUSB_CALL piece_done(libusb_transfer *transfer) {
    auto *write = static_cast<BulkWrite *>(transfer->user_data);
    write->failed = write->failed || transfer->status != LIBUSB_TRANSFER_COMPLETED;
    // A transfer queued again still counts as in flight, hence the return without the decrement.
    // After a failure nothing more is queued and the remaining completions just bring the count
    // down to 0.
    if (!write->failed && write->next < write->size) {
        if (queue_piece(transfer, write)) {
            return;
        }
        write->failed = true;
    }
    --write->in_flight;
}

bool write_bulk(libusb_context *context, libusb_device_handle *handle, uint8_t *data, size_t size) {
    BulkWrite write{data, size};
    // 50 ms plus 2 ms for each whole KiB: a 1 MiB image gets 50 + 1024 * 2 = 2098 ms.
    const unsigned limit_ms = 50 + static_cast<unsigned>(size / 1024) * 2;
    std::vector<libusb_transfer *> transfers;
    while (write.next < size && transfers.size() < BULK_MOST_QUEUED && !write.failed) {
        libusb_transfer *transfer = libusb_alloc_transfer(0);
        // Buffer and length are left empty here; queue_piece() sets them for each piece.
        libusb_fill_bulk_transfer(transfer, handle, 0x01, nullptr, 0, piece_done, &write, limit_ms);
        transfers.push_back(transfer);
        write.failed = !queue_piece(transfer, &write);
        // A transfer that was not accepted gets no callback, so counting it would make the loop
        // below wait for ever. It is in the list already and is freed with the others.
        write.in_flight += write.failed ? 0 : 1;
    }
    // Runs to the end after a failure too, since the pending transfers still point at `write` on
    // this stack and at the image.
    while (write.in_flight > 0) {
        libusb_handle_events(context);
    }
    for (libusb_transfer *transfer : transfers) {
        libusb_free_transfer(transfer);
    }
    return !write.failed;
}

int run_usb(const char *image_path, uint32_t address, uint32_t value, const std::string &bus_path) {
    Image image = read_image(image_path, true, true, address, value);
    const USB_ID id = USB_ID_TABLE[USB_ID_ROW_KELB];
    libusb_context *context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        fail("libusb");
    }
    libusb_device_handle *handle = wait_open(context, id.vendor_id, id.product_id, bus_path);
    // The packet is taken by value because transfer() needs bytes it may write to. The handle is
    // captured by reference, here and in the lambdas below, so that they follow it to the device
    // opened after the restart.
    auto command = [&handle](std::vector<uint8_t> p) {
        if (!transfer(handle, 0x01, false, p.data(), p.size(), 50)) {
            fail("command");
        }
    };
    // The transfer's result is not looked at: with no answer within 50 ms the word is 0. Only the
    // greeting loop uses the value.
    auto word = [&handle] {
        uint8_t w[4] = {};
        transfer(handle, 0x82, false, w, sizeof w, 50);
        return get_le32(w);
    };
    command(packet(0x0303, 0, 0, 0, 0, 0));
    word();
    command(packet(0x0404, KELB_LOAD_ADDRESS, 0, static_cast<uint32_t>(image.size), 0, 0xAA));
    word();
    if (!write_bulk(context, handle, image.bytes.get(), image.size)) {
        fail("file");
    }
    command(packet(0x0505, 0, 0, 0, 0, 0));
    word();
    sleep_ms(1000);
    // Closed before the second wait, so that wait_open() searches afresh and claims the interface
    // on a new handle.
    close_device(handle);
    sleep_ms(3000);
    handle = wait_open(context, id.vendor_id, id.product_id, bus_path);
    uint8_t hello[4];
    put_le32(hello, USB_HANDSHAKE_WORD);
    transfer(handle, 0x01, false, hello, sizeof hello, 50);
    bool greeted = false;
    // The greeting is sent once; then up to 50 words are read, skipping others, which takes about
    // 2.5 seconds at most.
    for (int i = 0; i < 50 && !greeted; ++i) {
        greeted = word() == USB_HANDSHAKE_WORD;
    }
    if (!greeted) {
        fail("handshake");
    }
    int status = 0;
    if (bus_path.empty()) {
        // Each character travels as a 4-byte word with the character in its first byte, in both
        // directions.
        status = bridge(
            context, handle, 0x82, false, 4,
            [](const uint8_t *w, size_t) {
                std::fputc(w[0], stdout);
                std::fflush(stdout);
            },
            [&handle](unsigned char key) {
                uint8_t w[4] = {key, 0, 0, 0};
                transfer(handle, 0x01, false, w, sizeof w, 50);
            });
    }
    close_device(handle);
    libusb_exit(context);
    return status;
}

struct ReportLengths {
    size_t input = 0;
    size_t output = 0;
};

// Input and output report lengths (identifier byte included) from the device's report
// descriptor: the largest report of each kind, by the Report Size, Report Count and Report
// ID items before its Input and Output items.
ReportLengths report_lengths(libusb_device_handle *handle) {
    uint8_t d[4096];
    constexpr uint8_t INTERFACE_IN = 0x81;  // device to host, to the interface
    // 0x2200 asks for descriptor type 0x22, the report descriptor, with index 0.
    const int got = libusb_control_transfer(handle, INTERFACE_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                            0x2200, 0, d, sizeof d, 1000);
    uint32_t size = 0;
    uint32_t count = 0;
    uint32_t id = 0;
    // Bits are summed by report identifier, because one report may be made up of several Input or
    // Output items.
    std::map<uint32_t, uint32_t> input_bits;
    std::map<uint32_t, uint32_t> output_bits;
    for (size_t i = 0; got > 0 && i < static_cast<size_t>(got);) {
        // The low two bits of an item's first byte give its data length, with 3 standing for 4
        // bytes. The bytes 95 40 are thus a Report Count (0x94) with one data byte, value 64.
        const size_t length = (d[i] & 3) == 3 ? 4 : (d[i] & 3);
        uint32_t value = 0;
        // The second bound keeps an item cut off at the end of the descriptor from reading past
        // what was received.
        for (size_t k = 0; k < length && i + 1 + k < static_cast<size_t>(got); ++k) {
            value |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
        }
        switch (d[i] & 0xFC) {
            case 0x74:
                size = value;
                break;
            case 0x94:
                count = value;
                break;
            case 0x84:
                id = value;
                break;
            case 0x80:
                // Size and count stay in force until another item changes them, so they are not
                // reset here.
                input_bits[id] += size * count;
                break;
            case 0x90:
                output_bits[id] += size * count;
                break;
            default:
                break;
        }
        i += 1 + length;
    }
    ReportLengths lengths;
    for (const auto &[report, bits] : input_bits) {
        // Rounds up to whole bytes and adds the identifier: 64 fields of 8 bits are 512 bits,
        // giving 1 + 64 = 65.
        lengths.input = std::max<size_t>(lengths.input, 1 + (bits + 7) / 8);
    }
    for (const auto &[report, bits] : output_bits) {
        lengths.output = std::max<size_t>(lengths.output, 1 + (bits + 7) / 8);
    }
    // An input report must hold the identifier and a 4-byte word, which word() in run_hid() reads.
    // An output report needs at least one byte after the identifier, or the image loop there would
    // never advance. A failed descriptor request leaves both lengths 0 and ends here as well.
    if (lengths.input < 5 || lengths.output < 2) {
        fail("report descriptor");
    }
    return lengths;
}

int run_hid(const char *image_path, uint32_t address, uint32_t value) {
    const Image image = read_image(image_path, false, false, 0, 0);
    libusb_context *context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        fail("libusb");
    }
    libusb_device_handle *handle = wait_open(context, ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV1);
    const auto lengths = report_lengths(handle);
    const size_t payload = lengths.output - 1u;
    std::vector<uint8_t> out(lengths.output);
    std::vector<uint8_t> in(lengths.input);
    // Sends a report of the full declared length, zero-filled after the data; data longer than the
    // payload is cut. Commands go under identifier 1, and the image, start byte and keys under 2.
    auto report = [&handle, &out, payload](uint8_t id, const uint8_t *data, size_t length) {
        std::fill(out.begin(), out.end(), 0);
        out[0] = id;
        std::memcpy(out.data() + 1, data, std::min(length, payload));
        if (!transfer(handle, 0x01, true, out.data(), out.size(), 100)) {
            fail("report");
        }
    };
    auto command = [&report](const std::vector<uint8_t> &p) { report(1, p.data(), p.size()); };
    // Skips the identifier byte and reads the word after it. A read that fails or brings nothing
    // within a second gives 0 and does not stop the run.
    auto word = [&handle, &in] {
        std::fill(in.begin(), in.end(), 0);
        transfer(handle, 0x81, true, in.data(), in.size(), 1000);
        return get_le32(in.data() + 1);
    };
    command(packet(0x0505, 0, 0, 0, 0, 0));
    // Each word() takes one input report. Two are read after this command, after the register
    // write and after the image, but one after 0x0B0B. An extra call would cost up to its
    // one-second limit.
    word();
    word();
    command(packet(0x0202, address, 0x20, 0, value, 0));
    word();
    word();
    command(packet(0x0404, KELV_LOAD_ADDRESS, 0, static_cast<uint32_t>(image.size), 0, 0xAA));
    // With a payload of 1024, a 2500-byte image goes as 1024, 1024 and 452 bytes, and report()
    // fills up the last one with zeros.
    for (size_t at = 0; at < image.size; at += payload) {
        report(2, image.bytes.get() + at, std::min(payload, image.size - at));
    }
    word();
    word();
    command(packet(0x0B0B, KELV_LOAD_ADDRESS, 0, 0, 0, 0));
    word();
    sleep_ms(1000);
    close_device(handle);
    sleep_ms(3000);
    // Cleared so that the loop below runs. It sleeps before each of up to 500 tries, about 50
    // seconds in all.
    handle = nullptr;
    for (int i = 0; i < 500 && handle == nullptr; ++i) {
        sleep_ms(100);
        handle = libusb_open_device_with_vid_pid(context, ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV1);
    }
    if (handle == nullptr) {
        fail("reopen");
    }
    // The detach setting and the claim belong to a handle, so the new one needs both again.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    libusb_claim_interface(handle, 0);
    const uint8_t start = HID_START_BYTE;
    report(2, &start, 1);
    const int status = bridge(
        context, handle, 0x81, true, lengths.input,
        [](const uint8_t *r, size_t length) {
            // Starts after the identifier and stops at the first zero, or at the end of the data
            // when the text fills the report.
            for (size_t i = 1; i < length && r[i] != 0; ++i) {
                std::fputc(r[i], stdout);
            }
            std::fflush(stdout);
        },
        [&report](unsigned char key) { report(2, &key, 1); });
    close_device(handle);
    libusb_exit(context);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const auto number = [argv](int i) {
        // Base 0 lets the prefix decide: 0x10 is 16 and 010 is 8. Text that is not a number gives
        // 0.
        return static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 0));
    };
    if (mode == "serial" && argc == 6) {
        return run_serial(argv[2], argv[3], number(4), number(5));
    }
    if (mode == "usb" && (argc == 5 || argc == 6)) {
        // An empty path means the first matching device, and also that the console follows the
        // greeting.
        return run_usb(argv[2], number(3), number(4), argc == 6 ? argv[5] : "");
    }
    if (mode == "hid" && argc == 5) {
        return run_hid(argv[2], number(3), number(4));
    }
    std::fputs(
        "usage: corvell-ref serial PORT IMAGE ADDRESS VALUE | usb IMAGE ADDRESS VALUE "
        "[BUS_PATH] | hid IMAGE ADDRESS VALUE\n",
        stderr);
    return 2;
}
