// The libusb USB kit's console transfer: one read kept pending while keys go out on the same
// device, waited for beside the console keyboard's handle. The record holds the event turn
// for its whole life (usb_kit_internal.h), and the waiting thread handles libusb's events
// itself: under libusb's event lock it polls libusb's descriptors together with the
// keyboard's handle and reaps the completion where it is waited for, with no other thread
// woken. What hotplug queued meanwhile (a departure) is taken up by the notification thread,
// to which the waiter lends the turn for a round.
#include <libusb.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/libusb/libusb_owners.h"
#include "platform/libusb/usb_kit_internal.h"
#include "platform/portable/usb_kit_shared.h"
#include "platform/posix/poll_with_key.h"
#include "platform/usb_kit.h"

namespace platform {

using namespace usb_kit_internal;

struct UsbKitPendingTransfer {
    libusb_context *context = nullptr;
    UsbKitDevice *device = nullptr;  // for a restart: its handle, under its lock
    LibusbTransfer transfer;
    // Set last by the completion, which may run on the notification thread during a lent
    // round: it orders what that thread did to the transfer before the waiter reads it.
    std::atomic<bool> done{true};
    std::shared_ptr<EventTurn> shared_turn;  // outlives `turn`, which refers to it
    std::unique_ptr<TakenTurn> turn;
    // Without hotplug: when the notification thread last had a round to look at the list.
    std::chrono::steady_clock::time_point lent_at;
};

namespace {

using Clock = std::chrono::steady_clock;

// How long a waiter stays out of libusb while another thread handles its events (a device's
// close takes the event lock for a moment) before it looks at the keyboard again.
constexpr int OTHER_HANDLER_WAIT_US = 10000;

void LIBUSB_CALL pending_finished(libusb_transfer *transfer) {
    static_cast<UsbKitPendingTransfer *>(transfer->user_data)
        ->done.store(true, std::memory_order_release);
}

bool is_done(const UsbKitPendingTransfer &pending) {
    return pending.done.load(std::memory_order_acquire);
}

// Milliseconds to `deadline` for a poll, rounded up; WAIT_FOREVER stays so.
uint32_t left_ms(bool forever, Clock::time_point deadline) {
    if (forever) {
        return WAIT_FOREVER;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// Whether `key` is ready now (NO_WAIT_HANDLE: never).
bool key_ready_now(WaitHandle key) {
    std::vector<pollfd> none;
    return key >= 0 && posix::poll_with_key(none, key, 0).key;
}

// Handles libusb's events on this thread until the transfer ends, `key` is ready or
// `timeout_ms` passed. The caller holds the event turn (the record's).
UsbKitWake handle_events_until(UsbKitPendingTransfer &pending, WaitHandle key,
                               uint32_t timeout_ms) {
    libusb_context *const context = pending.context;
    EventTurn &turn = *pending.shared_turn;
    const bool forever = timeout_ms == WAIT_FOREVER;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<pollfd> fds;
    for (;;) {
        if (is_done(pending)) {
            return UsbKitWake::done;
        }
        if (turn.notices.load() ||
            (turn.polling &&
             Clock::now() - pending.lent_at >= std::chrono::milliseconds(POLL_INTERVAL_MS))) {
            pending.turn->lend_for_round();
            pending.lent_at = Clock::now();
            continue;  // the round may have reaped the completion
        }
        uint32_t wait_ms = left_ms(forever, deadline);
        if (turn.polling) {
            wait_ms = std::min<uint32_t>(wait_ms, POLL_INTERVAL_MS);
        }
        if (libusb_try_lock_events(context) != 0) {
            // Another thread handles the events for a moment: wait for its round, then
            // look at the keyboard and the time.
            libusb_lock_event_waiters(context);
            if (!is_done(pending) && libusb_event_handler_active(context) != 0) {
                timeval wait{0, OTHER_HANDLER_WAIT_US};
                libusb_wait_for_event(context, &wait);
            }
            libusb_unlock_event_waiters(context);
        } else if (libusb_event_handling_ok(context) == 0) {
            // A device is being closed: it takes the lock next.
            libusb_unlock_events(context);
            std::this_thread::yield();
        } else {
            fds.clear();
            const libusb_pollfd **polled = libusb_get_pollfds(context);
            for (size_t i = 0; polled != nullptr && polled[i] != nullptr; ++i) {
                fds.push_back({polled[i]->fd, polled[i]->events, 0});
            }
            libusb_free_pollfds(polled);
            // Where libusb's descriptors do not carry its time limits, its next one bounds
            // the poll.
            bool libusb_time = false;
            timeval next{};
            if (libusb_pollfds_handle_timeouts(context) == 0 &&
                libusb_get_next_timeout(context, &next) == 1) {
                const auto next_ms =
                    static_cast<uint32_t>(next.tv_sec * 1000 + (next.tv_usec + 999) / 1000);
                libusb_time = next_ms <= wait_ms;
                wait_ms = std::min(wait_ms, next_ms);
            }
            const posix::PollWake wake = posix::poll_with_key(fds, key, wait_ms);
            if (wake.link || libusb_time) {
                timeval zero{0, 0};
                libusb_handle_events_locked(context, &zero);
            }
            libusb_unlock_events(context);
            if (is_done(pending)) {
                return UsbKitWake::done;
            }
            if (wake.key) {
                return UsbKitWake::other;
            }
            if (!forever && Clock::now() >= deadline) {
                return UsbKitWake::timed_out;
            }
            continue;
        }
        if (is_done(pending)) {
            return UsbKitWake::done;
        }
        if (key_ready_now(key)) {
            return UsbKitWake::other;
        }
        if (!forever && Clock::now() >= deadline) {
            return UsbKitWake::timed_out;
        }
    }
}

// The kit's result for an ended transfer, with what it moved when it succeeded.
uint32_t ended_result(const UsbKitPendingTransfer &pending, uint32_t *moved) {
    const int rc = transfer_result(pending.transfer.get());
    if (moved != nullptr && rc == LIBUSB_SUCCESS) {
        *moved = static_cast<uint32_t>(pending.transfer->actual_length);
    }
    return kit_result(rc);
}

}  // namespace

uint32_t UsbKitStartTransfer(UsbKitDeviceHandle device, uint32_t pipe_number,
                             UsbKitDirection direction, void *buffer, uint32_t length,
                             UsbKitPendingTransfer **pending) {
    const uint32_t opening = usb_kit_shared::begin_start(device, pending);
    if (opening != USB_KIT_OK) {
        return opening;
    }
    const bool pipe_in = (pipe_number & LIBUSB_ENDPOINT_IN) != 0;
    if (pipe_number == 0 || pipe_number > 0xFF || pipe_in != (direction == USB_KIT_READ) ||
        length > INT32_MAX) {
        return USB_KIT_ERROR;
    }
    auto record = std::make_unique<UsbKitPendingTransfer>();
    record->context = device->context;
    record->device = device;
    record->transfer.reset(libusb_alloc_transfer(0));
    if (!record->transfer) {
        return USB_KIT_ERROR;
    }
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_open(device, &UsbKitDevice::handle_mutex);
    if (!lock.owns_lock()) {
        return USB_KIT_NO_DEVICE;
    }
    // Taken before the submission, so that the completion is this thread's to reap.
    record->shared_turn = device->turn;
    record->turn = std::make_unique<TakenTurn>(*record->shared_turn, record->context);
    record->lent_at = Clock::now();
    libusb_fill_bulk_transfer(record->transfer.get(), device->handle,
                              static_cast<unsigned char>(pipe_number),
                              static_cast<unsigned char *>(buffer), static_cast<int>(length),
                              pending_finished, record.get(), 0);
    record->done.store(false, std::memory_order_relaxed);
    const int rc = libusb_submit_transfer(record->transfer.get());
    if (rc != LIBUSB_SUCCESS) {
        return kit_result(rc);
    }
    *pending = record.release();
    return USB_KIT_OK;
}

UsbKitWake UsbKitWaitTransferOr(UsbKitPendingTransfer *pending, WaitHandle other,
                                uint32_t timeout_ms) {
    if (pending == nullptr || is_done(*pending)) {
        return UsbKitWake::done;
    }
    return handle_events_until(*pending, other, timeout_ms);
}

uint32_t UsbKitEndTransfer(UsbKitPendingTransfer *pending, uint32_t *moved) {
    if (!usb_kit_shared::begin_result(pending, moved)) {
        return USB_KIT_ERROR;
    }
    const std::unique_ptr<UsbKitPendingTransfer> record(pending);
    if (!is_done(*record)) {
        libusb_cancel_transfer(record->transfer.get());
        // The cancellation completes through event handling, here.
        while (handle_events_until(*record, NO_WAIT_HANDLE, WAIT_FOREVER) != UsbKitWake::done) {
        }
    }
    return ended_result(*record, moved);
}

uint32_t UsbKitTransferResult(UsbKitPendingTransfer *pending, uint32_t *moved) {
    if (!usb_kit_shared::begin_result(pending, moved) || !is_done(*pending)) {
        return USB_KIT_ERROR;
    }
    return ended_result(*pending, moved);
}

uint32_t UsbKitRestartTransfer(UsbKitPendingTransfer *pending) {
    if (pending == nullptr || !is_done(*pending)) {
        return USB_KIT_ERROR;
    }
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_open(pending->device, &UsbKitDevice::handle_mutex);
    if (!lock.owns_lock()) {
        return USB_KIT_NO_DEVICE;
    }
    pending->done.store(false, std::memory_order_relaxed);
    const int rc = libusb_submit_transfer(pending->transfer.get());
    if (rc != LIBUSB_SUCCESS) {
        pending->done.store(true, std::memory_order_release);
        return kit_result(rc);
    }
    return USB_KIT_OK;
}

}  // namespace platform
