// The lab bench's stand-alone commands: -list (the boards waiting on USB and the serial
// ports present) and -udev-rule (a udev rule for the USB identifiers in force).
#pragma once

// Both print to standard output and return the exit status (0).
int print_device_list();
int print_udev_rule();

// The options beyond the usage text, for --help after it.
void show_bench_options();
