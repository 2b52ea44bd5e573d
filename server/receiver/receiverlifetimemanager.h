// Pending part files of the receive server: which part files each receiving
// transfer has created, remembered under the transfer's cancel token so that
// they can be removed when the transfer is abandoned (a CLEANUP from the
// sender), even after a restart.
//
// With a data directory every registration is a small private JSON record,
// <data>/incoming/<first two characters of the key>/<key>.json; without one
// the registrations live in memory only and may be removed at stop.
//
// Keys come from outside (a manifest's cancel token, a CLEANUP command) and
// name a file: a key that is not 1 to 64 characters of A-Z, a-z, 0-9, "_",
// "+" and "@" is refused before anything is queued or touched.
//
// Thread safety: addPendingFiles, completePendingFiles and
// cleanupPendingFiles may be called from any thread; they only queue work on
// the one "recv lifetime" thread, which alone uses the map, the record
// directory and the records, in the order the work was queued. init, start
// and stop belong to the receive server's own thread. The worker takes on a
// transfer owner's identity only while it deletes that transfer's files.
#pragma once

#include "arch/Clock.h"
#include "server/runtime/requestprocessor.h"
#include "server/runtime/response.h"
#include "server/users/user.h"

#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kz {

class ReceiverLifetimeManager {
public:
    // One transfer's registrations, kept in memory without a data directory.
    struct PendingFilesData {
        std::vector<std::string> paths;
        boost::intrusive_ptr<User> user; // may be empty
        std::string transferId;          // of the first registration
        uint64_t registeredTime = 0;     // wall-clock microseconds of the latest
    };

    // What a queued operation hands back: its request data (null when
    // nothing was queued). Callers ignore it; tests wait on it.
    using Queued = boost::intrusive_ptr<RequestDataBase>;

    // How often, and how far apart, a part file that is busy is tried again.
    static constexpr unsigned kBusyRetries = 20;
    static constexpr uint32_t kBusyRetryMs = 5000;
    static constexpr size_t kMaxKeyLength = 64;

    // The clock gives the records their time and paces the busy retries.
    explicit ReceiverLifetimeManager(const Clock& clock = Clock::real());
    ~ReceiverLifetimeManager();
    ReceiverLifetimeManager(const ReceiverLifetimeManager&) = delete;
    ReceiverLifetimeManager& operator=(const ReceiverLifetimeManager&) = delete;

    // Before start. An empty dataDir keeps registrations in memory (and
    // removes their files at stop when cleanupAtStop); otherwise
    // <dataDir>/incoming is created with its parents. Reads no records.
    Response init(const boost::filesystem::path& dataDir, bool cleanupAtStop);
    bool start();
    // Optionally removes every in-memory registration's files, then ends the
    // thread; work still waiting in the queue is dropped, except finishFirst
    // and everything queued before it, which run first.
    void stop(const boost::intrusive_ptr<RequestDataBase>& finishFirst = nullptr);

    // Registers part files of the transfer key (appended to what the key
    // has). Nothing for an empty or refused key.
    Queued addPendingFiles(const std::string& key, const boost::intrusive_ptr<User>& user,
                           const std::string& transferId, std::vector<std::string>&& files);
    // The part files were moved into place: forgets the key's registration.
    Queued completePendingFiles(const std::string& key);
    // Deletes the key's registered part files, as their owner, and forgets
    // them.
    Queued cleanupPendingFiles(const std::string& key);

    // 1 to 64 characters of the cancel-token alphabet.
    static bool isValidKey(const std::string& key);
    // Where the record of a key lies below the record directory.
    static boost::filesystem::path recordPath(const boost::filesystem::path& incomingDir, const std::string& key);

private:
    Queued queue(RequestHandlerResult (ReceiverLifetimeManager::*work)(const std::string&), const std::string& key);

    RequestHandlerResult doAddPendingFiles(const std::string& key, const boost::intrusive_ptr<User>& user,
                                           const std::string& transferId, const std::vector<std::string>& files);
    RequestHandlerResult doCompletePendingFiles(const std::string& key);
    RequestHandlerResult doCleanupPendingFiles(const std::string& key);
    RequestHandlerResult doCleanupAllFiles();
    void removeFiles(const std::vector<std::string>& paths, const boost::intrusive_ptr<User>& user);
    void removeFile(const std::string& path);

    const Clock& mClock;
    RequestProcessor mProcessor;
    std::map<std::string, PendingFilesData> mPendingFiles;
    bool mCleanupAtStop = false;
    boost::filesystem::path mIncomingDir;
};

} // namespace kz
