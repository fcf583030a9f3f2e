// The simulated board: a boot ROM in serial download mode for the older pair and the later
// family, and after the start command the stress-test image. One model serves every
// transport (pseudo-terminal, emulated USB device, in-process fakes); a transport feeds it
// what the host sent and carries what it answers. Thread-safe: every call may come from any
// thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "target/target_profile.h"

namespace sim {

// How the host reaches the board; decides the framing of what the board sends.
enum class Link {
    serial,    // one byte stream each way
    usb_bulk,  // bulk OUT 0x01 / IN 0x82; the started image sends each character as a
               // 4-byte word (character, then three zero bytes)
    hid,       // output reports in (identifier + payload), input reports out
};

enum class Behaviour {
    good,
    product_mode,  // answers the security-mode query with the production word
    silent,        // takes every command, never answers, never starts the image
    wrong_word,    // answer number `wrong_step` (1-based, counting every word the ROM
                   // sends) is replaced by `wrong_value`
    stall_file,    // stops taking file data after `stall_after` bytes and never answers
    no_handshake,  // USB bulk: the started image never echoes the handshake word
    no_replug,     // USB: the board drops off the bus after the start and never returns
    no_start_ack,  // the start command is carried out but not acknowledged (on a
                   // serial line the image's banner then follows at once)
    vanish,        // the started image echoes the first key it gets and then goes away
                   // (see vanished()); with `vanish_at_start` a serial board goes away
                   // right after answering the start command instead, banner unsent; with
                   // `vanish_in_file` the ROM goes away once `vanish_after` bytes of the
                   // file have come, in the middle of the download
    hold_file,     // a serial board that holds the line: after every `hold_every` bytes of
                   // the file it reads nothing for `hold_ms` (0: never again), see held_until()
    halt_in,       // USB bulk: once the host has taken the started image's banner, the
                   // IN endpoint halts; with `halt_again` it halts again at once after
                   // every clear, else it goes on after the first
};

struct BoardConfig {
    TARGET_TYPE kind = TARGET_KELB;  // TARGET_KELB, TARGET_KELA or TARGET_KELV1..4
    Link link = Link::serial;
    Behaviour behaviour = Behaviour::good;
    int wrong_step = 1;
    uint32_t wrong_value = 0xDEADC0DE;
    size_t stall_after = 0;
    bool vanish_at_start = false;
    bool vanish_in_file = false;
    size_t vanish_after = 0;
    size_t hold_every = 4096;
    uint32_t hold_ms = 0;
    bool halt_again = false;
    uint16_t input_report_length = 65;   // HID, identifier byte included
    uint16_t output_report_length = 65;  // HID, identifier byte included
    // The started image answers its first console key with this many bytes of text (lines
    // of printable characters) instead of the echo; 0: it echoes every key.
    size_t console_flood = 0;
    // The board runs its stress-test image already, as after a start made by an earlier
    // run (and, over USB, its return to the bus): no boot ROM; a USB board's image waits for
    // its handshake word or start byte, a serial board's echoes the keys it gets.
    bool running = false;
    // USB identifiers and greeting values the board answers to; 0 for a vendor or product
    // takes the target profile's.
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint32_t handshake = USB_HANDSHAKE_WORD;
    uint8_t start_byte = HID_START_BYTE;
};

// Everything the board received, for tests and for the started image's report.
struct BoardRecord {
    std::vector<std::array<uint8_t, 16>> commands;               // every command packet
    std::vector<std::pair<uint32_t, uint32_t>> register_writes;  // address, value
    bool file_announced = false;
    uint32_t file_address = 0;
    uint32_t file_size = 0;
    uint8_t file_type = 0;
    std::vector<uint8_t> file;          // data received so far
    std::vector<uint8_t> report_ids;    // HID: identifier of every output report, in order
    bool started = false;               // start command carried out
    bool greeted = false;               // started image got its handshake word / start byte
    std::vector<uint8_t> console_keys;  // keys the started image received
    // When things arrived, in microseconds of the system's monotonic clock (the same in
    // every process, so a benchmark can set them against its own readings): each key of
    // console_keys, the file command, the file's last byte.
    std::vector<uint64_t> console_key_times_us;
    uint64_t file_command_us = 0;
    uint64_t file_done_us = 0;
    std::vector<uint8_t> unexpected;  // bytes that fitted no exchange
};

enum class Phase {
    rom,      // boot ROM in serial download mode
    started,  // start command taken; USB transports now unplug the device
    image,    // the stress-test image runs (after re-plug, for USB)
};

class Board {
  public:
    explicit Board(const BoardConfig &config);

    const BoardConfig &config() const { return config_; }

