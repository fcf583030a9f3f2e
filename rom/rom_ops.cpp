#include "rom/rom_ops.h"

#include "common/output.h"
#include "common/progress.h"
#include "link/device.h"
#include "link/hid.h"
#include "platform/clock.h"
#include "target/target_profile.h"

namespace {

// The older pair answers on its own schedule; the link in use says whether it follows that
// one (the serial and USB bulk links) or the later family's (the HID link).
bool older_group() {
    return link_ops().older_schedule;
}

// Over a link with report identifiers, the writes that follow go in report `id`.
void select_report(uint8_t id) {
    if (link_ops().select_report != nullptr) {
        link_ops().select_report(id);
    }
}

// A zero word that came no sooner than this after the query is taken for no answer.
constexpr uint64_t SILENCE_MS = 250;

const char *const REGISTER_ANSWER = "Waiting for the boot ROM to answer the register write";
const char *const FILE_ANSWER = "Waiting for the boot ROM to answer the file command";
const char *const IMAGE_ANSWER = "Waiting for the boot ROM to confirm the image";
const char *const READ_ANSWER = "Waiting for the boot ROM to answer the read command";

// One answer word, awaited as `what` (nullptr: as the wait already shown names it). The
// read's own result is not looked at: a read that delivers nothing leaves the word at 0,
// which matches no answer.
uint32_t read_ack(const char *what = nullptr, int *result = nullptr) {
    uint8_t ack[4] = {0, 0, 0, 0};
    if (what != nullptr) {
        progress::awaiting(what);
    }
    const int got = ReadDevice(ack, sizeof ack);
    if (result != nullptr) {
        *result = got;
    }
    if (what != nullptr) {
        progress::wait_over();
    }
    return rom_word_from_bytes(ack);
}

bool is_tav_ack(uint32_t ack) {
    return ack == TAV_PRODUCT_ACK || ack == TAV_DEVELOP_ACK;
}

int write_cmd(const ROM_CMD &cmd) {
    uint32_t bytesWritten = 0;
    return WriteDevice(cmd.bytes, ROM_CMD_SIZE, &bytesWritten);
}

}  // namespace

int rom_ask_tav(TAV_TYPE *tav_type, TavFailure *why) {
    ROM_CMD cmd;
    if (older_group()) {
        rom_build_cmd(&cmd, ROM_CMD_TAV_STATUS, 0, 0, 0, 0, 0);
    } else {
        rom_build_cmd(&cmd, ROM_CMD_ERROR_STATUS, 0, 0, 0, 0, 0);
        select_report(HID_REPORT_COMMAND);
    }
    if (write_cmd(cmd) == 0) {
        *why = {true, LinkFailureCode(), 0};
        return 0;
    }
    const uint64_t asked = platform::now_ms();
    int got = 0;
    const uint32_t ack = read_ack(nullptr, &got);
    if (ack == TAV_PRODUCT_ACK) {
        *tav_type = PRODUCT;
    } else if (ack == TAV_DEVELOP_ACK) {
        *tav_type = DEVELOP;
    } else {
        *why = {false, 0, ack};
        why->waited_ms = platform::now_ms() - asked;
        // The word stays 0 when nothing came. A serial read that ran into its limit counts
        // as done, so a zero word that took a while to come counts as nothing too; four zero
        // bytes at once are a word, of no boot ROM.
        why->silent = ack == 0 && (got == 0 || why->waited_ms >= SILENCE_MS);
        // A board whose line loops back, or a program that echoes, sends the query back.
        why->echo = !why->silent && ack == rom_word_from_bytes(cmd.bytes);
        return 0;
    }
    if (!older_group()) {
        // The later family sends one more word after the mode; it carries nothing we use.
        read_ack("Waiting for the boot ROM to finish its security answer");
    }
    return 1;
}

namespace {

// Why no mode came, after the word that did: a word of zeros may be nothing at all.
void print_tav_reason(const TavFailure &why) {
    if (why.silent) {
        // In whole seconds, so that the line is the same however busy the machine was.
        const unsigned seconds =
            why.waited_ms < 1000 ? 1u : static_cast<unsigned>(why.waited_ms / 1000);
        out_printf(
            "No answer came within %u s: the board is not in serial download mode, or not on "
            "this link; check the cable, reset the board into serial download mode and run "
            "again (with -wait-board, reset it after the start).\n",
            seconds);
    } else if (why.echo) {
        out_printf(
            "0x%08x is the query's own first word sent back, not an answer of the boot ROM: "
            "the board is not in serial download mode (a started image or another program "
            "answers); reset it into serial download mode and run again.\n",
            why.ack);
    } else {
        out_printf(
            "0x%08x is no answer a boot ROM gives: the board is not in serial download mode; "
            "reset it into serial download mode and run again.\n",
            why.ack);
    }
}

}  // namespace

void rom_report_tav_failure(const TavFailure &why) {
    if (why.write_failed) {
        out_printf("rom_check_tav: writing cmd to device failed and error code is %d\n", why.error);
    } else {
        out_printf("rom_check_tav: reading TAV ack failed 0x%08x\n", why.ack);
        print_tav_reason(why);
    }
}

