/*
 * Hands the whole command line to tidewheelMain and exits with its status.
 */
#include "commands/tidewheelmain.h"

#include "commands/assertentry.inc"

int main(int argc, char** argv) {
    return tw::commands::tidewheelMain(argc, argv);
}
