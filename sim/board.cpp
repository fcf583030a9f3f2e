#include "sim/board.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "common/byte_order.h"
#include "link/hid.h"
#include "rom/rom_cmd.h"

namespace sim {

namespace {

uint16_t get_be16(const uint8_t *in) {
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

// Arguments that `fmt` does not use are ignored. A result longer than 127 characters is cut by
// snprintf, so this suits single short lines only.
std::string format(const char *fmt, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    char line[128];
    std::snprintf(line, sizeof line, fmt, a, b, c);
    return line;
}

// The DDR settings an older board finds in the DCD area of the image it received: the
// entries that are not filler, and whether the USB valid flag slot holds the flag.
struct DcdContents {
    // Stays false when the file ends before the table does; settings is then empty and usb_flag
    // false.
    bool present = false;
    std::vector<std::pair<uint32_t, uint32_t>> settings;
    bool usb_flag = false;
};

// The two older kinds lay out their tables differently. KELB holds big-endian address and value at
// 0 and 4 of an entry; the other holds little-endian words with the address at 4 and the value at
// 8, and the word at 0 is not looked at.
DcdContents read_dcd(TARGET_TYPE kind, const std::vector<uint8_t> &file) {
    DcdContents dcd;
    const bool kelb = kind == TARGET_KELB;
    const size_t offset = kelb ? KELB_DCD_OFFSET : KELA_DCD_OFFSET;
    const size_t entries = kelb ? KELB_DCD_ENTRIES : KELA_DCD_ENTRIES;
    const size_t entry_size = kelb ? sizeof(DCD_PAIR) : sizeof(DCD_TRIPLE);
    const size_t flag_slot = kelb ? KELB_USB_FLAG_SLOT : KELA_USB_FLAG_SLOT;
    const uint32_t filler_address = kelb ? KELB_FILLER_ADDRESS : KELA_FILLER_ADDRESS;
    const uint32_t flag_address = kelb ? KELB_USB_FLAG_ADDRESS : KELA_USB_FLAG_ADDRESS;
    // The whole table has to be there: a partly received one counts as missing, and the reads
    // below stay inside the file.
    if (file.size() < offset + entries * entry_size) {
        return dcd;
    }
    dcd.present = true;
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t *entry = file.data() + offset + i * entry_size;
        const uint32_t address = kelb ? get_be32(entry) : get_le32(entry + 4);
        const uint32_t value = kelb ? get_be32(entry + 4) : get_le32(entry + 8);
        // Tested before the filler, so this slot is kept out of the settings whatever it holds.
        if (i == flag_slot) {
            dcd.usb_flag = address == flag_address && value == DCD_USB_FLAG_VALUE;
            continue;
        }
        // Both halves must match. The filler address with another value is a real setting and is
        // kept.
        if (address == filler_address && value == DCD_FILLER_VALUE) {
            continue;
        }
        dcd.settings.emplace_back(address, value);
    }
    return dcd;
}

}  // namespace

// Microseconds on a clock that setting the wall time does not move, so differences between
// recorded times hold. 2 s and 5000 ns give 2000005.
uint64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

const char *kind_name(TARGET_TYPE kind) {
    const TARGET_PROFILE *profile = target_profile(kind);
    return profile != nullptr && kind != TARGET_KELV ? profile->option_name : "unknown";
}

// On false, `*kind` is left as it was.
bool kind_from_name(const std::string &name, TARGET_TYPE *kind) {
    // A board is one of the older pair or a variant; the family's own name names no board.
    const TARGET_TYPE found = target_kind_named(name.c_str());
    if (found == TARGET_NONE || found == TARGET_KELV) {
        return false;
    }
    *kind = found;
    return true;
}

Board::Board(const BoardConfig &config)
    : config_(config), phase_(config.running ? Phase::image : Phase::rom) {}

// Input for the stream links, in pieces of whatever size the host writes; a command, a file and
// console keys may share one piece.
void Board::host_write(const uint8_t *data, size_t length) {
    bool had_output = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both queues only grow while the lock is held here, since taking output needs the same
        // lock. A larger sum afterwards therefore means that this input produced an answer.
        const size_t before = stream_out_.size() + reports_out_.size();
        if (config_.link == Link::hid) {
            record_.unexpected.insert(record_.unexpected.end(), data, data + length);
        } else {
            // The ROM may start the image in the middle of a write; the rest then goes to
            // the image.
            size_t used = 0;
            // Each round takes at least one byte, so the loop ends. The phase is looked at again
            // each time because a start command changes it inside rom_input_locked.
            while (used < length && phase_ == Phase::rom) {
                used += rom_input_locked(data + used, length - used);
            }
            if (used < length) {
                if (phase_ == Phase::image) {
                    image_input_locked(data + used, length - used);
                } else {
                    // Started but not yet back on the bus: nobody is there to read these bytes.
                    record_.unexpected.insert(record_.unexpected.end(), data + used, data + length);
                }
            }
        }
        had_output = stream_out_.size() + reports_out_.size() > before;
    }
    // Outside the lock's block, because notify takes mutex_ itself and runs the listener.
    notify(had_output);
}

