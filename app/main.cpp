#include "app/corvell.h"
#include "platform/standard_output.h"

int main(int argc, char **argv) {
    platform::standard_output_begin();
    return corvell_main(argc, argv);
}
