// Range bounds of every kind, the address check's message, the DCD fill's layout and byte
// order, and the image patch that touches the DCD area alone.
#include "target/dcd_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/shared_types.h"
#include "target/target_profile.h"

namespace {

// Pins down which addresses each target kind accepts and which bytes a list of nodes leaves in an
// image. The address cases call the range check directly, with the kind's own table or with
// kelb's. The layout cases go through DcdFill, whose run() sets the two routing globals, resets
// the shared tables, fills them and then patches a patterned image, in that order. The patch call
// is given no kind, so it depends on g_target_type being set beforehand. Expected bytes are
// written out by offset, so a slot that moves or changes byte order shows up.
struct RangeCase {
    TARGET_TYPE kind;
    uint32_t address;
    bool valid;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of RangeCase.
// The kind is written before std::hex takes effect, so only the address is in hexadecimal.
void PrintTo(const RangeCase &c, std::ostream *os) {
    *os << "kind " << c.kind << " 0x" << std::hex << c.address;
}

class RangeBounds : public testing::TestWithParam<RangeCase> {};

// addr_in_ranges answers 0 for an address inside a range and -1 for one outside, so `valid` is
// turned into that code before the comparison.
TEST_P(RangeBounds, AddressAgainstTheKindsTable) {
    const RangeCase &c = GetParam();
    const ADDR_RANGE_TABLE *table = target_profile(c.kind)->ranges;
    EXPECT_EQ(addr_in_ranges(c.address, table->count, table->ranges), c.valid ? 0 : -1)
        << std::hex << c.address;
}

// Both ends of a range belong to it: for kelb 0x53FD4000 and 0x53FD7FFF pass, while 0x53FD3FFF and
// 0x53FD8000, one byte to either side, do not. The later family's rows are spread over its four
// kinds, so a given address is tried on one kind only. Its row for 0xFFFFFFFF matters because an
// end computed as one past that address would wrap to 0 in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Bounds, RangeBounds,
    testing::Values(
        // kelb: every range's ends and the addresses just outside them.
        RangeCase{TARGET_KELB, 0x53FD4000, true}, RangeCase{TARGET_KELB, 0x53FD7FFF, true},
        RangeCase{TARGET_KELB, 0x53FD3FFF, false}, RangeCase{TARGET_KELB, 0x53FD8000, false},
        RangeCase{TARGET_KELB, 0x63FDA000, true}, RangeCase{TARGET_KELB, 0x63FDAFFF, true},
        RangeCase{TARGET_KELB, 0x63FDB000, false}, RangeCase{TARGET_KELB, 0x53FA8000, true},
        RangeCase{TARGET_KELB, 0x53FABFFF, true}, RangeCase{TARGET_KELB, 0x53FAC000, false},
        RangeCase{TARGET_KELB, 0x63FD9000, true}, RangeCase{TARGET_KELB, 0x63FD8FFF, false},
        RangeCase{TARGET_KELB, 0x53F80000, true}, RangeCase{TARGET_KELB, 0x53F7FFFF, false},
        RangeCase{TARGET_KELB, 0x53F93FFF, true}, RangeCase{TARGET_KELB, 0x53F94000, false},
        RangeCase{TARGET_KELB, 0x53FDC000, true}, RangeCase{TARGET_KELB, 0x53FE7FFF, true},
        RangeCase{TARGET_KELB, 0x53FE8000, false}, RangeCase{TARGET_KELB, 0xF801DC00, true},
        RangeCase{TARGET_KELB, 0xF801DFFF, true}, RangeCase{TARGET_KELB, 0xF801E000, false},
        RangeCase{TARGET_KELB, 0x73FA88A0, false},
        // kela: range 4 starts later than kelb's.
        RangeCase{TARGET_KELA, 0x73F80000, false}, RangeCase{TARGET_KELA, 0x73F83FFF, false},
        RangeCase{TARGET_KELA, 0x73F84000, true}, RangeCase{TARGET_KELA, 0x73F93FFF, true},
        RangeCase{TARGET_KELA, 0x73FD4000, true}, RangeCase{TARGET_KELA, 0x73FD8000, false},
        RangeCase{TARGET_KELA, 0x83FDAFFF, true}, RangeCase{TARGET_KELA, 0x83FD9000, true},
        RangeCase{TARGET_KELA, 0x73FABFFF, true}, RangeCase{TARGET_KELA, 0x1FFFDC00, true},
        RangeCase{TARGET_KELA, 0x1FFFEFFF, true}, RangeCase{TARGET_KELA, 0x1FFFF000, false},
        RangeCase{TARGET_KELA, 0x1FFFDBFF, false},
        // later family, all four tables.
        RangeCase{TARGET_KELV1, 0xFFFFFFFF, true}, RangeCase{TARGET_KELV2, 0x10000000, true},
        RangeCase{TARGET_KELV3, 0x0FFEFFFF, true}, RangeCase{TARGET_KELV4, 0x0FFF0000, false},
        RangeCase{TARGET_KELV1, 0x00937FF0, true}, RangeCase{TARGET_KELV2, 0x00937FF4, false},
        RangeCase{TARGET_KELV3, 0x00916FFF, false}, RangeCase{TARGET_KELV4, 0x00000000, false},
        RangeCase{TARGET_KELV1, 0x020E3FFF, true}, RangeCase{TARGET_KELV2, 0x020E4000, false},
        RangeCase{TARGET_KELV3, 0x020C4000, true}, RangeCase{TARGET_KELV4, 0x021B7FFF, true},
        RangeCase{TARGET_KELV1, 0x021B8000, false}, RangeCase{TARGET_KELV2, 0x08000000, true}));

// With a count of 0 the range pointer may be null, so it must not be read before the count is
// looked at.
TEST(AddressCheck, EmptyTableRefusesEverything) {
    EXPECT_EQ(addr_in_ranges(0, 0, nullptr), -1);
}

// The first node is in range and carries the value 0xFFFFFFFF, which must not count against it.
// The second lies one byte past the range that ends at 0x53FD7FFF. The third is bad too, but the
// check stops at the second, so the output holds a single line.
TEST(AddressCheck, FirstBadNodeIsNamedAndValuesAreIgnored) {
    const DCD_NODE nodes[] = {{0x53FD4000, 0xFFFFFFFF}, {0x53FD8000, 0}, {0x00000001, 0}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_dcd_addresses(nodes, 3, g_kelb_range_table.count, g_kelb_range_table.ranges),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "dcd address 0x53fd8000 out of valid range.\n");

    // One capture spans both calls: a list cut to its good node and an empty list each pass
    // without printing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_dcd_addresses(nodes, 1, g_kelb_range_table.count, g_kelb_range_table.ranges),
              0);
    EXPECT_EQ(check_dcd_addresses(nodes, 0, g_kelb_range_table.count, g_kelb_range_table.ranges),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Takes ints so that expected bytes can be written as plain literals; a value above 0xFF would
// lose its upper bits in the cast.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list)
        v.push_back(static_cast<uint8_t>(b));
    return v;
}

// Copies n bytes starting at `from`. Nothing checks the range, so from + n must not exceed the
// image size.
std::vector<uint8_t> slice(const std::vector<uint8_t> &image, size_t from, size_t n) {
    return {image.begin() + static_cast<long>(from), image.begin() + static_cast<long>(from + n)};
}

// A recognisable image: byte i holds (i * 7 + 3) mod 256.
std::vector<uint8_t> pattern_image(size_t size) {
    // Since 7 is odd, 256 bytes in a row hold 256 different values, so bytes shifted by less than
    // 256 places do not match the pattern. Byte 52, for example, is 52 * 7 + 3 = 367, stored as
    // 111.
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    return image;
}

// Saves the target kind and the USB switch before each test and puts them back afterwards, also
// when an assertion ended the test early. The tests may therefore assign these globals directly.
class DcdFill : public testing::Test {
  protected:
    void SetUp() override {
        saved_target_ = g_target_type;
        saved_usb_ = g_use_usb;
    }
    void TearDown() override {
        g_target_type = saved_target_;
        g_use_usb = saved_usb_;
    }

