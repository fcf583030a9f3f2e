// The bring-up sequence for accepted options: link, script, image, security mode,
// register writes, download, start, reconnection and the console. Returns the exit
// status: the console's (0 after ESC, 0/1/2 when -until, -fail-on or -timeout ended it) or
// -1 after a failure's message.
#pragma once

#include "utility/utility.h"

int run_bringup(const CMD_OPTIONS &s_out);

// Forgets what the last run kept (the link request, the script's nodes): a fresh state.
void ResetBringupState();
