// The libusb USB kit's transfers: one blocking transfer (control, bulk or interrupt), a long
// write's pieces queued together, and the clearing of a halted pipe. The thread that waits
// for a transfer handles libusb's events itself, with the event turn taken
// (usb_kit_internal.h), so that the completion is reaped where it is waited for.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/libusb/libusb_owners.h"
#include "platform/libusb/usb_kit_internal.h"
#include "platform/portable/usb_kit_shared.h"
#include "platform/portable/usb_pieces.h"
#include "platform/usb_kit.h"

namespace platform {

using namespace usb_kit_internal;

int usb_kit_internal::transfer_result(const libusb_transfer *transfer) {
    switch (transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return LIBUSB_SUCCESS;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
        default:
            return LIBUSB_ERROR_IO;
    }
}

namespace {

void LIBUSB_CALL transfer_finished(libusb_transfer *transfer) {
    static_cast<std::atomic<bool> *>(transfer->user_data)->store(true, std::memory_order_release);
}

// Submits a filled transfer and waits for it. The waiter handles events itself, with the
// event turn taken, so it never depends on the notification thread being free. Completion
// is flagged through an atomic the callback sets last, which orders everything the
// completing thread did to the transfer before the caller frees it.
// Should a limited transfer's own time limit not end it, it is cancelled once, well after.
int run_transfer(UsbKitDevice &device, libusb_transfer *transfer, uint32_t timeout_ms) {
    libusb_context *const context = device.context;
    const TakenTurn turn(*device.turn, context);
    std::atomic<bool> done{false};
    transfer->user_data = &done;
    transfer->callback = transfer_finished;
    const int submitted = libusb_submit_transfer(transfer);
    if (submitted != LIBUSB_SUCCESS) {
        return submitted;
    }
    const auto cancel_at =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms + 2000);
    bool cancelled = timeout_ms == 0;  // no limit: waits as long as the transfer lasts
    while (!done.load(std::memory_order_acquire)) {
        timeval slice{0, EVENT_SLICE_MS * 1000};
        libusb_handle_events_timeout_completed(context, &slice, nullptr);
        if (!cancelled && std::chrono::steady_clock::now() >= cancel_at) {
            libusb_cancel_transfer(transfer);
            cancelled = true;
        }
    }
    return transfer_result(transfer);
}

}  // namespace

uint32_t UsbKitTransfer(UsbKitDeviceHandle device, uint32_t pipe_number, UsbKitDirection direction,
                        uint32_t, void *buffer, uint32_t length, uint32_t *moved,
                        const uint8_t *setup_packet, uint32_t timeout_ms) {
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_for_transfer(device, &UsbKitDevice::handle_mutex, moved);
    if (!lock.owns_lock()) {
        return kit_result(LIBUSB_ERROR_NO_DEVICE);
    }
    auto *bytes = static_cast<unsigned char *>(buffer);
    const LibusbTransfer owned_transfer(libusb_alloc_transfer(0));
    libusb_transfer *transfer = owned_transfer.get();
    if (transfer == nullptr) {
        return USB_KIT_ERROR;
    }
    int rc = LIBUSB_SUCCESS;
    if (pipe_number == 0) {
        // A control transfer's buffer carries the setup packet ahead of the data.
        if (setup_packet == nullptr || length > 0xFFFF) {
            return USB_KIT_ERROR;
        }
        std::vector<unsigned char> control(LIBUSB_CONTROL_SETUP_SIZE + length);
        const uint16_t value = static_cast<uint16_t>(setup_packet[2] | (setup_packet[3] << 8));
        const uint16_t index = static_cast<uint16_t>(setup_packet[4] | (setup_packet[5] << 8));
        libusb_fill_control_setup(control.data(), setup_packet[0], setup_packet[1], value, index,
                                  static_cast<uint16_t>(length));
        const bool device_to_host = (setup_packet[0] & LIBUSB_ENDPOINT_IN) != 0;
        if (!device_to_host && length > 0) {
            std::memcpy(control.data() + LIBUSB_CONTROL_SETUP_SIZE, bytes, length);
        }
        libusb_fill_control_transfer(transfer, device->handle, control.data(), nullptr, nullptr,
                                     timeout_ms);
        rc = run_transfer(*device, transfer, timeout_ms);
        const int got = transfer->actual_length;
        if (device_to_host && got > 0) {
            std::memcpy(bytes, control.data() + LIBUSB_CONTROL_SETUP_SIZE,
                        std::min<size_t>(static_cast<size_t>(got), length));
        }
        if (moved != nullptr && rc == LIBUSB_SUCCESS) {
            *moved = static_cast<uint32_t>(got);
        }
        return kit_result(rc);
    }
    // The endpoint address carries the direction; a caller's direction that disagrees
    // with the pipe is refused rather than guessed.
    const bool pipe_in = (pipe_number & LIBUSB_ENDPOINT_IN) != 0;
    if (pipe_in != (direction == USB_KIT_READ) || pipe_number > 0xFF || length > INT32_MAX) {
        return USB_KIT_ERROR;
    }
    uint8_t type = USB_KIT_PIPE_BULK;
    {
        std::lock_guard<std::mutex> info_lock(device->info_mutex);
        for (uint32_t i = 0; i < device->info.active.num_endpoints; ++i) {
            if (device->info.active.pipes[i].pipe_number == pipe_number) {
                type = device->info.active.pipes[i].type;
            }
        }
    }
    const auto endpoint = static_cast<unsigned char>(pipe_number);
    if (type == USB_KIT_PIPE_INTERRUPT) {
        libusb_fill_interrupt_transfer(transfer, device->handle, endpoint, bytes,
                                       static_cast<int>(length), nullptr, nullptr, timeout_ms);
    } else {
        libusb_fill_bulk_transfer(transfer, device->handle, endpoint, bytes,
                                  static_cast<int>(length), nullptr, nullptr, timeout_ms);
    }
    rc = run_transfer(*device, transfer, timeout_ms);
    if (moved != nullptr) {
        *moved = static_cast<uint32_t>(transfer->actual_length);
    }
    return kit_result(rc);
}