    // Resets, fills with `nodes` and patches a pattern image; returns the image and what
    // was printed.
    std::pair<std::vector<uint8_t>, std::string> run(TARGET_TYPE kind, int use_usb,
                                                     const std::vector<DCD_NODE> &nodes,
                                                     size_t image_size = 4096) {
        // Both globals are set before the reset and the patch, because neither of those calls
        // takes the kind as an argument.
        g_target_type = kind;
        g_use_usb = use_usb;
        std::vector<uint8_t> image = pattern_image(image_size);
        testing::internal::CaptureStdout();
        // EXPECT is used here because the ASSERT macros return without a value, which a function
        // with a result does not allow.
        EXPECT_EQ(reset_dcd_tables(), 0);
        fill_dcd_table(nodes.data(), static_cast<uint32_t>(nodes.size()), use_usb != 0);
        EXPECT_EQ(patch_image_dcd(image.data(), image.size()), 0);
        return {image, testing::internal::GetCapturedStdout()};
    }

    // The area is the half-open span [from, to), so byte `to` itself must still hold the pattern.
    // The ASSERT stops at the first changed byte but leaves only this helper, not the test that
    // called it.
    void expect_outside_area_unchanged(const std::vector<uint8_t> &image, size_t from, size_t to) {
        const std::vector<uint8_t> original = pattern_image(image.size());
        for (size_t i = 0; i < image.size(); ++i) {
            if (i < from || i >= to) {
                ASSERT_EQ(image[i], original[i]) << "byte " << i << " outside the DCD area";
            }
        }
    }