void Board::host_report(const uint8_t *report, size_t length) {
    bool had_output = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t before = stream_out_.size() + reports_out_.size();
        // The length test also guards the read of report[0], the report identifier, below.
        if (config_.link != Link::hid || length == 0) {
            record_.unexpected.insert(record_.unexpected.end(), report, report + length);
        } else {
            record_.report_ids.push_back(report[0]);
            if (phase_ == Phase::rom) {
                rom_report_locked(report[0], report + 1, length - 1);
            } else if (phase_ == Phase::image) {
                image_report_locked(report[0], report + 1, length - 1);
            } else {
                record_.unexpected.insert(record_.unexpected.end(), report, report + length);
            }
        }
        had_output = stream_out_.size() + reports_out_.size() > before;
    }
    notify(had_output);
}

// Takes what belongs to the ROM from the start of a byte stream: the rest of a file, or
// the bytes of one command packet. Returns how many bytes it took (at least one).
size_t Board::rom_input_locked(const uint8_t *data, size_t length) {
    if (stalled_) {
        return length;  // a stalled board swallows everything
    }
    if (file_remaining_ > 0) {
        const size_t take = std::min(length, file_remaining_);
        take_file_locked(data, take);
        // If the file data just stalled the board, the rest of the write is swallowed too, instead
        // of being read as a command.
        return stalled_ ? length : take;
    }
    // A packet may arrive in parts. With writes of 10 and 10 bytes, the first leaves 10 pending;
    // the second gives 6 to complete the packet, and its last 4 go on to whatever comes next.
    const size_t take = std::min(length, ROM_CMD_SIZE - pending_in_.size());
    pending_in_.insert(pending_in_.end(), data, data + take);
    if (pending_in_.size() == ROM_CMD_SIZE) {
        std::array<uint8_t, 16> cmd;
        std::copy(pending_in_.begin(), pending_in_.end(), cmd.begin());
        // Emptied before the command runs: a start may hand the rest of the write to the image,
        // which collects its 4-byte words in the same buffer.
        pending_in_.clear();
        command_locked(cmd);
    }
    return take;
}

// Unlike a byte stream, a report serves one purpose: what is left after the packet or the file's
// end is dropped as padding and does not begin the next command.
void Board::rom_report_locked(uint8_t id, const uint8_t *payload, size_t length) {
    if (stalled_) {
        return;
    }
    if (file_remaining_ > 0) {
        // File data comes in data reports; the zero padding of the last one is not file.
        if (id != HID_REPORT_DATA) {
            record_.unexpected.insert(record_.unexpected.end(), payload, payload + length);
            return;
        }
        // With 1000 bytes of file left and a payload of 1023, the last 23 are cut off here. This
        // also keeps take_file_locked's count from going below zero.
        take_file_locked(payload, std::min(length, file_remaining_));
        return;
    }
    if (id != HID_REPORT_COMMAND) {
        record_.unexpected.insert(record_.unexpected.end(), payload, payload + length);
        return;
    }
    // A command packet fills the start of one report (or of several short ones); the
    // padding after it carries nothing.
    const size_t take = std::min(length, ROM_CMD_SIZE - pending_in_.size());
    pending_in_.insert(pending_in_.end(), payload, payload + take);
    if (pending_in_.size() == ROM_CMD_SIZE) {
        std::array<uint8_t, 16> cmd;
        std::copy(pending_in_.begin(), pending_in_.end(), cmd.begin());
        pending_in_.clear();
        command_locked(cmd);
    }
}

