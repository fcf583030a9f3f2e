// USB bus paths: formed from the bus and port numbers, and the -usb-path filter.
#include "platform/usb_bus_path.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(UsbBusPath, FormedFromBusAndPortsAndFiltered) {
    const uint8_t ports[] = {2, 3, 14};
    EXPECT_EQ(platform::usb_bus_path(1, ports, 1), "1-2");
    EXPECT_EQ(platform::usb_bus_path(12, ports, 3), "12-2.3.14");
    EXPECT_TRUE(platform::usb_bus_path_allowed("9-9"));
    platform::usb_set_bus_path_filter("1-2.3");
    EXPECT_TRUE(platform::usb_bus_path_allowed("1-2.3"));
    EXPECT_FALSE(platform::usb_bus_path_allowed("1-2"));
    EXPECT_FALSE(platform::usb_bus_path_allowed("1-2.3.1"));
    platform::usb_set_bus_path_filter("");
    EXPECT_TRUE(platform::usb_bus_path_allowed("1-2"));
}

}  // namespace
