// The entry routine: the command line's checks, then the bring-up sequence from opening
// the link to the boot debug console. Returns the exit status, 0 or -1.
#pragma once

int corvell_main(int argc, char **argv);
