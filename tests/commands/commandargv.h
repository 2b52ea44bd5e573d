// An argument vector as main hands it to the server command:
// "tidewheel server" followed by the test's arguments.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tw::test {

struct ServerArgv {
    explicit ServerArgv(std::vector<std::string> args) : mArgs(std::move(args)) {
        mArgs.insert(mArgs.begin(), {"tidewheel", "server"});
        for (std::string& arg : mArgs) mPointers.push_back(arg.data());
        mPointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(mArgs.size()); }
    char** argv() { return mPointers.data(); }

    std::vector<std::string> mArgs;
    std::vector<char*> mPointers;
};

} // namespace tw::test
