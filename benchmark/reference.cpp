// corvell-ref: the least a program can do to bring up a simulated board, for the
// benchmarks to set corvell's figures against. It makes the same exchanges with the board
// as corvell (security-mode query, register writes for the later family, the file, the
// start, the fixed waits, the reconnect and greeting) and then bridges keys and output,
// straight on termios and libusb: no option parsing beyond its arguments, no script, no
// checks, no status line, no messages but the console line.
//
//   corvell-ref serial PORT IMAGE          kelb over CORVELL_PORT_DIR/PORT
//   corvell-ref usb IMAGE                  kelb over USB bulk
//   corvell-ref hid IMAGE ADDRESS VALUE    kelv1 over HID, one register write
//
// Exit status 0 after ESC, 1 on any failure.
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "target/target_profile.h"

namespace {

constexpr unsigned char ESC = 27;
constexpr uint32_t KELB_LOAD_ADDRESS = 0xF8006000;
const char *const CONSOLE_LINE = "Running BOOT DEBUG., press \"ESC\" key to exit.\n";

enum class Key { key, esc, ended };

// One key from standard input: an ordinary key, ESC, or the end of the input (no keys any
// more).
Key read_key(unsigned char *key) {
    if (::read(STDIN_FILENO, key, 1) != 1) {
        return Key::ended;
    }
    return *key == ESC ? Key::esc : Key::key;
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "corvell-ref: %s\n", what);
    std::exit(1);
}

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

std::vector<uint8_t> read_image(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (image.empty()) {
        fail("no image");
    }
    return image;
}

// Keys come raw from a terminal, as corvell takes them.
termios g_saved{};
bool g_raw = false;

