// The boot debug console: the PC keyboard and screen bridged to the started image over the
// link in use until ESC.
#pragma once

void RunBootDebug();
