// The libusb USB kit's console transfer: reads kept queued while keys go out on the same
// device, waited for beside the console keyboard's handle. Several reads of the whole
// length are in flight at once, each in a buffer of its own, so that a bus whose round trip
// is long (USB/IP) brings the board's characters a queue at a time and not one read a round
// trip; they end in the order they were queued, the oldest is the one the console waits
// for, and its data goes to the caller's buffer. The record holds the event turn for its
// whole life (usb_kit_internal.h), and the waiting thread handles libusb's events itself:
// under libusb's event lock it polls libusb's descriptors together with the keyboard's
// handle and reaps the completions where they are waited for, with no other thread woken.
// What hotplug queued meanwhile (a departure) is taken up by the notification thread, to
// which the waiter lends the turn for a round.
#include <libusb.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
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

// One read of the queue, with its own buffer.
struct ConsoleRead {
    LibusbTransfer transfer;
    std::vector<uint8_t> buffer;
    // Set last by the completion, which may run on the notification thread during a lent
    // round: it orders what that thread did to the transfer before the waiter reads it.
    std::atomic<bool> done{true};
};

struct UsbKitPendingTransfer {
    libusb_context *context = nullptr;
    UsbKitDevice *device = nullptr;  // for a restart: its handle, under its lock
    uint8_t pipe = 0;
    uint8_t *caller_buffer = nullptr;  // where the oldest read's data goes
    std::vector<ConsoleRead> reads;
    std::deque<size_t> queued;  // reads submitted, oldest first (ended or not)
    std::vector<size_t> free_reads;
    // The kit's result when no read could be queued at all (a restart that failed).
    uint32_t unqueued_result = USB_KIT_OK;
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

// Reads in flight at once. A board's characters come a packet a read when it writes them
// one by one; a queue this deep carries a banner of a few hundred characters over a
// round trip of 20 ms in well under half a second.
constexpr size_t CONSOLE_DEPTH = 32;

void LIBUSB_CALL pending_finished(libusb_transfer *transfer) {
    static_cast<ConsoleRead *>(transfer->user_data)->done.store(true, std::memory_order_release);
}

// Whether the oldest read has ended (or none is queued): what the console waits for.
bool is_done(const UsbKitPendingTransfer &pending) {
    return pending.queued.empty() ||
           pending.reads[pending.queued.front()].done.load(std::memory_order_acquire);
}

// Whether every queued read from the `first`-th on has ended.
bool ended_from(const UsbKitPendingTransfer &pending, size_t first) {
    for (size_t i = first; i < pending.queued.size(); ++i) {
        if (!pending.reads[pending.queued[i]].done.load(std::memory_order_acquire)) {
            return false;
        }
    }
    return true;
}

// Submits every free read, in order, behind those queued. The caller holds the device's
// handle lock. USB_KIT_OK when at least one read is queued afterwards; else the failure.
uint32_t queue_free_reads(UsbKitPendingTransfer &pending) {
    int failure = LIBUSB_SUCCESS;
    while (!pending.free_reads.empty() && failure == LIBUSB_SUCCESS) {
        const size_t index = pending.free_reads.back();
        ConsoleRead &read = pending.reads[index];
        read.done.store(false, std::memory_order_relaxed);
        failure = libusb_submit_transfer(read.transfer.get());
        if (failure != LIBUSB_SUCCESS) {
            read.done.store(true, std::memory_order_release);
            break;
        }
        pending.free_reads.pop_back();
        pending.queued.push_back(index);
    }
    if (pending.queued.empty() && failure != LIBUSB_SUCCESS) {
        pending.unqueued_result = kit_result(failure);
        return pending.unqueued_result;
    }
    pending.unqueued_result = USB_KIT_OK;
    return USB_KIT_OK;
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
template <typename Done>
UsbKitWake handle_events_until(UsbKitPendingTransfer &pending, Done done, WaitHandle key,
                               uint32_t timeout_ms) {
    libusb_context *const context = pending.context;
    EventTurn &turn = *pending.shared_turn;
    const bool forever = timeout_ms == WAIT_FOREVER;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<pollfd> fds;
    for (;;) {
        if (done()) {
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
            if (!done() && libusb_event_handler_active(context) != 0) {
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
            if (done()) {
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
        if (done()) {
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

// Ends every queued read (cancelled when it has not completed yet) and lets them go, all
// but the oldest when `keep_oldest`. The caller holds the event turn.
void end_reads(UsbKitPendingTransfer &pending, bool keep_oldest) {
    const size_t kept = keep_oldest && !pending.queued.empty() ? 1 : 0;
    for (size_t i = kept; i < pending.queued.size(); ++i) {
        ConsoleRead &read = pending.reads[pending.queued[i]];
        if (!read.done.load(std::memory_order_acquire)) {
            libusb_cancel_transfer(read.transfer.get());
        }
    }
    // The cancellations complete through event handling, here.
    while (handle_events_until(
               pending, [&pending, kept] { return ended_from(pending, kept); }, NO_WAIT_HANDLE,
               WAIT_FOREVER) != UsbKitWake::done) {
    }
    while (pending.queued.size() > kept) {
        pending.free_reads.push_back(pending.queued.back());
        pending.queued.pop_back();
    }
}

// The kit's result for the oldest read, ended, with what it moved (copied to the caller's
// buffer) when it succeeded.
uint32_t ended_result(const UsbKitPendingTransfer &pending, uint32_t *moved) {
    if (pending.queued.empty()) {
        return pending.unqueued_result;
    }
    const ConsoleRead &read = pending.reads[pending.queued.front()];
    const int rc = transfer_result(read.transfer.get());
    if (rc == LIBUSB_SUCCESS) {
        const auto length = static_cast<uint32_t>(read.transfer->actual_length);
        if ((pending.pipe & LIBUSB_ENDPOINT_IN) != 0) {
            std::memcpy(pending.caller_buffer, read.buffer.data(), length);
        }
        if (moved != nullptr) {
            *moved = length;
        }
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
    record->pipe = static_cast<uint8_t>(pipe_number);
    record->caller_buffer = static_cast<uint8_t *>(buffer);
    // The reads are only for the console's characters: a write keeps one transfer.
    const size_t depth = direction == USB_KIT_READ ? CONSOLE_DEPTH : 1;
    record->reads = std::vector<ConsoleRead>(depth);
    for (size_t i = depth; i-- > 0;) {
        ConsoleRead &read = record->reads[i];
        read.transfer.reset(libusb_alloc_transfer(0));
        if (!read.transfer) {
            return USB_KIT_ERROR;
        }
        read.buffer.resize(length);
        if (direction == USB_KIT_WRITE) {
            std::memcpy(read.buffer.data(), buffer, length);
        }
        record->free_reads.push_back(i);
    }
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_open(device, &UsbKitDevice::handle_mutex);
    if (!lock.owns_lock()) {
        return USB_KIT_NO_DEVICE;
    }
    for (ConsoleRead &read : record->reads) {
        libusb_fill_bulk_transfer(read.transfer.get(), device->handle, record->pipe,
                                  read.buffer.data(), static_cast<int>(length), pending_finished,
                                  &read, 0);
    }
    // Taken before the submission, so that the completions are this thread's to reap.
    record->shared_turn = device->turn;
    record->turn = std::make_unique<TakenTurn>(*record->shared_turn, record->context);
    record->lent_at = Clock::now();
    const uint32_t queued = queue_free_reads(*record);
    if (queued != USB_KIT_OK) {
        return queued;
    }
    *pending = record.release();
    return USB_KIT_OK;
}

UsbKitWake UsbKitWaitTransferOr(UsbKitPendingTransfer *pending, WaitHandle other,
                                uint32_t timeout_ms) {
    if (pending == nullptr || is_done(*pending)) {
        return UsbKitWake::done;
    }
    return handle_events_until(
        *pending, [pending] { return is_done(*pending); }, other, timeout_ms);
}

uint32_t UsbKitEndTransfer(UsbKitPendingTransfer *pending, uint32_t *moved) {
    if (!usb_kit_shared::begin_result(pending, moved)) {
        return USB_KIT_ERROR;
    }
    const std::unique_ptr<UsbKitPendingTransfer> record(pending);
    if (!record->queued.empty()) {
        // The oldest's result counts; those behind it are let go.
        end_reads(*record, true);
        ConsoleRead &oldest = record->reads[record->queued.front()];
        if (!oldest.done.load(std::memory_order_acquire)) {
            libusb_cancel_transfer(oldest.transfer.get());
            while (handle_events_until(
                       *record, [&record] { return is_done(*record); }, NO_WAIT_HANDLE,
                       WAIT_FOREVER) != UsbKitWake::done) {
            }
        }
    }
    return ended_result(*record, moved);
}

uint32_t UsbKitTransferResult(UsbKitPendingTransfer *pending, uint32_t *moved) {
    if (!usb_kit_shared::begin_result(pending, moved) || !is_done(*pending)) {
        return USB_KIT_ERROR;
    }
    const uint32_t result = ended_result(*pending, moved);
    if (result != USB_KIT_OK) {
        // A failed read ends the queue, as the one transfer did: the reads behind it bring
        // nothing (a gone board, a halted pipe) and are cancelled.
        end_reads(*pending, true);
    }
    return result;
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
    // The oldest read has been taken: it goes to the back of the queue, with any read let
    // go after a failure.
    if (!pending->queued.empty()) {
        pending->free_reads.push_back(pending->queued.front());
        pending->queued.pop_front();
    }
    return queue_free_reads(*pending);
}

}  // namespace platform
