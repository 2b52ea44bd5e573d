/*
 * Checks the SigV4 signer against botocore. Each SignCase becomes one JSON object, all cases go to
 * one temporary file, and a python3 child reads it and prints a JSON array whose items give the
 * canonical request, string to sign and authorization. ourSign builds the same request for signV4,
 * and the table test compares all three strings case by case. The other tests pin amzDate, the
 * digests, uriEncode and decodeListedKey against fixed tables.
 */
#include "server/s3/s3client.h"
#include "tests/support/TestSupport.h"
#include "server/s3/s3signer.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using namespace kz::s3;

// One request to sign. key is the raw key, which ourSign encodes once with "/" kept. hasKey false
// makes a bucket-level request whose URI is "/bkt" alone. An empty token adds no security-token
// header.
struct SignCase {
    std::string method;
    std::string key; // as sent
    bool hasKey;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string date;
    std::string token;
};

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Keeps order and duplicates, since query and header lists are sent exactly as given:
// {{"a","1"},{"b",""}} gives [["a","1"],["b",""]].
std::string jsonPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out = "[";
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += ",";
        out += "[" + jsonText(pairs[i].first) + "," + jsonText(pairs[i].second) + "]";
    }
    return out + "]";
}

const char* kHost = "127.0.0.1:9000";
const char* kBucket = "bkt";
const char* kAccess = "AKIDEXAMPLE";
const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Runs botocore's signer over the cases in one python3 child.
std::vector<SigningResult> botocoreSign(const std::vector<SignCase>& cases) {
    // One array holds every case, with host, bucket, region and credentials repeated in each, so
    // the single child signs them all in one run.
    std::string input = "[";
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        if (i) input += ",";
        input += "{\"method\":" + jsonText(c.method) + ",\"host\":" + jsonText(kHost) + ",\"bucket\":" +
                 jsonText(kBucket) + ",\"key\":" + jsonText(c.key) + ",\"hasKey\":" + (c.hasKey ? "true" : "false") +
                 ",\"query\":" + jsonPairs(c.query) + ",\"headers\":" + jsonPairs(c.headers) +
                 ",\"date\":" + jsonText(c.date) + ",\"region\":\"eu-west-3\",\"access\":" + jsonText(kAccess) +
                 ",\"secret\":" + jsonText(kSecret) + ",\"token\":" + jsonText(c.token) + "}";
    }
    input += "]";
    // mkstemp fills in the XXXXXX in place, so inPath names the real file that the command then
    // redirects into the child's standard input.
    char inPath[] = "/tmp/tw_sigv4_in_XXXXXX";
    int fd = mkstemp(inPath);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    const std::string command =
        tw::test::pythonCommand() + " " + TW_TEST_SUPPORT_DIR + "/sigv4_oracle.py < " + inPath;
    FILE* p = popen(command.c_str(), "r");
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) output.append(buf, n);
    // A nonzero exit status fails the test, but parsing still runs, and read_json throws if the
    // output is not valid JSON.
    EXPECT_EQ(pclose(p), 0);
    std::remove(inPath);

    std::vector<SigningResult> results;
    std::istringstream in(output);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    // Results are kept in array order, so expected[i] belongs to cases[i]; the caller checks that
    // the counts match before indexing.
    for (const auto& item : tree) {
        SigningResult r;
        r.canonicalRequest = item.second.get<std::string>("canonicalRequest");
        r.stringToSign = item.second.get<std::string>("stringToSign");
        r.authorization = item.second.get<std::string>("authorization");
        results.push_back(r);
    }
    return results;
}

