#include "commands/tidewheelmain.h"

#include "commands/apiservercommand.h"
#include "commands/clientapicommand.h"
#include "commands/commandlineerror.h"
#include "commands/relayservercommand.h"

#include <cstdio>

namespace tw::commands {

int tidewheelMain(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "not built yet\n");
    return -1;
}

} // namespace tw::commands
