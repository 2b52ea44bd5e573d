// A telemetry collector on 127.0.0.1 for tests: tests/support/
// telemetry_decoder.py run as a child process, which decodes what it
// receives on its own and reports it as event lines (see the script).
//
// Thread safety: one test thread drives a collector.
#pragma once

#include "arch/Process.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw::test {

class TelemetryCollector {
public:
    // One decoded entry as the collector saw it.
    struct Entry {
        int conn = 0;
        uint64_t timestamp = 0;
        uint32_t id = 0;
        // (type code, value text): integers in decimal, floats as Python
        // prints them, strings in hex ("-" when empty).
        std::vector<std::pair<int, std::string>> values;
    };

    // flags: "--defer-listen", "--poke-on-accept".
    explicit TelemetryCollector(const std::vector<std::string>& flags = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(TW_TEST_SUPPORT_DIR) + "/telemetry_decoder.py",
                                         "collect"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        if (!mProcess.start(argv, q7::Process::Flag_StdIn | q7::Process::Flag_StdOut, {}))
            throw std::runtime_error("cannot start the collector");
        const std::string first = waitForLine([](const std::string& l) { return l.rfind("port ", 0) == 0; });
        if (first.empty()) throw std::runtime_error("the collector did not start");
        mPort = uint16_t(std::stoul(first.substr(5)));
    }

    ~TelemetryCollector() {
        command("quit");
        mProcess.closeStream(q7::Process::Stream_StdIn);
        mProcess.waitForCompletion(10000);
        if (mProcess.isRunning()) mProcess.forceTerminate();
    }

    uint16_t port() const { return mPort; }

    void command(const std::string& text) {
        FILE* in = mProcess.getStream(q7::Process::Stream_StdIn);
        if (in == nullptr) return;
        std::fputs((text + "\n").c_str(), in);
        std::fflush(in);
    }

    // Waits up to timeoutMs for a line (seen before or new) that matches;
    // answers it, or an empty text on time-out.
    std::string waitForLine(const std::function<bool(const std::string&)>& match, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t checked = 0;
        for (;;) {
            for (; checked < mLines.size(); ++checked)
                if (match(mLines[checked])) return mLines[checked];
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !readMore(int(left))) return {};
        }
    }
    // Waits for a line equal to text, or starting with text and a blank.
    bool waitFor(const std::string& text, int timeoutMs = 10000) {
        return !waitForLine([&](const std::string& l) { return l == text || l.rfind(text + " ", 0) == 0; },
                            timeoutMs)
                    .empty();
    }
    // Waits until count lines start with the word.
    bool waitForCount(const std::string& word, size_t count, int timeoutMs = 10000) {
        size_t seen = 0;
        return !waitForLine(
                    [&](const std::string& l) { return l.rfind(word + " ", 0) == 0 && ++seen == count; }, timeoutMs)
                    .empty();
    }

    const std::vector<std::string>& lines() const { return mLines; }

    std::vector<std::string> linesStarting(const std::string& word) const {
        std::vector<std::string> found;
        for (const std::string& l : mLines)
            if (l == word || l.rfind(word + " ", 0) == 0) found.push_back(l);
        return found;
    }

    std::vector<Entry> entries() const {
        std::vector<Entry> found;
        for (const std::string& l : linesStarting("entry")) {
            std::istringstream in(l);
            std::string word, idHex;
            size_t count = 0;
            Entry e;
            in >> word >> e.conn >> e.timestamp >> idHex >> count;
            e.id = uint32_t(std::stoul(idHex, nullptr, 16));
            for (size_t i = 0; i < count; ++i) {
                std::string value;
                in >> value;
                const size_t colon = value.find(':');
                e.values.emplace_back(std::stoi(value.substr(0, colon)), value.substr(colon + 1));
            }
            found.push_back(e);
        }
        return found;
    }

private:
    bool readMore(int timeoutMs) {
        FILE* out = mProcess.getStream(q7::Process::Stream_StdOut);
        if (out == nullptr) return false;
        pollfd p{fileno(out), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(p.fd, buffer, sizeof(buffer));
        if (n <= 0) return false;
        mPartial.append(buffer, size_t(n));
        size_t end;
        while ((end = mPartial.find('\n')) != std::string::npos) {
            mLines.push_back(mPartial.substr(0, end));
            mPartial.erase(0, end + 1);
        }
        return true;
    }

    q7::Process mProcess;
    uint16_t mPort = 0;
    std::string mPartial;
    std::vector<std::string> mLines;
};

} // namespace tw::test
