// A long write's queue of pieces over scripted slots: how many are queued at once, that a
// failed, refused or overdue piece ends the write with the pieces after it cancelled and
// nothing queued any more, and what the device is said to have taken.
#include "platform/portable/usb_pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/named_case.h"

namespace {

using platform::USB_KIT_ERROR;
using platform::USB_KIT_NO_DEVICE;
using platform::USB_KIT_OK;
using platform::USB_KIT_TIMEOUT;
using testsupport::PrintTo;

// What becomes of piece n (from 0); pieces not named take 10 ms and succeed.
struct Fate {
    uint32_t queue_result = USB_KIT_OK;  // the kit refuses to queue it
    uint32_t result = USB_KIT_OK;        // how it ends
    bool never_ends = false;             // until cancelled
};

// Slots on a clock of their own: a wait for a piece that ends takes its 10 ms, a wait for
// one that never ends takes the whole time given.
class ScriptedSlots : public platform::usb_pieces::Slots {
  public:
    explicit ScriptedSlots(std::map<int, Fate> fates) : fates_(std::move(fates)) {}

    uint64_t now_ms() override { return now_; }

    uint32_t queue(size_t slot, const uint8_t *, uint32_t length, uint32_t timeout_ms) override {
        EXPECT_FALSE(busy(slot)) << "slot " << slot << " queued while in use";
        const int piece = static_cast<int>(queued.size());
        queued.push_back(length);
        limits.push_back(timeout_ms);
        const Fate fate = fate_of(piece);
        if (fate.queue_result != USB_KIT_OK) {
            return fate.queue_result;
        }
        slots_[slot] = {piece, length, false, false};
        most_in_flight = std::max(most_in_flight, in_flight());
        return USB_KIT_OK;
    }

    bool wait(size_t slot, uint32_t timeout_ms) override {
        Slot &s = slots_.at(slot);
        if (!s.ended) {
            if (fate_of(s.piece).never_ends && !s.cancelled) {
                now_ += timeout_ms;
                return false;
            }
            now_ += 10;
            s.ended = true;
        }
        return true;
    }

    void cancel(size_t slot) override {
        Slot &s = slots_.at(slot);
        if (!s.ended) {
            s.cancelled = true;
            cancelled.push_back(s.piece);
        }
    }

    uint32_t result(size_t slot, uint32_t *moved) override {
        const Slot s = take(slot);
        const uint32_t result = s.cancelled ? USB_KIT_ERROR : fate_of(s.piece).result;
        *moved = result == USB_KIT_OK ? s.length : 0;
        return result;
    }

    void discard(size_t slot) override { discarded.push_back(take(slot).piece); }

    std::vector<uint32_t> queued;  // each queued piece's length, in order
    std::vector<uint32_t> limits;  // and the time it was given
    std::vector<int> cancelled;
    std::vector<int> discarded;
    int most_in_flight = 0;

  private:
    struct Slot {
        int piece;
        uint32_t length;
        bool ended;
        bool cancelled;
    };

    Fate fate_of(int piece) const {
        const auto found = fates_.find(piece);
        return found != fates_.end() ? found->second : Fate{};
    }
    bool busy(size_t slot) const { return slots_.count(slot) != 0; }
    int in_flight() const { return static_cast<int>(slots_.size()); }
    Slot take(size_t slot) {
        EXPECT_TRUE(slots_.at(slot).ended) << "a slot let go before its piece ended";
        const Slot s = slots_.at(slot);
        slots_.erase(slot);
        return s;
    }

