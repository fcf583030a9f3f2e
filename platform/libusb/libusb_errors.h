// libusb's error codes as the system's errno codes, so that a failure's code reads as every
// other system error (error_text gives its words).
#pragma once

#include <libusb.h>

#include <cerrno>

namespace platform {

inline int errno_of_libusb(int libusb_error) {
    switch (libusb_error) {
        case LIBUSB_SUCCESS:
            return 0;
        case LIBUSB_ERROR_INVALID_PARAM:
            return EINVAL;
        case LIBUSB_ERROR_ACCESS:
            return EACCES;
        case LIBUSB_ERROR_NO_DEVICE:
            return ENODEV;
        case LIBUSB_ERROR_NOT_FOUND:
            return ENOENT;
        case LIBUSB_ERROR_BUSY:
            return EBUSY;
        case LIBUSB_ERROR_TIMEOUT:
            return ETIMEDOUT;
        case LIBUSB_ERROR_OVERFLOW:
            return EOVERFLOW;
        case LIBUSB_ERROR_PIPE:
            return EPIPE;
        case LIBUSB_ERROR_INTERRUPTED:
            return EINTR;
        case LIBUSB_ERROR_NO_MEM:
            return ENOMEM;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return ENOSYS;
        default:
            return EIO;
    }
}

// A transfer's end as the errno code of its failure (0 when it completed).
inline int errno_of_transfer(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return 0;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return ETIMEDOUT;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return ENODEV;
        case LIBUSB_TRANSFER_STALL:
            return EPIPE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return EOVERFLOW;
        case LIBUSB_TRANSFER_CANCELLED:
            return ECANCELED;
        default:
            return EIO;
    }
}

}  // namespace platform
