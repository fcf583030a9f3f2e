// The end of a description copied by usb_kit_shared::copy_device_info, the same for every kit.
#include "platform/portable/usb_kit_shared.h"

namespace platform {

void UsbKitPutDeviceInfo(UsbKitDeviceInfo *info) {
    delete info;
}

}  // namespace platform
