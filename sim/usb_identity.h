// How a simulated board shows itself on any USB bus, emulated or real: the identifiers its
// boot ROM answers to, and the later family's vendor-defined HID report descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/board.h"
#include "target/target_profile.h"

namespace sim {

// The board's identifiers: the ones it was given, else those of its kind's ROM.
uint16_t usb_vendor_of(const BoardConfig &config);
uint16_t usb_product_of(const BoardConfig &config);

// A vendor-defined report descriptor with input reports of `in` and output reports of
// `out` payload bytes, each under identifiers 1 and 2.
std::vector<uint8_t> hid_report_descriptor(unsigned in, unsigned out);

// The HID class descriptor that follows the interface descriptor, naming one report
// descriptor of `report_descriptor_length` bytes.
std::vector<uint8_t> hid_class_descriptor(size_t report_descriptor_length);

}  // namespace sim
