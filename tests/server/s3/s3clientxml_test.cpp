/*
 * Tests the S3 XML layer. Readers parse listing, error, multipart, copy and delete-result
 * documents into result structs, and writers build the delete and complete-multipart request
 * bodies. Each reader takes the document text and a pointer to fill; all but readError also take a
 * string that receives the reason for a refusal. Listed keys and the prefix come back exactly as
 * the store sent them, so URL decoding is left to decodeListedKey.
 */
#include "server/s3/s3xml.h"

#include <gtest/gtest.h>

namespace {

using namespace kz::s3;

// The listing declares a default namespace and url encoding, and mixes an encoded key, a key with
// XML entities, a size at the 64-bit limit and a common prefix.
TEST(S3Xml, ListingWithNamespaceEncodingAndPrefixes) {
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<Name>bkt</Name><Prefix>dir%2F</Prefix><Delimiter>%2F</Delimiter><EncodingType>url</EncodingType>"
        "<KeyCount>3</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>"
        "<NextContinuationToken>tok+en/==</NextContinuationToken>"
        "<Contents><Key>dir/a+b%2541</Key><LastModified>2026-12-14T16:00:00.000Z</LastModified>"
        "<ETag>&quot;0cc175b9c0f1b6a831c399e269772661&quot;</ETag><Size>18446744073709551615</Size>"
        "<StorageClass>STANDARD</StorageClass></Contents>"
        "<Contents><Key>dir/&lt;x&gt;&amp;</Key><Size>0</Size></Contents>"
        "<CommonPrefixes><Prefix>dir/sub/</Prefix></CommonPrefixes>"
        "</ListBucketResult>";
    ListObjectsResult r;
    std::string why;
    // On failure the reader fills why, which the assertion prints.
    ASSERT_TRUE(xml::readListBucketResult(doc, &r, &why)) << why;
    ASSERT_EQ(r.objects.size(), 2u);
    EXPECT_EQ(r.objects[0].key, "dir/a+b%2541"); // as listed: the caller decodes
    // Decoding runs once: "+" becomes a space and "%25" becomes "%", so "dir/a+b%2541" yields
    // "dir/a b%41" and the "%41" stays literal.
    EXPECT_EQ(decodeListedKey(r.objects[0].key), "dir/a b%41");
    // 18446744073709551615 is the largest 64-bit unsigned value and must parse; one more is
    // refused in the hostile listings.
    EXPECT_EQ(r.objects[0].size, UINT64_MAX);
    EXPECT_EQ(r.objects[0].eTag, "\"0cc175b9c0f1b6a831c399e269772661\"");
    // Entities are decoded in every element, independent of the url encoding type.
    EXPECT_EQ(r.objects[1].key, "dir/<x>&");
    EXPECT_EQ(r.commonPrefixes, std::vector<std::string>{"dir/sub/"});
    // Only keys are decoded by the caller; the prefix is kept as sent.
    EXPECT_EQ(r.prefix, "dir%2F");
    EXPECT_EQ(r.keyCount, 3u);
    EXPECT_TRUE(r.isTruncated);
    EXPECT_EQ(r.nextContinuationToken, "tok+en/==");
}

// Builds depth opening tags followed by as many closing ones, e.g. nested(2) is "<a><a></a></a>":
// well-formed, and wrong only in its depth.
std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
}

// Documents a reader must refuse rather than misread.
TEST(S3Xml, MalformedOrHostileListingsAreRefused) {
    // Each row pairs a label, printed on failure, with a document. The "too large" row pads
    // MAX_DOCUMENT_BYTES spaces inside the root, so the tags push it past the limit. The entity
    // row declares entities that multiply one another.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"not XML", "hello"},
        {"empty", ""},
        {"unclosed", "<ListBucketResult><Contents><Key>a</Key>"},
        {"size not a number", "<ListBucketResult><Contents><Key>a</Key><Size>12x</Size></Contents></ListBucketResult>"},
        {"size beyond 64 bits", "<ListBucketResult><Contents><Size>18446744073709551616</Size></Contents></ListBucketResult>"},
        {"negative key count", "<ListBucketResult><KeyCount>-1</KeyCount></ListBucketResult>"},
        {"truncated without a token", "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"},
        {"an error document", "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"},
        {"entity expansion", "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
                             "<ListBucketResult><Prefix>&b;</Prefix></ListBucketResult>"},
        {"nested too deeply", nested(100)},
        {"too large", "<ListBucketResult>" + std::string(xml::MAX_DOCUMENT_BYTES, ' ') + "</ListBucketResult>"},
    };
    for (const auto& [what, doc] : rows) {
        ListObjectsResult r;
        std::string why;
        EXPECT_FALSE(xml::readListBucketResult(doc, &r, &why)) << what;
        // A refusal must also say why; an empty reason fails the row.
        EXPECT_FALSE(why.empty()) << what;
    }
}