// Carries out one complete packet. A case that returns has dealt with it; one that breaks, as for
// a command the other family uses, reaches the record of unexpected input at the end.
void Board::command_locked(const std::array<uint8_t, 16> &cmd) {
    record_.commands.push_back(cmd);
    if (config_.behaviour == Behaviour::silent) {
        return;  // taken and recorded, nothing more: no answer, no file, no start
    }
    const uint16_t type = get_be16(&cmd[0]);
    const uint32_t address = get_be32(&cmd[2]);
    const uint32_t count = get_be32(&cmd[7]);
    const uint32_t data = get_be32(&cmd[11]);
    const uint8_t file_type = cmd[15];
    const bool older = is_older_target(config_.kind);

    switch (type) {
        case ROM_CMD_TAV_STATUS:
            if (older) {
                answer_locked(tav_word());
                return;
            }
            break;
        case ROM_CMD_WRITE_REG:
            record_.register_writes.emplace_back(address, data);
            // Kept a second time for memory_word_locked, so that a later read command returns what
            // was written.
            memory_.emplace_back(address, data);
            // The order matters: rom_write reads a mode word first and the write's own
            // acknowledgement second.
            answer_locked(tav_word());
            answer_locked(WRITE_REG_ACK);
            return;
        case ROM_CMD_WRITE_FILE:
            record_.file_command_us = monotonic_us();
            record_.file_announced = true;
            record_.file_address = address;
            record_.file_size = count;
            record_.file_type = file_type;
            // A repeated file command starts afresh, so the record holds the latest file only.
            record_.file.clear();
            // The older pair answers before the data and the later family after it, in
            // file_complete_locked.
            if (older) {
                answer_locked(tav_word());
            }
            // From here on, input counts as file data until this reaches 0.
            file_remaining_ = count;
            // With no data to come, take_file_locked would not run, so an empty file is completed
            // at once.
            if (count == 0) {
                file_complete_locked();
            }
            return;
        // One code with two meanings: it starts the image on the older pair, but asks for the
        // security mode on the later family.
        case ROM_CMD_ERROR_STATUS:
            if (older) {
                // The answer is queued before the start because on a serial line start_locked
                // queues the banner straight away. Without the answer the image starts all the
                // same.
                if (config_.behaviour != Behaviour::no_start_ack) {
                    answer_locked(COMPLETE_ACK);
                }
                start_locked();
            } else {
                answer_locked(tav_word());
                answer_locked(COMPLETE_ACK);  // no error pending
            }
            return;
        case ROM_CMD_JUMP:
            if (!older) {
                if (config_.behaviour != Behaviour::no_start_ack) {
                    answer_locked(tav_word());
                }
                start_locked();
                return;
            }
            break;
        case ROM_CMD_READ_REG: {
            answer_locked(tav_word());
            std::vector<uint8_t> bytes(count);
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t at = address + i;
                // Picks a byte out of its aligned word, lowest byte first. If the word at
                // 0x80000000 is 0x11223344, address 0x80000002 shifts it by 16 and gives 0x22.
                bytes[i] = static_cast<uint8_t>(memory_word_locked(at & ~3u) >> (8 * (at & 3u)));
            }
            send_bytes_locked(bytes.data(), bytes.size());
            return;
        }
        default:
            break;
    }
    // A command this ROM does not know: taken, never answered.
    record_.unexpected.insert(record_.unexpected.end(), cmd.begin(), cmd.end());
}

// Adds file data to the record and applies the configured disturbance. Callers pass no more than
// file_remaining_, so the subtraction below cannot wrap.
void Board::take_file_locked(const uint8_t *data, size_t length) {
    size_t take = length;
    // Only the bytes up to the stall point are kept. With stall_after 1000 and 900 already held, a
    // piece of 256 gives 100, and the board stalls below.
    if (config_.behaviour == Behaviour::stall_file) {
        const size_t room = record_.file.size() < config_.stall_after
                                ? config_.stall_after - record_.file.size()
                                : 0;
        take = std::min(take, room);
    }
    record_.file.insert(record_.file.end(), data, data + take);
    file_remaining_ -= take;
    if (config_.behaviour == Behaviour::vanish && config_.vanish_in_file &&
        record_.file.size() >= config_.vanish_after && file_remaining_ > 0) {
        // Gone in the middle of the download: what is still on its way is taken in silence.
        vanished_ = true;
        stalled_ = true;
        return;
    }
    // holds_ is the number of multiples of hold_every already passed, so one piece that crosses
    // several causes a single hold. With hold_every 4096, going from 4000 to 9000 bytes moves it
    // from 0 to 2.
    if (config_.behaviour == Behaviour::hold_file && config_.hold_every > 0 &&
        record_.file.size() / config_.hold_every > holds_) {
        holds_ = record_.file.size() / config_.hold_every;
        // A hold_ms of 0 means a hold without end. Nothing waits here: the time is only noted, for
        // held_until() to return.
        held_until_ = config_.hold_ms == 0 ? std::chrono::steady_clock::time_point::max()
                                           : std::chrono::steady_clock::now() +
                                                 std::chrono::milliseconds(config_.hold_ms);
    }
    // Completion is tested first, so a stall point at or beyond the file's end has no effect.
    if (file_remaining_ == 0) {
        file_complete_locked();
    } else if (take < length || (config_.behaviour == Behaviour::stall_file &&
                                 record_.file.size() >= config_.stall_after)) {
        stalled_ = true;
    }
}