SigningResult ourSign(const SignCase& c) {
    SigningInput input;
    input.method = c.method;
    // Path-style URI: the bucket name is the first path segment, and the key follows it only when
    // hasKey is set.
    input.canonicalUri = std::string("/") + kBucket;
    if (c.hasKey) input.canonicalUri += "/" + uriEncode(c.key, true);
    input.query = c.query;
    input.headers = c.headers;
    // Host, date and payload-hash headers are appended after the case's own headers on every case.
    // UNSIGNED-PAYLOAD leaves the body out of the signature.
    input.headers.emplace_back("host", kHost);
    input.headers.emplace_back("x-amz-date", c.date);
    input.headers.emplace_back("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
    if (!c.token.empty()) input.headers.emplace_back("x-amz-security-token", c.token);
    input.amzDate = c.date;
    input.region = "eu-west-3";
    return signV4(input, kAccess, kSecret);
}

// Every step of the signature matches botocore's for the same request and
// time: methods, awkward keys (encoded once, "/" kept), queries with
// characters that must be encoded, header values with inner blanks, a
// session token and dates across day, month and year boundaries.
TEST(S3Signer, MatchesBotocoreOverATableOfRequests) {
    const std::vector<SignCase> cases = {
        {"GET", "", false, {{"list-type", "2"}, {"encoding-type", "url"}}, {}, "20261214T160000Z", ""},
        {"GET", "", false,
         {{"list-type", "2"}, {"prefix", "dir/a b+%41?\xc3\xa9"}, {"delimiter", "/"}, {"continuation-token", "1/2+3=="}},
         {}, "20240229T235959Z", ""},
        {"GET", "a b", true, {}, {{"Range", "bytes=0-99"}}, "20261231T235959Z", ""},
        {"GET", "+", true, {}, {}, "20270101T000000Z", ""},
        {"GET", "%41", true, {}, {}, "20261214T160000Z", ""},
        {"GET", "?", true, {}, {}, "20261214T160000Z", ""},
        {"GET", "dir/\xc3\xa9\xe2\x82\xac/\xf0\x9f\x98\x80.txt", true, {}, {}, "20261214T160000Z", ""},
        {"GET", "dir//x/", true, {}, {}, "20261214T160000Z", ""},
        {"GET", "~-_.!*'()&$@=;:,", true, {}, {}, "20261214T160000Z", ""},
        {"PUT", "dir/obj", true, {}, {{"Content-Type", "binary/octet-stream"}}, "20261214T160000Z", "tok/en+=="},
        {"PUT", "dst key", true, {{"partNumber", "7"}, {"uploadId", "abc/def+g=="}},
         {{"x-amz-copy-source", "bkt/src%20key%2541"}, {"x-amz-copy-source-range", "bytes=0-104857599"},
          {"Content-Type", "binary/octet-stream"}},
         "20261214T160000Z", ""},
        {"POST", "", false, {{"delete", ""}},
         {{"Content-Type", "application/xml"}, {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, "20261214T160000Z", ""},
        {"POST", "big", true, {{"uploads", ""}}, {{"Content-Type", "binary/octet-stream"}}, "20261214T160000Z", ""},
        {"POST", "big", true, {{"uploadId", "u1"}}, {{"Content-Type", "  application/xml   with  blanks "}},
         "20261214T160000Z", ""},
        {"DELETE", "big", true, {{"uploadId", "u 1"}}, {}, "20261214T160000Z", ""},
        {"DELETE", "x", true, {}, {}, "19700101T000000Z", ""},
    };
    // The size check comes first so that the loop never indexes past the oracle's results.
    const auto expected = botocoreSign(cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].method + " " + cases[i].key);
        const SigningResult ours = ourSign(cases[i]);
        EXPECT_EQ(ours.canonicalRequest, expected[i].canonicalRequest);
        EXPECT_EQ(ours.stringToSign, expected[i].stringToSign);
        EXPECT_EQ(ours.authorization, expected[i].authorization);
    }
}

TEST(S3Signer, DatesAndDigests) {
    // amzDate takes seconds since the epoch: 0 gives the epoch itself, and 1709251199 gives the
    // last second of a leap day.
    EXPECT_EQ(amzDate(0), "19700101T000000Z");
    EXPECT_EQ(amzDate(1709251199), "20240229T235959Z");
    EXPECT_EQ(amzDate(1798761600), "20270101T000000Z");
    // Digests of the empty string. An MD5 is 16 bytes, so its padded base64 form is always 24
    // characters, whatever the input.
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(md5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(md5Base64("<Delete/>").size(), 24u);
}

TEST(S3Signer, UriEncodingKeepsOnlyUnreservedCharacters) {
    // keepSlash decides only "/": "a/b c" gives a/b%20c with it and a%2Fb%20c without it. "%"
    // itself is encoded, so "%41" becomes %2541 and is never decoded as "A".
    const std::vector<std::tuple<std::string, bool, std::string>> rows = {
        {"a/b c", true, "a/b%20c"},
        {"a/b c", false, "a%2Fb%20c"},
        {"+%41?#&=", true, "%2B%2541%3F%23%26%3D"},
        {"AZaz09-_.~", true, "AZaz09-_.~"},
        {"\xc3\xa9", true, "%C3%A9"},
        {"", true, ""},
    };
    for (const auto& [text, keepSlash, encoded] : rows) EXPECT_EQ(uriEncode(text, keepSlash), encoded) << text;
}

TEST(S3Signer, ListedKeysDecode) {
    // "+" decodes to a space, a valid %XX decodes to its byte, and a malformed escape stays
    // literal. In "%%41" the first "%" is kept because "%4" is not a pair of hex digits, and "%41"
    // then gives "A", which yields "%A".
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"a+b", "a b"},          {"%2B", "+"},       {"%2541", "%41"}, {"%3F", "?"},
        {"%C3%A9", "\xc3\xa9"},  {"dir%2Fx", "dir/x"}, {"%", "%"},     {"%4", "%4"},
        {"%zz", "%zz"},          {"%%41", "%A"},     {"", ""},
    };
    for (const auto& [listed, text] : rows) EXPECT_EQ(decodeListedKey(listed), text) << listed;
}

} // namespace