TEST(S3Xml, ErrorDocuments) {
    Error e;
    ASSERT_TRUE(xml::readError("<?xml version=\"1.0\"?><Error><Code>NoSuchUpload</Code><Message>gone &amp; done"
                               "</Message><UploadId>u</UploadId></Error>",
                               &e));
    EXPECT_EQ(e.code, "NoSuchUpload");
    EXPECT_EQ(e.message, "gone & done");
    EXPECT_TRUE(e.isNoSuchUpload());
    // Empty text, non-XML, a different root and an unclosed Error element all read as false.
    for (const char* notError : {"", "junk", "<CopyObjectResult><ETag>x</ETag></CopyObjectResult>", "<Error>"}) {
        Error other;
        EXPECT_FALSE(xml::readError(notError, &other)) << notError;
    }
}

TEST(S3Xml, ResultsOfUploadsCopiesAndDeletions) {
    CreateMultipartUploadResult created;
    std::string why;
    EXPECT_TRUE(xml::readInitiateMultipartUploadResult(
        "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>u-1</UploadId>"
        "</InitiateMultipartUploadResult>",
        &created, &why));
    EXPECT_EQ(created.uploadId, "u-1");
    // An initiate result without an UploadId is refused.
    EXPECT_FALSE(xml::readInitiateMultipartUploadResult("<InitiateMultipartUploadResult/>", &created, &why));

    CompleteMultipartUploadResult completed;
    EXPECT_TRUE(xml::readCompleteMultipartUploadResult(
        "<CompleteMultipartUploadResult><Location>http://x/b/k</Location><ETag>\"e-2\"</ETag>"
        "</CompleteMultipartUploadResult>",
        &completed, &why));
    EXPECT_EQ(completed.eTag, "\"e-2\"");

    std::string eTag, modified;
    EXPECT_TRUE(xml::readCopyResult("<CopyPartResult><ETag>\"p\"</ETag><LastModified>t</LastModified></CopyPartResult>",
                                    &eTag, &modified, &why));
    EXPECT_EQ(eTag, "\"p\"");
    EXPECT_EQ(modified, "t");
    // A copy result without an ETag is refused.
    EXPECT_FALSE(xml::readCopyResult("<CopyObjectResult></CopyObjectResult>", &eTag, &modified, &why));

    DeleteObjectsResult deleted;
    // Deleted keys and per-key errors land in separate lists, and an error's key is
    // entity-decoded.
    ASSERT_TRUE(xml::readDeleteResult("<DeleteResult><Deleted><Key>a</Key></Deleted>"
                                      "<Error><Key>b&amp;c</Key><Code>AccessDenied</Code><Message>m</Message></Error>"
                                      "</DeleteResult>",
                                      &deleted, &why));
    EXPECT_EQ(deleted.deleted, std::vector<std::string>{"a"});
    ASSERT_EQ(deleted.errors.size(), 1u);
    EXPECT_EQ(deleted.errors[0].key, "b&c");
    EXPECT_EQ(deleted.errors[0].code, "AccessDenied");
    EXPECT_EQ(deleted.errors[0].message, "m");
}

// The bodies sent escape what XML needs and drop a key's leading "/".
TEST(S3Xml, RequestBodies) {
    // Passing false leaves out the Quiet element. Each key loses its leading "/" and is
    // XML-escaped, including both kinds of quote.
    const std::string del = xml::deleteBody({"/a&b", "<c>", "d\"e'"}, false);
    EXPECT_NE(del.find("<Object><Key>a&amp;b</Key></Object>"), std::string::npos) << del;
    EXPECT_NE(del.find("<Key>&lt;c&gt;</Key>"), std::string::npos);
    EXPECT_NE(del.find("<Key>d&quot;e&apos;</Key>"), std::string::npos);
    EXPECT_EQ(del.find("<Quiet>"), std::string::npos);
    // Parts are written in the order given, each with its escaped ETag before its number.
    const std::string complete = xml::completeBody({{1, "\"e1\""}, {2, "\"e2\""}});
    EXPECT_NE(complete.find("<Part><ETag>&quot;e1&quot;</ETag><PartNumber>1</PartNumber></Part>"
                            "<Part><ETag>&quot;e2&quot;</ETag><PartNumber>2</PartNumber></Part>"),
              std::string::npos)
        << complete;
}

} // namespace