int rom_check_tav(TAV_TYPE *tav_type) {
    // The first answer of the run: a board that is not in download mode stays silent here
    // for the whole read limit.
    progress::waiting("Waiting for the boot ROM to answer the security query");
    TavFailure why{};
    const int ok = rom_ask_tav(tav_type, &why);
    progress::wait_over();
    if (ok == 0) {
        rom_report_tav_failure(why);
    }
    return ok;
}

int rom_write(uint32_t address, uint32_t value) {
    ROM_CMD cmd;
    rom_build_cmd(&cmd, ROM_CMD_WRITE_REG, address, ROM_FORMAT_32BIT, 0, value, 0);
    select_report(HID_REPORT_COMMAND);
    if (write_cmd(cmd) == 0) {
        out_printf("rom_write: writing to device failed\n");
        return 0;
    }
    uint32_t ack = read_ack(REGISTER_ANSWER);
    if (!is_tav_ack(ack)) {
        out_printf("rom_write: reading TAV ack failed 0x%08x\n", ack);
        return 0;
    }
    ack = read_ack(REGISTER_ANSWER);
    if (ack != WRITE_REG_ACK) {
        out_printf("rom_write: reading CMD ack failed 0x%08x\n", ack);
        return 0;
    }
    return 1;
}

int rom_write_dcd(const DCD_NODE *nodes, int count) {
    for (int i = 0; i < count; ++i) {
        if (rom_write(nodes[i].address, nodes[i].value) == 0) {
            out_printf("ROM Write failed, addr: 0x%08x\n", nodes[i].address);
            return 0;
        }
    }
    return 1;
}

int rom_write_image(const uint8_t *data, uint32_t size, uint32_t address, uint8_t file_type) {
    ROM_CMD cmd;
    rom_build_cmd(&cmd, ROM_CMD_WRITE_FILE, address, 0, size, 0, file_type);
    select_report(HID_REPORT_COMMAND);
    if (write_cmd(cmd) == 0) {
        out_printf("%s: writing cmd to device failed\n", "rom_write_image");
        return 0;
    }
    if (older_group()) {
        const uint32_t ack = read_ack(FILE_ANSWER);
        if (!is_tav_ack(ack)) {
            out_printf("%s: reading TAV ack failed 0x%08x\n", "rom_write_image", ack);
            return 0;
        }
    }
    select_report(HID_REPORT_DATA);
    uint32_t bytesWritten = 0;
    progress::download_begin(size);
    const int sent = WriteDevice(data, size, &bytesWritten);
    progress::download_end();
    if (sent == 0) {
        out_printf("%s: sending file failed\n", "rom_write_image");
        return 0;
    }
    if (older_group()) {
        return 1;
    }
    uint32_t ack = read_ack(IMAGE_ANSWER);
    if (!is_tav_ack(ack)) {
        out_printf("%s: reading TAV ack failed 0x%08x\n", "rom_write_image", ack);
        return 0;
    }
    ack = read_ack(IMAGE_ANSWER);
    if (ack != COMPLETE_ACK) {
        out_printf("rom_write: reading CMD ack failed 0x%08x\n", ack);
        return 0;
    }
    return 1;
}

int rom_exec() {
    ROM_CMD cmd;
    if (older_group()) {
        rom_build_cmd(&cmd, ROM_CMD_ERROR_STATUS, 0, 0, 0, 0, 0);
    } else {
        rom_build_cmd(&cmd, ROM_CMD_JUMP, KELV_LOAD_ADDRESS, 0, 0, 0, 0);
        select_report(HID_REPORT_COMMAND);
    }
    if (write_cmd(cmd) == 0) {
        out_printf("rom_exec: writing cmd to device failed\n");
        return 0;
    }
    // On a slow line the answer waits until the board has taken the rest of the image.
    progress::waiting("Waiting for the boot ROM to answer the start command");
    const uint32_t ack = read_ack();
    progress::wait_over();
    if (older_group()) {
        if (ack != COMPLETE_ACK) {
            out_printf("rom_exec: reading ERROR ack failed 0x%08x\n", ack);
            return 0;
        }
        return 1;
    }
    if (!is_tav_ack(ack)) {
        out_printf("%s: reading TAV ack failed 0x%08x\n", "rom_jump", ack);
        return 0;
    }
    return 1;
}

int rom_read(uint32_t address, uint8_t *buffer, uint32_t count) {
    ROM_CMD cmd;
    rom_build_cmd(&cmd, ROM_CMD_READ_REG, address, ROM_FORMAT_32BIT, count, 0, 0);
    // Like every other command, so that it never goes out under the data identifier left
    // from a download.
    select_report(HID_REPORT_COMMAND);
    if (write_cmd(cmd) == 0) {
        out_printf("rom_write: writing to device failed\n");
        return 0;
    }
    const uint32_t ack = read_ack(READ_ANSWER);
    if (!is_tav_ack(ack)) {
        out_printf("rom_read: reading TAV ack failed: 0x%08x\n", ack);
        return 0;
    }
    progress::awaiting(READ_ANSWER);
    const int result = ReadDevice(buffer, count);
    progress::wait_over();
    return result;
}
