// What the transfer record's tests share: real files in a temporary tree,
// real manifests made by the maker from them, a real sender destination and
// records built through the file handler, as the destination builds them.
#pragma once

#include "server/manifest/manifest.h"
#include "server/manifest/manifestmaker.h"
#include "server/sender/filesubtransferhandler.h"
#include "server/sender/senderdestination.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/transferdata.h"
#include "server/transfer/filemapper.h"
#include "server/transfer/transferinfo.h"
#include "server/users/user.h"

#include "arch/JsonRapidJson.h"
#include <rapidjson/document.h>
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tw::test {

// Every file with these suites sets the user layer up as root: in the
// private /etc.
inline const ::testing::Environment* const kTransferRecordPrivateEtc = addPrivateEtcEnvironment();

class TransferRecordFixture : public ::testing::Test {
protected:
    static constexpr const char* kTransferId = "0123456789abcdef0123456789abcdef";
    static constexpr const char* kDestinationId = "dest-0001";

    static void SetUpTestSuite() {
        kz::FileMapper::initMmapHandler();
        kz::initUser("", {}, {});
    }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        kz::User::allowDowngrade();
        kz::User::upgradeThread();
        mUser = kz::User::createAsLocalNoPassword({});
        ASSERT_TRUE(mUser->auth(""));
        mDestination = kz::SenderDestination::create(kDestinationId, -1.0f, "", {}, mClock);
    }
    void TearDown() override { kz::User::upgradeThread(); }

    // Files of the given sizes under src/ (empty names are skipped), split
    // by the maker into sets of at most splitSize bytes.
    kz::ManifestMaker::TransferManifest makeManifests(const std::vector<std::pair<std::string, size_t>>& files,
                                                      uint64_t splitSize = uint64_t(1) << 40) {
        std::vector<kz::ManifestMaker::FileData> records;
        for (const auto& [name, size] : files) {
            const boost::filesystem::path path = mDir / ("src/" + name);
            boost::filesystem::create_directories(path.parent_path());
            mDir.write("src/" + name, std::string(size, 'x'));
            records.push_back({path.string(), "dst/" + name, size, 1700000000000000ull, false, 0});
        }
        kz::ManifestMaker maker;
        std::string error;
        EXPECT_TRUE(maker.addFileData(records, mUser, &error)) << error;
        auto generated = maker.generateManifests((mDir / "recv").string(), "bob", "pw", "", "", "", 0, 0,
                                                 kz::Manifest::OverwriteAlways, 0, kTransferId, {}, "", splitSize);
        EXPECT_TRUE(generated.success()) << generated.message();
        return generated.value();
    }

    static kz::TransferInfo makeInfo() {
        kz::TransferInfo info;
        info.transferId = kTransferId;
        info.destinationId = kDestinationId;
        info.manifestId = "manifest-1";
        info.destinationPath = "/dst";
        return info;
    }

    // A record built and run as the destination does; fileCount 0 means the
    // number of data files of the sets.
    boost::intrusive_ptr<kz::TransferData> makeRecord(const kz::ManifestMaker::TransferManifest& manifests,
                                                      uint32_t flags = kz::TransferFlag_FileData,
                                                      uint64_t fileCount = 0,
                                                      const kz::TransferInfo& info = makeInfo(),
                                                      const boost::intrusive_ptr<kz::User>& user = nullptr) {
        if (fileCount == 0)
            for (const auto& set : manifests.sets) fileCount += countFiles(set.readManifest);
        auto sets = manifests.sets;
        auto completion = manifests.completion;
        auto handler = std::make_unique<kz::FileSubTransferHandler>(std::move(sets), std::move(completion), flags);
        kz::FileSubTransferHandler* raw = handler.get();
        boost::intrusive_ptr<kz::TransferData> record(
            new kz::TransferData(mDestination.get(), info, std::move(handler), kz::MinCipherAny, fileCount,
                                 user ? user : mUser, nullptr, mClock));
        raw->setTransfer(record.get());
        const kz::Response ran = raw->run();
        EXPECT_TRUE(ran.success()) << ran.message();
        record->setSignalOnComplete(raw->signalOnComplete());
        return record;
    }

    // Entries of a manifest text's "ff" array.
    static size_t countFiles(const std::string& manifest) {
        rapidjson::Document doc;
        doc.Parse(manifest.c_str());
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("ff")) return 0;
        return doc["ff"].Size();
    }

    TempDir mDir;
    FakeClock mClock;
    boost::intrusive_ptr<kz::User> mUser;
    boost::intrusive_ptr<kz::SenderDestination> mDestination;
};

} // namespace tw::test
