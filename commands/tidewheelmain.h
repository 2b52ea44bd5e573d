// The body of the tidewheel executable's main: services up, one command,
// services down. main.cpp calls it; the tidewheel_seams test program calls
// it after setting its seams.
#pragma once

namespace tw::commands {

int tidewheelMain(int argc, char** argv);

} // namespace tw::commands
