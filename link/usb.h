// The USB bulk link to the older targets' boot ROM and, after the start, to the image:
// OUT pipe 0x01 and IN pipe 0x82 of interface 0, reached through the USB driver kit.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/event.h"
#include "platform/usb_kit.h"

struct USB_ATTACH_CONTEXT {
    uint32_t interface_number;
    uint32_t alternate_setting;
    // Written by the kit's thread (attach, detach) and read by the main thread (transfers).
    std::atomic<platform::UsbKitDeviceHandle> device;
    platform::Event *attach_event;
    int32_t set_interface_result;
};

extern int32_t g_usb_device_index;
extern int32_t g_usb_attach_wait;
extern int32_t g_usb_transfer_timeout;
extern USB_ATTACH_CONTEXT g_usb_attach_ctx;
extern platform::UsbKitDriverHandle g_usb_driver;
extern int g_usb_opened;
extern const uint32_t g_usb_write_pipe;  // 0x01
extern const uint32_t g_usb_read_pipe;   // 0x82

enum USB_DIRECTION { USB_WRITE = 0, USB_READ = 1 };

void SetUSBDeviceIndex(int32_t index);
void SetUSBTimeouts(int32_t attach_wait_seconds, int32_t transfer_timeout_ms);
int OpenUSB();
// Why the last OpenUSB failed: the ids looked for and what is on the bus (none such; one
// this user may not open, with the udev rule to install; one claimed by another program).
const char *USBOpenFailure();
int USBAttachCallback(platform::UsbKitDeviceHandle device,
                      const platform::UsbKitDeviceInfo *description, void *context);
void USBDetachCallback(platform::UsbKitDeviceHandle device, void *context);
int USBPipeTransfer(USB_DIRECTION direction, uint32_t pipe, uint8_t *buffer, uint32_t length,
                    int32_t timeout_ms);
int WriteUSB(uint32_t length, const uint8_t *buffer, int32_t timeout_ms);
int ReadUSB(uint32_t length, uint8_t *buffer, int32_t timeout_ms);
void CloseUSB();
// 1 once the open device has left the bus (detached, or a transfer found no device).
int USBDeviceGone();
