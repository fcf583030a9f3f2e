/* Put before the system's USB library (LD_PRELOAD): its start fails as it does where the
   library finds no USB support, so that the tool's message for that case can be seen. */
#include <libusb.h>

int LIBUSB_CALL libusb_init(libusb_context **context) {
    (void)context;
    return LIBUSB_ERROR_NO_MEM;
}
