// The one exception of the command-line front end: a message and the exit
// status the process ends with. The commands throw it; only main catches it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class CommandLineError : public std::logic_error {
public:
    CommandLineError(const std::string& message, int32_t status) : std::logic_error(message), mStatus(status) {}
    int32_t status() const { return mStatus; }

private:
    int32_t mStatus;
};