// The older pair gets no answer here, which matches rom_write_image: it reads nothing after that
// pair's data.
void Board::file_complete_locked() {
    record_.file_done_us = monotonic_us();
    if (!is_older_target(config_.kind)) {
        answer_locked(tav_word());
        answer_locked(COMPLETE_ACK);
    }
}

// Leaves a USB board in Phase::started, where it takes no input until replugged() moves it on to
// the image.
void Board::start_locked() {
    record_.started = true;
    phase_ = Phase::started;
    if (config_.link == Link::serial) {
        // A serial line needs no reconnect: the image runs at once and prints its banner.
        phase_ = Phase::image;
        // Gone before the banner: the host sees the start answered, if it is, and then silence.
        if (config_.behaviour == Behaviour::vanish && config_.vanish_at_start) {
            vanished_ = true;
            return;
        }
        send_text_locked(banner_locked());
    }
}

// Console input over the serial line or USB bulk. HID input comes through image_report_locked
// instead.
void Board::image_input_locked(const uint8_t *data, size_t length) {
    if (vanished_) {
        return;
    }
    if (config_.link == Link::serial) {
        record_.console_keys.insert(record_.console_keys.end(), data, data + length);
        // The keys of one write share one time, which keeps the two lists equally long.
        record_.console_key_times_us.insert(record_.console_key_times_us.end(), length,
                                            monotonic_us());
        // The flood stands in for the first key's echo, so that key is skipped; the others are
        // still echoed after it. host_write passes at least one byte, so the length cannot wrap.
        if (flood_locked()) {
            data += 1;
            length -= 1;
        }
        stream_out_.insert(stream_out_.end(), data, data + length);
        // Set after the echo, so the keys of this write still come back and later ones get
        // nothing.
        vanished_ = config_.behaviour == Behaviour::vanish;
        return;
    }
    // USB bulk: whole 4-byte words, the first the handshake, then one key per word.
    for (size_t i = 0; i < length; ++i) {
        // A word may be split between writes; its first bytes wait here for the rest.
        pending_in_.push_back(data[i]);
        if (pending_in_.size() < 4) {
            continue;
        }
        const uint32_t word = get_le32(pending_in_.data());
        if (!record_.greeted) {
            if (word == config_.handshake) {
                record_.greeted = true;
                // The echo of the handshake comes before the banner. With no_handshake only the
                // echo is left out.
                if (config_.behaviour != Behaviour::no_handshake) {
                    stream_out_.insert(stream_out_.end(), pending_in_.begin(), pending_in_.end());
                }
                send_text_locked(banner_locked());
            } else {
                // The board stays ungreeted after a wrong word, so a correct handshake can still
                // follow.
                record_.unexpected.insert(record_.unexpected.end(), pending_in_.begin(),
                                          pending_in_.end());
            }
        } else if ((word >> 8) == 0) {
            // A key travels as the key byte followed by three zero bytes.
            record_.console_keys.push_back(pending_in_[0]);
            record_.console_key_times_us.push_back(monotonic_us());
            if (!flood_locked()) {
                stream_out_.insert(stream_out_.end(), pending_in_.begin(), pending_in_.end());
            }
            if (config_.behaviour == Behaviour::vanish) {
                vanished_ = true;
                // The half-handled word is dropped, and with the return so is the rest of this
                // write.
                pending_in_.clear();
                return;
            }
        } else {
            record_.unexpected.insert(record_.unexpected.end(), pending_in_.begin(),
                                      pending_in_.end());
        }
        pending_in_.clear();
    }
}

