#include "app/corvell.h"

int main(int argc, char **argv) { return corvell_main(argc, argv); }