  private:
    TARGET_TYPE saved_target_ = TARGET_NONE;
    int saved_usb_ = 0;
};

// Kelb slots are 8 bytes, address then value, both big-endian: the filler writes 0xDEADC0DE to
// 0xF801DC00, the flag 0x55AA55AA to 0xF801DC10.
const std::vector<uint8_t> KELB_FILLER = bytes({0xF8, 0x01, 0xDC, 0x00, 0xDE, 0xAD, 0xC0, 0xDE});
const std::vector<uint8_t> KELB_FLAG = bytes({0xF8, 0x01, 0xDC, 0x10, 0x55, 0xAA, 0x55, 0xAA});
// Kela slots are 12 bytes: a word holding 4, then address and value, all little-endian. The same
// filler value goes to 0x1FFFDC00 and the same flag value to 0x1FFFDC10.
const std::vector<uint8_t> KELA_FILLER =
    bytes({0x04, 0, 0, 0, 0x00, 0xDC, 0xFF, 0x1F, 0xDE, 0xC0, 0xAD, 0xDE});
const std::vector<uint8_t> KELA_FLAG =
    bytes({0x04, 0, 0, 0, 0x10, 0xDC, 0xFF, 0x1F, 0xAA, 0x55, 0xAA, 0x55});

// The area runs from byte 52 to 1652, which is 200 slots of 8 bytes. Three nodes end at byte 76
// and 189 fillers follow up to 1588, so the flag sits in slot 192, right behind the 192 slots open
// to a script. Seven more fillers close the area.
TEST_F(DcdFill, KelbUsbRunLayout) {
    const std::vector<DCD_NODE> nodes = {
        {0x53FD4000, 0x01020304}, {0x63FDA010, 0xA0B0C0D0}, {0x53F80004, 0x00000200}};
    auto [image, out] = run(TARGET_KELB, 1, nodes);
    EXPECT_EQ(out, "USB valid flag for kelb set.\n");
    EXPECT_EQ(slice(image, 52, 24),
              bytes({0x53, 0xFD, 0x40, 0x00, 0x01, 0x02, 0x03, 0x04, 0x63, 0xFD, 0xA0, 0x10,
                     0xA0, 0xB0, 0xC0, 0xD0, 0x53, 0xF8, 0x00, 0x04, 0x00, 0x00, 0x02, 0x00}));
    for (size_t at = 76; at < 1588; at += 8) {
        ASSERT_EQ(slice(image, at, 8), KELB_FILLER) << at;
    }
    EXPECT_EQ(slice(image, 1588, 8), KELB_FLAG);
    for (size_t at = 1596; at < 1652; at += 8) {
        ASSERT_EQ(slice(image, at, 8), KELB_FILLER) << at;
    }
    expect_outside_area_unchanged(image, 52, 1652);
}

TEST_F(DcdFill, KelbSerialRunHasNoFlag) {
    auto [image, out] = run(TARGET_KELB, 0, {{0x53FD4000, 1}});
    EXPECT_EQ(out, "");
    EXPECT_EQ(slice(image, 1588, 8), KELB_FILLER);
}

// 192 nodes are the most that fit before the flag: the last one starts at 52 + 8 * 191 = 1580 and
// ends where the flag begins.
TEST_F(DcdFill, KelbFullScriptStopsBeforeTheFlagSlot) {
    std::vector<DCD_NODE> nodes(192, DCD_NODE{0x53FD4000, 0x11223344});
    auto [image, out] = run(TARGET_KELB, 1, nodes);
    EXPECT_EQ(slice(image, 52 + 8 * 191, 8),
              bytes({0x53, 0xFD, 0x40, 0x00, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(slice(image, 1588, 8), KELB_FLAG);
    EXPECT_EQ(slice(image, 1596, 8), KELB_FILLER);
}

TEST_F(DcdFill, KelbEmptyScriptStillPatches) {
    auto [image, out] = run(TARGET_KELB, 0, {});
    for (size_t at = 52; at < 1652; at += 8) {
        ASSERT_EQ(slice(image, at, 8), KELB_FILLER) << at;
    }
    expect_outside_area_unchanged(image, 52, 1652);
}

// The image is 1668 bytes, the smallest size kela accepts, so its area ends with the image and
// only bytes 0 to 35 lie outside. The flag is in slot 128, at 36 + 12 * 128 = 1572, and the last
// filler in slot 135, at 1656. Unlike kelb, kela sets the flag without printing a line.
TEST_F(DcdFill, KelaTriplesLittleEndianAndQuietFlag) {
    auto [image, out] = run(TARGET_KELA, 1, {{0x73FD4000, 0x01020304}, {0x83FDA000, 5}}, 1668);
    EXPECT_EQ(out, "");
    EXPECT_EQ(slice(image, 36, 24),
              bytes({0x04, 0, 0, 0, 0x00, 0x40, 0xFD, 0x73, 0x04, 0x03, 0x02, 0x01,
                     0x04, 0, 0, 0, 0x00, 0xA0, 0xFD, 0x83, 0x05, 0,    0,    0}));
    EXPECT_EQ(slice(image, 60, 12), KELA_FILLER);
    EXPECT_EQ(slice(image, 1572, 12), KELA_FLAG);
    EXPECT_EQ(slice(image, 1584, 12), KELA_FILLER);
    EXPECT_EQ(slice(image, 1656, 12), KELA_FILLER);
    expect_outside_area_unchanged(image, 36, 1668);
}

TEST_F(DcdFill, KelaSerialRunHasFillerInTheFlagSlot) {
    auto [image, out] = run(TARGET_KELA, 0, {});
    EXPECT_EQ(slice(image, 1572, 12), KELA_FILLER);
}

// One byte short is enough for a refusal, and the refusal comes before any write. The sizes 1 and
// 0 also fix the wording: "1 byte", but "0 bytes".
TEST_F(DcdFill, ShortImageIsRefusedUntouched) {
    struct {
        TARGET_TYPE kind;
        size_t size;
        const char *line;
    } cases[] = {
        {TARGET_KELB, 1651, "The image is 1651 bytes long, but its DCD area ends at byte 1652.\n"},
        {TARGET_KELA, 1667, "The image is 1667 bytes long, but its DCD area ends at byte 1668.\n"},
        {TARGET_KELB, 1, "The image is 1 byte long, but its DCD area ends at byte 1652.\n"},
        {TARGET_KELB, 0, "The image is 0 bytes long, but its DCD area ends at byte 1652.\n"}};
    for (const auto &c : cases) {
        g_target_type = c.kind;
        g_use_usb = 0;
        reset_dcd_tables();
        std::vector<uint8_t> image = pattern_image(c.size);
        testing::internal::CaptureStdout();
        EXPECT_EQ(patch_image_dcd(image.data(), image.size()), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(image, pattern_image(c.size));
    }
}

// 100 bytes would be far too short for the older kinds, yet the call returns 0: for this kind
// neither the length check nor the patch applies.
TEST_F(DcdFill, LaterFamilyImageIsNotPatched) {
    g_target_type = TARGET_KELV2;
    std::vector<uint8_t> image = pattern_image(100);
    EXPECT_EQ(patch_image_dcd(image.data(), image.size()), 0);
    EXPECT_EQ(image, pattern_image(100));
}

}  // namespace