// Takes one byte per data report, the first of the payload; the bytes after it are not looked at
// once the image is greeted.
void Board::image_report_locked(uint8_t id, const uint8_t *payload, size_t length) {
    if (id != HID_REPORT_DATA || length == 0) {
        record_.unexpected.insert(record_.unexpected.end(), payload, payload + length);
        return;
    }
    if (!record_.greeted) {
        // The start byte is a greeting and no key: it brings the banner, but is neither recorded
        // as a key nor echoed.
        if (payload[0] == config_.start_byte) {
            record_.greeted = true;
            send_text_locked(banner_locked());
        } else {
            record_.unexpected.insert(record_.unexpected.end(), payload, payload + length);
        }
        return;
    }
    if (vanished_) {
        return;
    }
    record_.console_keys.push_back(payload[0]);
    record_.console_key_times_us.push_back(monotonic_us());
    if (!flood_locked()) {
        send_bytes_locked(payload, 1);
    }
    vanished_ = config_.behaviour == Behaviour::vanish;
}

// Sends one answer word, least significant byte first. Text and read data bypass this and go to
// send_bytes_locked, so they are not counted as words.
void Board::answer_locked(uint32_t word) {
    if (config_.behaviour == Behaviour::silent || stalled_) {
        return;
    }
    ++words_sent_;
    // Steps count from 1 over the whole run. On an older board asked for its mode and then sent
    // one register write, step 3 replaces the WRITE_REG_ACK. A word held back above is not
    // counted.
    if (config_.behaviour == Behaviour::wrong_word && words_sent_ == config_.wrong_step) {
        word = config_.wrong_value;
    }
    uint8_t bytes[4];
    put_le32(bytes, word);
    send_bytes_locked(bytes, sizeof bytes);
}

// Serial and bulk: onto the stream. HID: in input reports, each payload zero-padded; a
// piece longer than one payload takes several reports.
void Board::send_bytes_locked(const uint8_t *data, size_t length) {
    if (config_.link != Link::hid) {
        stream_out_.insert(stream_out_.end(), data, data + length);
        return;
    }
    // One byte for the identifier and at least one for payload; with no room for payload the loop
    // below would not advance.
    const size_t report_length = std::max<size_t>(config_.input_report_length, 2);
    const size_t payload = report_length - 1;
    size_t done = 0;
    // Runs once even for a length of 0, which gives one report of zeros. With 65-byte reports, 100
    // bytes go out as 64 and then 36 followed by 28 zeros.
    do {
        std::vector<uint8_t> report(report_length, 0);
        report[0] = HID_REPORT_COMMAND;
        const size_t piece = std::min(payload, length - done);
        std::copy(data + done, data + done + piece, report.begin() + 1);
        reports_out_.push_back(std::move(report));
        done += piece;
    } while (done < length);
}

void Board::send_text_locked(const std::string &text) {
    if (config_.link == Link::usb_bulk) {
        // The image sends each character as a word: the character, then three zeros.
        for (char ch : text) {
            const uint8_t word[4] = {static_cast<uint8_t>(ch), 0, 0, 0};
            stream_out_.insert(stream_out_.end(), word, word + 4);
        }
        return;
    }
    send_bytes_locked(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

uint32_t Board::tav_word() const {
    return config_.behaviour == Behaviour::product_mode ? TAV_PRODUCT_ACK : TAV_DEVELOP_ACK;
}

uint32_t Board::memory_word_locked(uint32_t address) const {
    // Newest first, so the last write to an address wins. An address that was not written reads as
    // 0.
    for (auto it = memory_.rbegin(); it != memory_.rend(); ++it) {
        if (it->first == address) {
            return it->second;
        }
    }
    return 0;
}

// The console flood in place of the first key's echo: true when it went out now.
bool Board::flood_locked() {
    // A size of 0 turns the flood off; flooded_ limits it to once in the board's life.
    if (config_.console_flood == 0 || flooded_) {
        return false;
    }
    flooded_ = true;
    std::string text;
    text.reserve(config_.console_flood);
    // Each 64th character is a line end and the others run from '!' to 'z'. The text is exactly
    // console_flood characters long; over USB bulk send_text_locked makes that four times as many
    // bytes.
    for (size_t i = 0; text.size() < config_.console_flood; ++i) {
        text += (i % 64 == 63) ? '\n' : static_cast<char>('!' + i % 90);
    }
    send_text_locked(text);
    return true;
}

bool Board::output_waiting_locked() const {
    return !stream_out_.empty() || !reports_out_.empty();
}

// Wakes wait_output and tells the listener that output is there. Calling it with mutex_ held would
// deadlock.
void Board::notify(bool had_output) {
    if (!had_output) {
        return;
    }
    output_cv_.notify_all();
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock and called outside it, so that the listener may itself call
        // take_output or take_report.
        listener = listener_;
    }
    if (listener) {
        listener();
    }
}

// Replaces the contents of `out` with up to max_bytes from the front of the stream and leaves the
// rest queued. On false, `out` is unchanged.
bool Board::take_output(std::vector<uint8_t> &out, size_t max_bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_out_.empty() || max_bytes == 0) {
        return false;
    }
    const size_t n = std::min(max_bytes, stream_out_.size());
    out.assign(stream_out_.begin(), stream_out_.begin() + static_cast<std::ptrdiff_t>(n));
    stream_out_.erase(stream_out_.begin(), stream_out_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
}

// Gives one whole report at a time, in the order they were queued, identifier included.
bool Board::take_report(std::vector<uint8_t> &report) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reports_out_.empty()) {
        return false;
    }
    report = std::move(reports_out_.front());
    reports_out_.pop_front();
    return true;
}

