// A small receiving server for end-to-end tests of sending sub-transfers: one
// thread on one loopback UDP port that reads transfer packets, reassembles
// and parses the write manifest, writes the file data through the real
// receiving stream (write cache, file-creation task, part files, lifetime
// manager) and answers with the receiver's own reply encoders: block
// acknowledgements (with checkpoint confirmations once the data is
// flushed), working replies while files are being finished, error replies
// and the transfer-complete acknowledgement with block checksums.
//
// Deliberately small: one sending address at a time is all the tests need;
// no commands, no RPC, no authentication (files are written as the user the
// test names), no per-file error tolerance. The instance id is random per
// receiver unless given, so a restarted receiver (a new process, or a new
// object) makes the sender fall back to its last confirmed checkpoint.
//
// Thread safety: start, stop and the accessors may be called from any
// thread; everything else runs on the receiver's own thread.
#pragma once

#include "server/users/user.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

class ScriptedReceiver {
public:
    struct Options {
        // 0: a random id.
        uint64_t instanceId = 0;
        // 0: any free port.
        uint16_t port = 0;
        // Files are written with this identity; null: the server's own.
        boost::intrusive_ptr<kz::User> user;
        // Where pending part files are recorded; empty: in memory.
        std::string dataDir;
        unsigned writerThreads = 2;
        // Replies (acknowledgements, working, transfer complete) at most this
        // often per session, besides the immediate ones.
        uint64_t replyIntervalUs = 50'000;
        // With keys the port accepts only encrypted senders.
        std::string privateKey;
        std::string publicKey;
    };

    // What the tests look at.
    struct Stats {
        uint64_t sessions = 0;            // sessions opened by a manifest packet
        uint64_t completed = 0;           // sessions the sender confirmed complete
        uint64_t checkpointsFlushed = 0;  // flushes asked for
        uint64_t resumedSessions = 0;     // manifests with blocks already held here
        uint64_t blocksWritten = 0;
        uint64_t repeatedBlocks = 0;
        uint64_t ignoredBlocks = 0;
        uint64_t errorsSent = 0;
        std::string lastError;
    };

    explicit ScriptedReceiver(Options options);
    // Stops.
    ~ScriptedReceiver();
    ScriptedReceiver(const ScriptedReceiver&) = delete;
    ScriptedReceiver& operator=(const ScriptedReceiver&) = delete;

    // Binds and starts the thread; false when the port cannot be bound.
    bool start();
    // Ends the thread; sessions are dropped as a receive server drops them
    // at stop (their writes finish or are aborted).
    void stop();

    uint16_t port() const { return mPort; }
    uint64_t instanceId() const { return mInstanceId; }
    Stats stats() const;

    // Process-wide set-up a receiver needs once (file mapper signal
    // handler, trigger service); idempotent. Call before other threads
    // exist when the process has just started.
    static void initProcess();

private:
    class Impl;
    std::unique_ptr<Impl> mImpl;
    uint64_t mInstanceId = 0;
    uint16_t mPort = 0;
};

} // namespace tw::test