void keyboard_raw() {
    termios mode{};
    if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &mode) == 0) {
        g_saved = mode;
        cfmakeraw(&mode);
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
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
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

int run_serial(const char *port, const char *image_path) {
    const std::vector<uint8_t> image = read_image(image_path);
    const char *dir = std::getenv("CORVELL_PORT_DIR");
    const std::string path = std::string(dir != nullptr ? dir : "/dev") + "/" + port;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios mode{};
    if (fd < 0 || tcgetattr(fd, &mode) != 0) {
        fail("open port");
    }
    cfmakeraw(&mode);
    cfsetspeed(&mode, B115200);
    tcsetattr(fd, TCSANOW, &mode);

    auto command = [fd](const std::vector<uint8_t> &p) { write_all(fd, p.data(), p.size()); };
    command(packet(0x0303, 0, 0, 0, 0, 0));
    read_word(fd);
    command(packet(0x0404, KELB_LOAD_ADDRESS, 0, static_cast<uint32_t>(image.size()), 0, 0xAA));
    read_word(fd);
    write_all(fd, image.data(), image.size());
    command(packet(0x0505, 0, 0, 0, 0, 0));
    read_word(fd);
    sleep_ms(1000);
    sleep_ms(3000);

    console_line();
    keyboard_raw();
    std::vector<uint8_t> buffer(8192);
    bool keys_open = true;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {keys_open ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            std::fwrite(buffer.data(), 1, static_cast<size_t>(n), stdout);
            std::fflush(stdout);
        }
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

libusb_device_handle *wait_open(libusb_context *context, uint16_t vendor, uint16_t product) {
    for (int i = 0; i < 3000; ++i) {
        libusb_device_handle *handle = libusb_open_device_with_vid_pid(context, vendor, product);
        if (handle != nullptr) {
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

struct PendingRead {
    libusb_transfer *transfer = nullptr;
    std::vector<uint8_t> buffer;
    bool done = false;
};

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
        timeval zero{0, 0};
        libusb_handle_events_timeout_completed(context, &zero, nullptr);
        if (read.done) {
            if (read.transfer->status != LIBUSB_TRANSFER_COMPLETED) {
                break;
            }
            print(read.buffer.data(), static_cast<size_t>(read.transfer->actual_length));
            submit();
            continue;
        }
        std::vector<pollfd> fds;
        const libusb_pollfd **polled = libusb_get_pollfds(context);
        for (size_t i = 0; polled != nullptr && polled[i] != nullptr; ++i) {
            fds.push_back({polled[i]->fd, polled[i]->events, 0});
        }
        libusb_free_pollfds(polled);
        if (keys_open) {
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        }
        if (poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0) {
            continue;
        }
        if (keys_open && fds.back().revents != 0) {
            unsigned char key = 0;
            const Key got = read_key(&key);
            if (got == Key::esc) {
                break;
            }
            keys_open = got != Key::ended;
            if (got == Key::key) {
                send(key);
            }
        }
    }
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

int run_usb(const char *image_path) {
    const std::vector<uint8_t> image = read_image(image_path);
    const USB_ID id = USB_ID_TABLE[USB_ID_ROW_KELB];
    libusb_context *context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        fail("libusb");
    }
    libusb_device_handle *handle = wait_open(context, id.vendor_id, id.product_id);
    auto command = [&handle](std::vector<uint8_t> p) {
        if (!transfer(handle, 0x01, false, p.data(), p.size(), 50)) {
            fail("command");
        }
    };
    auto word = [&handle] {
        uint8_t w[4] = {};
        transfer(handle, 0x82, false, w, sizeof w, 50);
        return get_le32(w);
    };
    command(packet(0x0303, 0, 0, 0, 0, 0));
    word();
    command(packet(0x0404, KELB_LOAD_ADDRESS, 0, static_cast<uint32_t>(image.size()), 0, 0xAA));
    word();
    std::vector<uint8_t> data = image;
    if (!transfer(handle, 0x01, false, data.data(), data.size(), 0)) {
        fail("file");
    }
    command(packet(0x0505, 0, 0, 0, 0, 0));
    word();
    sleep_ms(1000);
    close_device(handle);
    sleep_ms(3000);
    handle = wait_open(context, id.vendor_id, id.product_id);
    uint8_t hello[4];
    put_le32(hello, USB_HANDSHAKE_WORD);
    transfer(handle, 0x01, false, hello, sizeof hello, 50);
    bool greeted = false;
    for (int i = 0; i < 50 && !greeted; ++i) {
        greeted = word() == USB_HANDSHAKE_WORD;
    }
    if (!greeted) {
        fail("handshake");
    }
    const int status = bridge(
        context, handle, 0x82, false, 4,
        [](const uint8_t *w, size_t) {
            std::fputc(w[0], stdout);
            std::fflush(stdout);
        },
        [&handle](unsigned char key) {
            uint8_t w[4] = {key, 0, 0, 0};
            transfer(handle, 0x01, false, w, sizeof w, 50);
        });
    close_device(handle);
    libusb_exit(context);
    return status;
}

constexpr size_t HID_REPORT = 65;

int run_hid(const char *image_path, uint32_t address, uint32_t value) {
    const std::vector<uint8_t> image = read_image(image_path);
    libusb_context *context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        fail("libusb");
    }
    libusb_device_handle *handle = wait_open(context, ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV1);
    auto report = [&handle](uint8_t id, const uint8_t *payload, size_t length) {
        uint8_t r[HID_REPORT] = {id};
        std::memcpy(r + 1, payload, std::min(length, HID_REPORT - 1));
        if (!transfer(handle, 0x01, true, r, sizeof r, 100)) {
            fail("report");
        }
    };
    auto command = [&report](const std::vector<uint8_t> &p) { report(1, p.data(), p.size()); };
    auto word = [&handle] {
        uint8_t r[HID_REPORT] = {};
        transfer(handle, 0x81, true, r, sizeof r, 1000);
        return get_le32(r + 1);
    };
    command(packet(0x0505, 0, 0, 0, 0, 0));
    word();
    word();
    command(packet(0x0202, address, 0x20, 0, value, 0));
    word();
    word();
    command(packet(0x0404, KELV_LOAD_ADDRESS, 0, static_cast<uint32_t>(image.size()), 0, 0xAA));
    for (size_t at = 0; at < image.size(); at += HID_REPORT - 1) {
        report(2, image.data() + at, std::min(HID_REPORT - 1, image.size() - at));
    }
    word();
    word();
    command(packet(0x0B0B, KELV_LOAD_ADDRESS, 0, 0, 0, 0));
    word();
    sleep_ms(1000);
    close_device(handle);
    sleep_ms(3000);
    handle = nullptr;
    for (int i = 0; i < 500 && handle == nullptr; ++i) {
        sleep_ms(100);
        handle = libusb_open_device_with_vid_pid(context, ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV1);
    }
    if (handle == nullptr) {
        fail("reopen");
    }
    libusb_set_auto_detach_kernel_driver(handle, 1);
    libusb_claim_interface(handle, 0);
    const uint8_t start = HID_START_BYTE;
    report(2, &start, 1);
    const int status = bridge(
        context, handle, 0x81, true, HID_REPORT,
        [](const uint8_t *r, size_t length) {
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
    if (mode == "serial" && argc == 4) {
        return run_serial(argv[2], argv[3]);
    }
    if (mode == "usb" && argc == 3) {
        return run_usb(argv[2]);
    }
    if (mode == "hid" && argc == 5) {
        return run_hid(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)),
                       static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)));
    }
    std::fputs("usage: corvell-ref serial PORT IMAGE | usb IMAGE | hid IMAGE ADDRESS VALUE\n",
               stderr);
    return 2;
}
