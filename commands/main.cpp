#include "commands/tidewheelmain.h"

int main(int argc, char** argv) {
    return tw::commands::tidewheelMain(argc, argv);
}
