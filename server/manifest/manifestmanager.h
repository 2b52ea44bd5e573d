// The manifest store. Only the per-manifest record that the runtime reads
// exists so far; the store itself is added by its owner.
#pragma once

#include "server/runtime/id.h"
#include "server/manifest/manifestmaker.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kz {

class ManifestManager {
public:
    // One stored manifest. Shared by the store, transfers and tokens.
    class ManifestData : public boost::intrusive_ref_counter<ManifestData, boost::thread_safe_counter> {
    public:
        enum State : uint32_t {
            Pending = 0,
            Complete = 1,
            Error = 2,
        };

        // The result of the manifest's scan.
        struct Data {
            State state = Pending;
            std::string error;
            ManifestMaker maker;
        };

        ManifestData(const std::string& userName, uint32_t userId, const SharedTokenSessionId& tokenSession,
                     const std::string& manifestId)
            : mUserName(userName), mUserId(userId), mTokenSession(tokenSession), mManifestId(manifestId) {}

        // Null while the scan has no result.
        const Data* data() const { return mData.get(); }
        void setData(std::unique_ptr<Data> data) { mData = std::move(data); }

        uint64_t totalSize() const { return mTotalSize; }
        void setTotalSize(uint64_t bytes) { mTotalSize = bytes; }

        const std::string& manifestId() const { return mManifestId; }
        const std::string& userName() const { return mUserName; }
        uint32_t userId() const { return mUserId; }
        const SharedTokenSessionId& tokenSession() const { return mTokenSession; }

    private:
        std::map<std::string, std::string> mUserData;
        std::string mUserName;
        uint32_t mUserId;
        SharedTokenSessionId mTokenSession;
        std::string mManifestId;
        std::unique_ptr<Data> mData;
        uint64_t mTotalSize = 0;
    };
};

} // namespace kz
