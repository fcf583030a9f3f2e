// The types and the flag that every layer shares: a script line's node, and whether the run
// goes over USB.
#pragma once

#include <cstdint>

// One setmem line of a DDR script, host byte order.
struct DCD_NODE {
    uint32_t address;
    uint32_t value;
};

// 1 once "-usb" or "-t kelv" was given; stays set for the run. Set by the option parser;
// read through link_in_use() (link/device.h), the one place that decides the link, and by
// the entry routine's checks of the options.
extern int g_use_usb;
