#include "app/bringup.h"

// Interim: the links are not in this build yet, so the run stops after the options.
int run_bringup(const CMD_OPTIONS &) {
    out_printf("This build has no board links yet; the bring-up cannot run.\n");
    return -1;
}
