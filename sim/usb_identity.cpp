#include "sim/usb_identity.h"

namespace sim {

namespace {

// Low byte first, as USB orders its 16-bit fields: 0x0141 goes out as 41 01.
void put16(std::vector<uint8_t> &out, unsigned value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// The identifiers `kind`'s boot ROM answers to, as its profile gives them: the older pair's
// row of the identifier table, the variants' HID product under the family's vendor. The
// table's own rows, not the overrides a host may apply: a board's ROM knows none.
USB_ID rom_usb_id(TARGET_TYPE kind) {
    const TARGET_PROFILE *profile = target_profile(kind);
    if (profile != nullptr && profile->usb_id_row >= 0) {
        return USB_ID_TABLE[profile->usb_id_row];
    }
    return {ROM_USB_VENDOR_ID, profile != nullptr ? profile->hid_product_id : uint16_t{0}};
}

}  // namespace

uint16_t usb_product_of(const BoardConfig &config) {
    return config.product_id != 0 ? config.product_id : rom_usb_id(config.kind).product_id;
}

uint16_t usb_vendor_of(const BoardConfig &config) {
    return config.vendor_id != 0 ? config.vendor_id : rom_usb_id(config.kind).vendor_id;
}

std::vector<uint8_t> hid_report_descriptor(unsigned in, unsigned out) {
    std::vector<uint8_t> d = {0x06, 0x00, 0xFF,  // usage page: vendor defined
                              0x09, 0x01,        // usage
                              0xA1, 0x01,        // collection: application
                              0x15, 0x00,        // logical minimum 0
                              0x26, 0xFF, 0x00,  // logical maximum 255
                              0x75, 0x08};       // report size: 8 bits
    for (const uint8_t id : {uint8_t{1}, uint8_t{2}}) {
        // 0x96 announces two bytes of data, so put16() must follow directly: a count of 1024
        // becomes 00 04.
        d.insert(d.end(), {0x85, id, 0x09, 0x01, 0x96});  // report id, usage, report count
        put16(d, in);
        d.insert(d.end(), {0x81, 0x02, 0x09, 0x01, 0x96});  // input; usage, report count
        put16(d, out);
        d.insert(d.end(), {0x91, 0x02});  // output
    }
    d.push_back(0xC0);  // end collection
    return d;
}

std::vector<uint8_t> hid_class_descriptor(size_t report_descriptor_length) {
    // HID 1.11, no country, one descriptor: the report descriptor (type 0x22).
    std::vector<uint8_t> d = {9, 0x21, 0x11, 0x01, 0, 1, 0x22};
    d.push_back(static_cast<uint8_t>(report_descriptor_length & 0xFF));
    d.push_back(static_cast<uint8_t>(report_descriptor_length >> 8));
    return d;
}

}  // namespace sim
