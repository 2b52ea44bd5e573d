// Golden texts: the exact bytes the writers must produce, written out by
// hand from the documented layout (one blank of indentation per level,
// ": " after names, arrays on one line, no final line end). The fuzz replay
// feeds them, and the reply samples at the end, through every reader.
#pragma once

#include <string>
#include <vector>

namespace tw::test::apitypes {

inline const char* const kEnvelopeOneParameter = R"({
 "request": "send.createManifest",
 "apiVersion": 42,
 "parameters": {
  "mappings": {
   "/dst/a": "/src/a"
  }
 }
})";

inline const char* const kEnvelopeCompressedEmpty = R"({
 "request": "getServerInfo",
 "apiVersion": 42,
 "compressResponse": true,
 "parameters": {}
})";

// One mapping of each written form: bare string, scan source with patterns,
// explicit entry.
inline const char* const kFileMappings = R"({
 "/dst/a": "/src/a",
 "/dst/b": {
  "src": "/src/b",
  "include": ["*.txt", "*.md"],
  "exclude": ["tmp"]
 },
 "/dst/c": {
  "src": "/src/c",
  "flags": 4,
  "size": 1234,
  "access": 1,
  "mtimeus": 1700000000000000
 }
})";

inline const char* const kS3Root = R"({
 "type": "S3",
 "scheme": "https",
 "bucketName": "tw-bucket",
 "region": "eu-west-1",
 "endpointOverride": "s3.example.test",
 "accessKeyId": "AKIDEXAMPLE",
 "secretKey": "secret/key+1",
 "sessionToken": "",
 "proxyScheme": "http",
 "proxyHost": "proxy.example.test",
 "proxyPort": 3128,
 "proxyUserName": "pu",
 "proxyPassword": "pp",
 "verifySSL": false,
 "caPath": "/etc/ssl/certs",
 "caFile": "",
 "path": "/incoming",
 "useVirtualAdressing": true
})";

inline const char* const kShareRoot = R"({
 "type": "File",
 "shareName": "//nas/share",
 "userName": "u",
 "password": "p",
 "path": "/dir"
})";

inline const char* const kMapping = R"({
 "userName": "alice",
 "sandboxRoots": {
  "bucket": {
   "type": "S3",
   "scheme": "https",
   "bucketName": "tw-bucket",
   "region": "eu-west-1",
   "endpointOverride": "s3.example.test",
   "accessKeyId": "AKIDEXAMPLE",
   "secretKey": "secret/key+1",
   "sessionToken": "",
   "proxyScheme": "http",
   "proxyHost": "proxy.example.test",
   "proxyPort": 3128,
   "proxyUserName": "pu",
   "proxyPassword": "pp",
   "verifySSL": false,
   "caPath": "/etc/ssl/certs",
   "caFile": "",
   "path": "/incoming",
   "useVirtualAdressing": true
  },
  "data": "/srv/data"
 }
})";

inline const char* const kMappingWithoutRoots = R"({
 "userName": "carol",
 "sandboxRoots": false
})";

inline const char* const kMapForm = R"({
 "alice": {
  "bucket": {
   "type": "S3",
   "scheme": "https",
   "bucketName": "tw-bucket",
   "region": "eu-west-1",
   "endpointOverride": "s3.example.test",
   "accessKeyId": "AKIDEXAMPLE",
   "secretKey": "secret/key+1",
   "sessionToken": "",
   "proxyScheme": "http",
   "proxyHost": "proxy.example.test",
   "proxyPort": 3128,
   "proxyUserName": "pu",
   "proxyPassword": "pp",
   "verifySSL": false,
   "caPath": "/etc/ssl/certs",
   "caFile": "",
   "path": "/incoming",
   "useVirtualAdressing": true
  },
  "data": "/srv/data"
 },
 "bob": false
})";

// Its watch folder's key is the hash of uid "a", userId "b", path "c".
inline const char* const kSyncRecord = R"({
 "type": 0,
 "userId": "1000",
 "username": "alice",
 "localPath": "/home/alice/watch",
 "watchFolders": {
  "16654208175385433931": {
   "direction": 0,
   "uid": "a",
   "userId": "b",
   "username": "bob",
   "path": "c",
   "description": "pull from here",
   "expiryTime": 0
  }
 },
 "syncFolder": {
  "direction": 0,
  "uid": "",
  "userId": "",
  "username": "",
  "path": "",
  "description": "",
  "expiryTime": 0
 }
})";

// Replies as a server sends them (inputs only; the client never writes
// them).
inline const char* const kListingReply = R"({
 "success": true,
 "message": "",
 "return": {
  "path": "/data",
  "error": "",
  "files": [{
   "name": "a.txt",
   "hash": "md5:d41d8cd98f00b204e9800998ecf8427e",
   "type": 4,
   "feature": 0,
   "access": 6,
   "size": 0,
   "mtime": 1700000000,
   "mtimeus": 1700000000000000
  }, {
   "name": "sub",
   "type": 2,
   "feature": 2,
   "access": 7,
   "size": 0,
   "mtime": -5,
   "mtimeus": 0
  }],
  "supportedHashType": ["md5", "s3"]
 }
})";

inline const char* const kFailureReply = R"({
 "success": false,
 "message": "File not found.",
 "errorType": "InvalidParameter"
})";

inline const std::vector<std::string>& allFixtures() {
    static const std::vector<std::string> fixtures = {
        kEnvelopeOneParameter, kEnvelopeCompressedEmpty, kFileMappings, kS3Root, kShareRoot, kMapping,
        kMappingWithoutRoots, kMapForm, kSyncRecord, kListingReply, kFailureReply, "1000.0", "-1.0",
    };
    return fixtures;
}

} // namespace tw::test::apitypes
