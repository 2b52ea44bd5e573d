/*
 * Keeps one process-wide seams object, built on the first call and shared by every caller.
 */
#include "commands/testseams.h"

namespace tw::commands {

ServerTestSeams& serverTestSeams() {
    static ServerTestSeams seams;
    return seams;
}

} // namespace tw::commands