    // Host to board: serial bytes, or one USB bulk OUT transfer.
    void host_write(const uint8_t *data, size_t length);
    // Host to board: one HID output report (identifier byte first).
    void host_report(const uint8_t *report, size_t length);

    // Board to host. Serial and USB bulk: up to `max_bytes` of the bytes waiting are moved
    // into `out`, replacing what it held. HID: one whole input report (identifier 0 or 1 first,
    // payload zero-padded to the input report length) when one waits. Both return false when
    // nothing waits.
    bool take_output(std::vector<uint8_t> &out, size_t max_bytes = SIZE_MAX);
    bool take_report(std::vector<uint8_t> &report);
    // HID: queues one input report of zeros outside the ROM's dialogue (nothing is recorded).
    void send_idle_report();
    // Waits up to `timeout_ms` for output to become available.
    bool wait_output(int timeout_ms);

    Phase phase() const;
    // True once a stall_file board has stopped taking file data.
    bool stalled() const;
    // True between a file command and the file's last byte.
    bool file_pending() const;
    // True once the board has gone away (Behaviour::vanish): its transport hangs up the
    // serial line, or takes the USB device off the bus for good, once the host has taken
    // what the board sent.
    bool vanished() const;
    // Until when a hold_file board reads nothing more from the host (a time in the past
    // when it reads; time_point::max() once it has stopped for good).
    std::chrono::steady_clock::time_point held_until() const;
    // USB transports call this once they have re-plugged the device after the start; the
    // image then greets (serial boards go to the image by themselves).
    void replugged();

    // Called (outside the board's lock) whenever output becomes available; transports use
    // it to complete pending IN transfers. May be empty.
    void set_output_listener(std::function<void()> listener);

    BoardRecord record() const;

    // The console text the started image prints first: a banner and a pretend memory test
    // that names the DDR settings it received.
    std::string banner() const;

  private:
    // Everything below is guarded by mutex_; the *_locked helpers expect it held.
    size_t rom_input_locked(const uint8_t *data, size_t length);
    void rom_report_locked(uint8_t id, const uint8_t *payload, size_t length);
    void command_locked(const std::array<uint8_t, 16> &cmd);
    void take_file_locked(const uint8_t *data, size_t length);
    void file_complete_locked();
    void start_locked();
    void image_input_locked(const uint8_t *data, size_t length);
    void image_report_locked(uint8_t id, const uint8_t *payload, size_t length);
    void answer_locked(uint32_t word);
    void send_bytes_locked(const uint8_t *data, size_t length);
    void send_text_locked(const std::string &text);
    uint32_t tav_word() const;
    uint32_t memory_word_locked(uint32_t address) const;
    std::string banner_locked() const;
    bool output_waiting_locked() const;
    bool flood_locked();
    void notify(bool had_output);

    BoardConfig config_;
    mutable std::mutex mutex_;
    std::condition_variable output_cv_;
    std::function<void()> listener_;
    BoardRecord record_;
    Phase phase_ = Phase::rom;
    std::vector<uint8_t> pending_in_;  // partial command packet, or partial bulk word
    size_t file_remaining_ = 0;        // file bytes still to come after a file command
    bool stalled_ = false;             // stall_file reached: takes nothing, answers nothing
    bool vanished_ = false;            // vanish: the board has gone away
    size_t holds_ = 0;                 // hold_file: holds begun so far
    std::chrono::steady_clock::time_point held_until_{};
    int words_sent_ = 0;    // answer words sent by the ROM, for wrong_step
    bool flooded_ = false;  // console_flood sent
    std::vector<std::pair<uint32_t, uint32_t>> memory_;  // register writes, for reads
    std::vector<uint8_t> stream_out_;                    // serial / bulk
    std::deque<std::vector<uint8_t>> reports_out_;       // hid
};

// The simulator's name of a board kind: its profile's name, for the older pair and the
// variants ("unknown" for any other value, the family itself included), and the kind of
// such a name.
const char *kind_name(TARGET_TYPE kind);

// The system's monotonic clock in microseconds, as the record's times are given.
uint64_t monotonic_us();
bool kind_from_name(const std::string &name, TARGET_TYPE *kind);

// Sample files of the project's own making, for the demo and for tests.
// A stress-test image for `kind`: a small header, the DCD area filled with filler entries,
// and a body; `size` bytes in all (at least the end of the DCD area for the older pair).
std::vector<uint8_t> make_sample_image(TARGET_TYPE kind, size_t size = 8192);
// A DDR script of `count` setmem lines whose addresses lie in `kind`'s valid ranges.
std::string make_sample_script(TARGET_TYPE kind, int count = 8);

}  // namespace sim
