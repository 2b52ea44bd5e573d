#include "server/s3/s3client.h"
#include "tests/support/MotoServer.h"

#include <gtest/gtest.h>

namespace {

using namespace kz::s3;
using tw::test::MotoServer;

TEST(S3ClientKeys, OneLeadingSlashIsDropped) {
    EXPECT_EQ(keyAsSent("/a/b"), "a/b");
    EXPECT_EQ(keyAsSent("//a"), "/a");
    EXPECT_EQ(keyAsSent("a"), "a");
    EXPECT_EQ(keyAsSent(""), "");
}

TEST(MotoFixture, StartsResetsAndAnswersTheOracle) {
    MotoServer moto;
    ASSERT_TRUE(moto.ok());
    ASSERT_TRUE(moto.reset());
    ASSERT_TRUE(moto.makeBucket("bkt1"));
    ASSERT_TRUE(moto.putObject("bkt1", "dir/\xc3\xa9 x+%41", std::string("a\0b", 3)));
    auto body = moto.readObject("bkt1", "dir/\xc3\xa9 x+%41");
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, std::string("a\0b", 3));
    auto keys = moto.listKeys("bkt1");
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, std::vector<std::string>{"dir/\xc3\xa9 x+%41"});
    auto uploads = moto.listMultipartUploads("bkt1");
    ASSERT_TRUE(uploads);
    EXPECT_TRUE(uploads->empty());
    ASSERT_TRUE(moto.reset());
    EXPECT_FALSE(moto.readObject("bkt1", "dir/\xc3\xa9 x+%41"));
}

} // namespace
