// The receiver's RPC component: every command is refused with its name, a
// handle in use is left alone, polling a handle without a command fails,
// the pool runs under its name, and null collaborators are fatal.
#include "server/receiver/receiverrpc.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kz {
namespace {

class NoDestinations {};

struct Rpc {
    ReceiverStaging staging;
    NoDestinations destinations;
    ReceiverRPC rpc{&staging, reinterpret_cast<DestinationManager*>(&destinations)};
};

Manifest::RPCCommand command(const std::string& name) {
    Manifest::RPCCommand c;
    c.command = name;
    c.parameters = {{"k", "v"}};
    return c;
}

TEST(ReceiverRPC, EveryCommandIsRefusedByName) {
    Rpc r;
    for (const std::string name : {"getFile", "", "x y"}) {
        ReceiverRPC::RPCId id;
        std::string error;
        EXPECT_FALSE(r.rpc.processCommand(&id, command(name), nullptr, &error));
        EXPECT_EQ("Unknown RPC command: " + name, error);
        EXPECT_EQ(0u, id.kind);
        // Nothing was started, so polling it fails as well.
        ReceiverRPC::RPCState state;
        state.state = ReceiverRPC::RPCState::Complete;
        EXPECT_FALSE(r.rpc.getCommandState(id, &state, &error));
        EXPECT_EQ("Unrecognized RPC command.", error);
        EXPECT_EQ(ReceiverRPC::RPCState::Complete, state.state);
    }
    // Without an error text the answer is the same.
    ReceiverRPC::RPCId id;
    EXPECT_FALSE(r.rpc.processCommand(&id, command("getFile"), nullptr, nullptr));
}

TEST(ReceiverRPC, AHandleInUseIsLeftAsItWas) {
    Rpc r;
    ReceiverRPC::RPCId id;
    id.kind = 3;
    id.text = "running";
    std::string error;
    EXPECT_FALSE(r.rpc.processCommand(&id, command("getFile"), nullptr, &error));
    EXPECT_EQ("Internal error: invalid RPC id.", error);
    EXPECT_EQ(3u, id.kind);
    EXPECT_EQ("running", id.text);
}

TEST(ReceiverRPC, PoolRunsUnderItsName) {
    Rpc r;
    ASSERT_TRUE(r.rpc.start(1));
    // The worker names itself once it runs.
    EXPECT_TRUE(tw::test::waitFor([] {
        const auto names = tw::test::threadNames();
        return std::find(names.begin(), names.end(), "recv RPC") != names.end();
    }));
    r.rpc.stop();
    r.rpc.stop();
}

TEST(ReceiverRPC, NullCollaboratorsAreFatal) {
    ReceiverStaging staging;
    NoDestinations destinations;
    auto* manager = reinterpret_cast<DestinationManager*>(&destinations);
    const auto noStaging = tw::test::runInChild([&] {
        ReceiverRPC rpc(nullptr, manager);
        return 0;
    });
    EXPECT_TRUE(noStaging.signalled());
    EXPECT_NE(std::string::npos, noStaging.output.find("nullptr != mReceiverStaging"));
    const auto noManager = tw::test::runInChild([&] {
        ReceiverRPC rpc(&staging, nullptr);
        return 0;
    });
    EXPECT_TRUE(noManager.signalled());
    EXPECT_NE(std::string::npos, noManager.output.find("nullptr != mDestinationManager"));
}

} // namespace
} // namespace kz