// Queues one zero byte, over HID a report with an all-zero payload. It does not go through
// answer_locked, so it comes from a silent or stalled board too and does not shift the count of
// answer words.
void Board::send_idle_report() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint8_t zero = 0;
        send_bytes_locked(&zero, 1);
    }
    notify(true);
}

bool Board::wait_output(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting, so output queued earlier returns at once. False
    // means that the time ran out with nothing queued; a negative time counts as 0.
    return output_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                               [this] { return output_waiting_locked(); });
}

bool Board::vanished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return vanished_;
}

Phase Board::phase() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_;
}

std::chrono::steady_clock::time_point Board::held_until() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_until_;
}

bool Board::stalled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stalled_;
}

bool Board::file_pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_remaining_ > 0;
}

// The host's bus has seen the board again: a started USB board now runs its image. Serial boards
// made that step in start_locked, and with no_replug the board stays where it is.
void Board::replugged() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ != Phase::started || config_.link == Link::serial ||
        config_.behaviour == Behaviour::no_replug) {
        return;
    }
    // A device that comes back on the bus starts with empty pipes.
    phase_ = Phase::image;
    // Clearing the output also loses an answer to the start command that has not been fetched yet,
    // so the host has to read it before this call.
    pending_in_.clear();
    stream_out_.clear();
    reports_out_.clear();
}

// A notify already under way may still call the previous listener, having copied it before the
// change.
void Board::set_output_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

// A copy made under the lock, so the caller can look through it while the board goes on.
BoardRecord Board::record() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
}

// For callers outside the board. Code that already holds mutex_ uses banner_locked, as taking the
// lock twice would deadlock.
std::string Board::banner() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return banner_locked();
}

// Builds the text from what the board has received so far: the table inside the file for the older
// pair, the register writes for the later family. The host can thus see from the banner whether
// its settings arrived.
std::string Board::banner_locked() const {
    const TARGET_PROFILE *profile = target_profile(config_.kind);
    std::string text = "\n";
    text += "corvell sample stress test for ";
    text += kind_name(config_.kind);
    text += format(", running at 0x%08x\n", profile != nullptr ? profile->load_address : 0);

    std::vector<std::pair<uint32_t, uint32_t>> settings;
    if (is_older_target(config_.kind)) {
        const DcdContents dcd = read_dcd(config_.kind, record_.file);
        if (!dcd.present) {
            text += "DCD area missing: the image is too short\n";
        } else {
            settings = dcd.settings;
            text += format("DDR settings from the DCD table: %u\n",
                           static_cast<uint32_t>(settings.size()));
        }
        for (const auto &[address, value] : settings) {
            text += format("  0x%08x = 0x%08x\n", address, value);
        }
        if (dcd.present) {
            text += dcd.usb_flag ? "USB valid flag: set\n" : "USB valid flag: not set\n";
        }
    } else {
        settings = record_.register_writes;
        text +=
            format("DDR settings written by the ROM: %u\n", static_cast<uint32_t>(settings.size()));
        for (const auto &[address, value] : settings) {
            text += format("  0x%08x = 0x%08x\n", address, value);
        }
    }
    // Also reached when the DCD area is missing or holds nothing but filler.
    if (settings.empty()) {
        text += "memory test: no DDR settings, skipped\n";
    } else {
        text += "memory test: data lines ... pass\n";
        text += "memory test: address lines ... pass\n";
    }
    text += "echo mode: every key comes back\n";
    return text;
}

