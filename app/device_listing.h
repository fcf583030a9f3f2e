// The stand-alone commands that show what is attached: -list (the boards waiting on USB and the
// serial ports present) and -udev-rule (a udev rule for the USB identifiers in force).
#pragma once

// Both print to standard output and return the exit status: 0, or for -list -1 when the
// USB library could not be started (the bus was not looked at).
int print_device_list();
int print_udev_rule();