    std::map<int, Fate> fates_;
    std::map<size_t, Slot> slots_;
    uint64_t now_ = 1000;
};

struct PiecesCase {
    const char *name;
    uint32_t length;
    uint32_t piece;
    size_t depth;
    uint32_t timeout_ms;
    std::map<int, Fate> fates;
    uint32_t result;
    uint32_t moved;
    std::vector<uint32_t> queued;
    int most_in_flight;
    std::vector<int> cancelled;  // also discarded, in this order
};

class UsbPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(UsbPieces, QueuesUpToTheDepthAndEndsAtTheFirstFailure) {
    const PiecesCase &c = GetParam();
    ScriptedSlots slots(c.fates);
    const std::vector<uint8_t> data(c.length);
    std::vector<uint32_t> told;
    const platform::usb_pieces::Write write{
        data.data(),
        c.length,
        c.piece,
        c.depth,
        c.timeout_ms,
        [](uint32_t moved, void *context) {
            static_cast<std::vector<uint32_t> *>(context)->push_back(moved);
        },
        &told};
    uint32_t moved = 12345;
    EXPECT_EQ(platform::usb_pieces::write(slots, write, &moved), c.result);
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(slots.queued, c.queued);
    EXPECT_EQ(slots.most_in_flight, c.most_in_flight);
    EXPECT_EQ(slots.cancelled, c.cancelled);
    EXPECT_EQ(slots.discarded, c.cancelled) << "each cancelled piece waited for and let go";
    // Progress after every piece the device took, up to what it took in all.
    std::vector<uint32_t> expected_told;
    uint32_t done = 0;
    for (const uint32_t length : c.queued) {
        done += length;
        if (done > c.moved) {
            break;
        }
        expected_told.push_back(done);
        if (done == c.moved) {
            break;
        }
    }
    EXPECT_EQ(told, expected_told);
}

INSTANTIATE_TEST_SUITE_P(
    Write, UsbPieces,
    ::testing::Values(
        // Ten pieces through four slots: four at once, each refill as the oldest ends.
        PiecesCase{"all_good",
                   10 * 100 + 30,
                   100,
                   4,
                   5000,
                   {},
                   USB_KIT_OK,
                   1030,
                   {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 30},
                   4,
                   {}},
        PiecesCase{"fewer_pieces_than_slots",
                   250,
                   100,
                   4,
                   5000,
                   {},
                   USB_KIT_OK,
                   250,
                   {100, 100, 50},
                   3,
                   {}},
        PiecesCase{"one_slot", 250, 100, 1, 5000, {}, USB_KIT_OK, 250, {100, 100, 50}, 1, {}},
        PiecesCase{"nothing_is_one_empty_piece", 0, 100, 4, 5000, {}, USB_KIT_OK, 0, {0}, 1, {}},
        PiecesCase{
            "no_piece_size_is_one_piece", 250, 0, 4, 5000, {}, USB_KIT_OK, 250, {250}, 1, {}},
        // Piece 2 fails while 3, 4 and 5 wait behind it: they are cancelled, and nothing is
        // queued after.
        PiecesCase{"failed_piece",
                   1000,
                   100,
                   4,
                   5000,
                   {{2, Fate{USB_KIT_OK, USB_KIT_ERROR, false}}},
                   USB_KIT_ERROR,
                   200,
                   {100, 100, 100, 100, 100, 100},
                   4,
                   {3, 4, 5}},
        PiecesCase{"device_gone",
                   1000,
                   100,
                   4,
                   5000,
                   {{0, Fate{USB_KIT_OK, USB_KIT_NO_DEVICE, false}}},
                   USB_KIT_NO_DEVICE,
                   0,
                   {100, 100, 100, 100},
                   4,
                   {1, 2, 3}},
        // The kit refuses to queue piece 5: the three still queued before it are cancelled.
        PiecesCase{"refused_piece",
                   1000,
                   100,
                   4,
                   5000,
                   {{5, Fate{USB_KIT_ERROR, USB_KIT_OK, false}}},
                   USB_KIT_ERROR,
                   200,
                   {100, 100, 100, 100, 100, 100},
                   4,
                   {2, 3, 4}},
        // Piece 1 never ends: the whole write's time runs out waiting for it.
        PiecesCase{"overdue_piece",
                   1000,
                   100,
                   4,
                   500,
                   {{1, Fate{USB_KIT_OK, USB_KIT_OK, true}}},
                   USB_KIT_TIMEOUT,
                   100,
                   {100, 100, 100, 100, 100},
                   4,
                   {1, 2, 3, 4}}),
    testsupport::CaseName());

// Every piece is given what is left of the whole write's time when it is queued.
TEST(UsbPiecesTime, EachPieceGetsWhatIsLeftOfTheWhole) {
    ScriptedSlots slots({});
    const std::vector<uint8_t> data(600);
    uint32_t moved = 0;
    EXPECT_EQ(platform::usb_pieces::write(slots, {data.data(), 600, 100, 2, 1000, nullptr, nullptr},
                                          &moved),
              USB_KIT_OK);
    // Two at once; each wait takes 10 ms, and a piece is queued after each.
    EXPECT_EQ(slots.limits, (std::vector<uint32_t>{1000, 1000, 990, 980, 970, 960}));
}

}  // namespace