// Makes an image to download. For the older pair it includes a DCD table of pure filler, in which
// read_dcd finds no settings until real ones are put in.
std::vector<uint8_t> make_sample_image(TARGET_TYPE kind, size_t size) {
    const TARGET_PROFILE *profile = target_profile(kind);
    const bool kelb = kind == TARGET_KELB;
    const bool older = is_older_target(kind);
    const size_t dcd_offset = kelb ? KELB_DCD_OFFSET : KELA_DCD_OFFSET;
    const size_t dcd_size = kelb ? sizeof(g_kelb_dcd_table) : sizeof(g_kela_dcd_table);
    constexpr size_t header_size = 16;
    const size_t body_start = older ? dcd_offset + dcd_size : header_size;
    // A size too small for the header and table is raised to fit them. This comes before the
    // header is written, so its size field gives the real length.
    size = std::max(size, body_start);

    std::vector<uint8_t> image(size, 0);
    // Header: magic, load address, size, kind.
    const uint8_t magic[4] = {'C', 'V', 'S', 'I'};
    std::copy(magic, magic + 4, image.begin());
    put_le32(&image[4], profile != nullptr ? profile->load_address : 0);
    put_le32(&image[8], static_cast<uint32_t>(size));
    put_le32(&image[12], static_cast<uint32_t>(kind));
    if (older) {
        const size_t entries = kelb ? KELB_DCD_ENTRIES : KELA_DCD_ENTRIES;
        for (size_t i = 0; i < entries; ++i) {
            // The byte order and offsets must stay in step with read_dcd, or the filler would be
            // counted as settings.
            if (kelb) {
                uint8_t *entry = &image[dcd_offset + i * sizeof(DCD_PAIR)];
                put_be32(entry, KELB_FILLER_ADDRESS);
                put_be32(entry + 4, DCD_FILLER_VALUE);
            } else {
                uint8_t *entry = &image[dcd_offset + i * sizeof(DCD_TRIPLE)];
                put_le32(entry, 4);
                put_le32(entry + 4, KELA_FILLER_ADDRESS);
                put_le32(entry + 8, DCD_FILLER_VALUE);
            }
        }
    }
    // Body: every byte value in each run of 256, line ends and flow-control characters
    // included, in an order that is no plain count.
    for (size_t i = body_start; i < size; ++i) {
        const size_t n = i - body_start;
        // 37 is odd, so 256 steps of it meet each byte value once. The added n >> 8 shifts each
        // run: n = 0, 1, 2 give 0, 37, 74, and n = 256 gives 1.
        image[i] = static_cast<uint8_t>(n * 37 + (n >> 8));
    }
    return image;
}

std::string make_sample_script(TARGET_TYPE kind, int count) {
    const TARGET_PROFILE *profile = target_profile(kind);
    std::string text = "// DDR initialisation for ";
    text += kind_name(kind);
    text += ": a sample script of the board simulator\n";
    text += "// setmem /32 <address> = <value>\n\n";
    // Without ranges to draw addresses from, or with no lines asked for, the script is just its
    // two comment lines.
    if (profile == nullptr || profile->ranges == nullptr || count <= 0) {
        return text;
    }
    // The older pair's last range is the DCD area's own scratch space; keep to the others.
    const uint32_t usable =
        is_older_target(kind) ? profile->ranges->count - 1 : std::min(3u, profile->ranges->count);
    for (int j = 0; j < count; ++j) {
        // Goes round the usable ranges in turn and moves 4 bytes on after each round. With three
        // of them, j = 4 takes the second range at its start + 4, with the value 0x00300044.
        const ADDR_RANGE &range = profile->ranges->ranges[static_cast<uint32_t>(j) % usable];
        const uint32_t address = range.start + 4 * (static_cast<uint32_t>(j) / usable);
        const uint32_t value = 0x00300000u + static_cast<uint32_t>(j) * 0x11u;
        text += format("setmem /32 0x%08x = 0x%08x\n", address, value);
    }
    return text;
}

}  // namespace sim