namespace {

// A long write's pieces on libusb transfers, one a slot. Each completion is flagged through
// an atomic as a blocking transfer's is (the callback may run on the kit's notification
// thread); the waiter handles events itself meanwhile.
class LibusbPieces : public usb_pieces::Slots {
  public:
    LibusbPieces(UsbKitDevice *device, unsigned char endpoint, size_t depth)
        : device_(device), endpoint_(endpoint), done_(new std::atomic<bool>[depth]) {
        for (size_t i = 0; i < depth; ++i) {
            transfers_.emplace_back(libusb_alloc_transfer(0));
            ready_ = ready_ && transfers_.back() != nullptr;
            done_[i].store(true);
        }
    }
    bool ready() const { return ready_; }

    uint64_t now_ms() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }

    uint32_t queue(size_t slot, const uint8_t *data, uint32_t length,
                   uint32_t timeout_ms) override {
        libusb_transfer *transfer = transfers_[slot].get();
        // libusb takes one buffer type for both directions; a write does not change it.
        libusb_fill_bulk_transfer(transfer, device_->handle, endpoint_,
                                  const_cast<unsigned char *>(data), static_cast<int>(length),
                                  transfer_finished, &done_[slot], timeout_ms);
        done_[slot].store(false);
        const int rc = libusb_submit_transfer(transfer);
        if (rc != LIBUSB_SUCCESS) {
            done_[slot].store(true);
        }
        return kit_result(rc);
    }

    bool wait(size_t slot, uint32_t timeout_ms) override {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done_[slot].load(std::memory_order_acquire)) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                until - std::chrono::steady_clock::now());
            if (timeout_ms != WAIT_FOREVER && left.count() <= 0) {
                return false;
            }
            const long slice_us = timeout_ms == WAIT_FOREVER
                                      ? EVENT_SLICE_MS * 1000L
                                      : std::min<long>(EVENT_SLICE_MS * 1000L, left.count());
            timeval slice{0, slice_us};
            libusb_handle_events_timeout_completed(device_->context, &slice, nullptr);
        }
        return true;
    }

    void cancel(size_t slot) override { libusb_cancel_transfer(transfers_[slot].get()); }

    uint32_t result(size_t slot, uint32_t *moved) override {
        const libusb_transfer *transfer = transfers_[slot].get();
        *moved = static_cast<uint32_t>(transfer->actual_length);
        return kit_result(transfer_result(transfer));
    }

    void discard(size_t) override {}

  private:
    UsbKitDevice *device_;
    unsigned char endpoint_;
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::vector<LibusbTransfer> transfers_;
    bool ready_ = true;
};

}  // namespace

uint32_t UsbKitWritePieces(UsbKitDeviceHandle device, uint32_t pipe_number, const void *buffer,
                           uint32_t length, uint32_t piece, uint32_t depth, uint32_t timeout_ms,
                           UsbKitProgress progress, void *context, uint32_t *moved) {
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_for_transfer(device, &UsbKitDevice::handle_mutex, moved);
    if (moved == nullptr) {
        return USB_KIT_ERROR;
    }
    if (!lock.owns_lock()) {
        return kit_result(LIBUSB_ERROR_NO_DEVICE);
    }
    if (pipe_number == 0 || (pipe_number & LIBUSB_ENDPOINT_IN) != 0 || pipe_number > 0xFF ||
        depth == 0 || length > INT32_MAX) {
        return USB_KIT_ERROR;
    }
    LibusbPieces slots(device, static_cast<unsigned char>(pipe_number), depth);
    if (!slots.ready()) {
        return USB_KIT_ERROR;
    }
    const TakenTurn turn(*device->turn, device->context);
    const uint32_t result = usb_pieces::write(
        slots,
        {static_cast<const uint8_t *>(buffer), length, piece, depth, timeout_ms, progress, context},
        moved);
    if (result == USB_KIT_TIMEOUT) {
        kit_result(LIBUSB_ERROR_TIMEOUT);  // the whole write's time, perhaps no piece's own
    }
    return result;
}

uint32_t UsbKitClearHalt(UsbKitDeviceHandle device, uint32_t pipe_number) {
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_open(device, &UsbKitDevice::handle_mutex);
    if (!lock.owns_lock() || pipe_number > 0xFF) {
        return USB_KIT_NO_DEVICE;
    }
    return kit_result(libusb_clear_halt(device->handle, static_cast<unsigned char>(pipe_number)));
}

}  // namespace platform
