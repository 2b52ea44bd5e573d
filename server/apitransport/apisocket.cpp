/*
 * Carries API messages over a TCP socket, in clear or through TLS when a security context applies.
 * setConnection takes the socket and decides on a context, and establish records the two-byte
 * magics and runs the handshake before any send or recv. A native frame is two magic bytes, eight
 * hex digits of body length and the body. A compressed body starts with eight hex digits of the
 * uncompressed size, followed by the zlib stream. A first read of "GE" is answered as a WebSocket
 * upgrade, and after it messages go through the websocket functions over rawSend and rawRecv.
 */
#include "server/apitransport/apisocket.h"

#include "arch/Debug.h"
#include "arch/Event.h"
#include "server/apitransport/websocket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <zlib.h>

namespace kz {

namespace {

// Two magic bytes plus eight hex digits of length.
constexpr size_t kHeaderSize = 10;
// The header and the first part of the payload leave in one write, so a
// typical response costs one system call.
constexpr size_t kFirstWriteSize = 4096;
// Payloads shorter than this go uncompressed even when compression is asked for.
constexpr size_t kCompressFrom = 2048;
// The largest length that eight hex digits can carry.
constexpr uint64_t kMaxNativePayload = 0xffffffffull;
// The WebSocket upgrade request must arrive in one read shorter than this.
constexpr size_t kHandshakeReadSize = 4096;
// Buffers for announced lengths start at most this large and double as the
// bytes arrive, so a peer cannot make us hold memory it never sends.
constexpr size_t kFirstReadChunk = 64 * 1024;
// deflate cannot compress better than about 1,032 to 1; an announced size
// beyond that (plus room for tiny streams) is a lie, refused unallocated.
constexpr uint64_t kZlibMaxRatio = 1032;
// A 10-byte stream may announce at most 1032*10+1024 = 11344 bytes.
constexpr uint64_t kZlibSlack = 1024;

// Exactly eight digits in either case, most significant first. For example, "0000100a" gives 4106.
// Any other character fails and leaves value untouched.
bool parseHex8(const char* text, uint32_t* value) {
    uint32_t result = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        result = (result << 4) | digit;
    }
    *value = result;
    return true;
}

// Writes eight lowercase digits with no terminator; for example, 4106 becomes "0000100a".
void printHex8(char* out, uint32_t value) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 7; i >= 0; --i) {
        out[i] = kDigits[value & 0xf];
        value >>= 4;
    }
}

// The frame reader and writer of a WebSocket connection work on the
// socket's unframed reads and writes.
class SocketFrameIO : public websocket::FrameIO {
public:
    explicit SocketFrameIO(APISocket& socket) : mSocket(socket) {}
    // Frames go through the raw paths, so under TLS they are encrypted just as native frames are.
    bool readExact(void* buffer, size_t length) override { return mSocket.rawRecv(buffer, length); }
    bool writeAll(const void* data, size_t length) override { return mSocket.rawSend(data, length); }

private:
    APISocket& mSocket;
};

// Only want-read and want-write count as retriable; every other kind ends the transfer.
bool isRetry(int kind) {
    return kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE;
}

} // namespace

APISocket::APISocket() = default;

APISocket::~APISocket() {
    closeConnection();
}

bool APISocket::setConnection(TCPSocket&& socket, const boost::intrusive_ptr<APISecurityContext>& context,
                              bool forceSecure) {
    // Any earlier connection is closed first, which also drops its context and address.
    closeConnection();
    if (!socket.isValid()) return false;
    NetAddress peer;
    // The peer address serves both the localhost check and the handshake failure log.
    if (!socket.peerAddress(&peer)) return false;
    mSocket = std::move(socket);
    mAddress = peer;
    // A localhost peer stays unencrypted unless forceSecure is set. mContext then stays null, and
    // establish skips TLS.
    if (forceSecure || !peer.isLocalHost()) mContext = context;
    return true;
}

bool APISocket::establish(const char* plainMagic, const char* compressedMagic, VerifyMode verifyMode,
                          std::string* error, bool logHandshakeFailure) {
    // The error starts as the generic failure and is cleared only on the success paths, so every
    // false return leaves a message.
    if (error) *error = "Failed to establish secure connection.";
    // Each magic must be exactly two characters. Only the pointers are kept, so the strings must
    // outlive the connection.
    if (!plainMagic || !compressedMagic || std::strlen(plainMagic) != 2 || std::strlen(compressedMagic) != 2) {
        Q7_ERROR("Invalid header magic number");
        return false;
    }
    if (!mSocket.isValid()) return false;
    mPlainMagic = plainMagic;
    mCompressedMagic = compressedMagic;
    if (!mContext) {
        if (error) error->clear();
        return true;
    }
    // A second establish on a socket that is already secured fails.
    if (mSsl) return false;
    mSsl = mContext->getSecureSocket(mSocket.systemHandle(), mAddress, logHandshakeFailure);
    if (!mSsl) return false;
    // Only a client context in VerifyPeer mode checks the server; other combinations accept any
    // completed handshake.
    if (mContext->connectionType() == APISecurityContext::kClient && verifyMode == VerifyPeer) {
        // The get1 call adds a reference, released right after; only the certificate's presence
        // matters here.
        X509* peer = SSL_get1_peer_certificate(mSsl);
        if (!peer) {
            if (error) *error = "Certificate verification failed: no server certificate.";
            return false;
        }
        X509_free(peer);
        // The verify result comes from the chain check made during the handshake against the
        // context's verify store.
        const long verified = SSL_get_verify_result(mSsl);
        if (verified != X509_V_OK) {
            if (error)
                *error = "Certificate verification failed: server identity not recognized.[Error No: " +
                         std::to_string(verified) + "]";
            return false;
        }
    }
    if (error) error->clear();
    return true;
}

bool APISocket::rawSend(const void* data, size_t length) {
    Q7_ASSERT_MSG(mSsl || !mContext, "Establish() must be called before send or recv.");
    if (!mSsl) return mSocket.sendAll(data, length);
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        // SSL_write takes an int length, so large buffers go in chunks of at most INT_MAX/2.
        const int chunk = static_cast<int>(std::min<size_t>(length, INT_MAX / 2));
        ERR_clear_error();
        const int written = SSL_write(mSsl, next, chunk);
        if (written > 0) {
            next += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        // Want-read and want-write retry immediately; any other kind reports failure.
        if (isRetry(SSL_get_error(mSsl, written))) continue;
        ERR_clear_error();
        return false;
    }
    return true;
}

bool APISocket::rawRecv(void* buffer, size_t length) {
    Q7_ASSERT_MSG(mSsl || !mContext, "Establish() must be called before send or recv.");
    if (!mSsl) return mSocket.recvAll(buffer, length);
    char* next = static_cast<char*>(buffer);
    while (length > 0) {
        const int chunk = static_cast<int>(std::min<size_t>(length, INT_MAX / 2));
        ERR_clear_error();
        // errno is zeroed so that a would-block after this read can be recognized below.
        errno = 0;
        const int received = SSL_read(mSsl, next, chunk);
        if (received > 0) {
            next += received;
            length -= static_cast<size_t>(received);
            continue;
        }
        const int kind = SSL_get_error(mSsl, received);
        // On a blocking socket a would-block is the receive time-out.
        const bool timedOut = !mSocket.isNonBlocking() && (errno == EAGAIN || errno == EWOULDBLOCK);
        // On a non-blocking socket, want-read keeps looping; on a blocking one, EAGAIN ends the
        // read as a time-out.
        if (isRetry(kind) && !timedOut) continue;
        ERR_clear_error();
        return false;
    }
    return true;
}

// Returns the byte count of a single read rather than filling the buffer. Error and peer close
// both give -1, and only EINTR retries.
long APISocket::rawRecvOnce(void* buffer, size_t length) {
    Q7_ASSERT_MSG(mSsl || !mContext, "Establish() must be called before send or recv.");
    while (mSsl) {
        ERR_clear_error();
        errno = 0;
        const int received = SSL_read(mSsl, buffer, static_cast<int>(std::min<size_t>(length, INT_MAX / 2)));
        if (received > 0) return received;
        const bool interrupted = isRetry(SSL_get_error(mSsl, received)) && errno == EINTR;
        ERR_clear_error();
        if (!interrupted) return -1;
    }
    for (;;) {
        // A plain read of 0, meaning the peer closed, also becomes -1.
        const ssize_t received = mSocket.recv(buffer, length);
        if (received < 0 && errno == EINTR) continue;
        return received > 0 ? static_cast<long>(received) : -1;
    }
}

APISocket::RecvResult APISocket::send(const std::string& payload, Option option) {
    if (mMode == kWebsocketMode) {
        SocketFrameIO io(*this);
        // Any nonzero result from sendMessage maps to Closed; option.compress has no effect in
        // this mode.
        return websocket::sendMessage(io, payload.data(), payload.size(), option.frameType) == 0 ? Ok : Closed;
    }
    // The size limit is checked first, and empty payloads are refused, since the reader treats
    // length 0 as EmptyPayload.
    if (payload.size() > kMaxNativePayload) return MaxPayload;
    if (payload.empty()) return EmptyPayload;

    const char* magic = mPlainMagic;
    const char* body = payload.data();
    size_t bodyLength = payload.size();
    std::string compressed;
    if (option.compress && payload.size() >= kCompressFrom) {
        // compressBound gives the worst-case stream size; the extra 8 bytes hold the size prefix.
        const uLong bound = compressBound(payload.size());
        bool allocated = true;
        try {
            compressed.resize(bound + 8);
        } catch (const std::bad_alloc&) {
            allocated = false;
        } catch (const std::length_error&) {
            allocated = false;
        }
        if (allocated) {
            // The cast cannot truncate, because larger payloads were refused above.
            printHex8(compressed.data(), static_cast<uint32_t>(payload.size()));
            uLongf streamLength = bound;
            const int rc = compress(reinterpret_cast<Bytef*>(compressed.data() + 8), &streamLength,
                                    reinterpret_cast<const Bytef*>(payload.data()), payload.size());
            // Kept only when it saves space; otherwise the text goes as it is.
            if (rc == Z_OK && streamLength < payload.size()) {
                magic = mCompressedMagic;
                body = compressed.data();
                // For example, a 10000-byte text that compresses to 1200 bytes goes as a 1208-byte
                // body under the compressed magic.
                bodyLength = streamLength + 8;
            }
        }
    }

    char first[kFirstWriteSize];
    first[0] = magic[0];
    first[1] = magic[1];
    printHex8(first + 2, static_cast<uint32_t>(bodyLength));
    // For example, a 5000-byte body sends 10+4086 = 4096 bytes in the first write and the
    // remaining 914 in a second.
    const size_t inFirst = std::min(bodyLength, kFirstWriteSize - kHeaderSize);
    std::memcpy(first + kHeaderSize, body, inFirst);
    if (!rawSend(first, kHeaderSize + inFirst)) return Closed;
    if (bodyLength > inFirst && !rawSend(body + inFirst, bodyLength - inFirst)) return Closed;
    return Ok;
}

APISocket::RecvResult APISocket::recv(std::string* payload, Option* option) {
    if (mMode == kWebsocketMode) {
        SocketFrameIO io(*this);
        std::string dropped;
        uint32_t frameType = Text;
        // Unwanted payloads land in dropped. The int result is taken as a RecvResult as it stands.
        const int result = websocket::recvMessage(io, payload ? payload : &dropped, &frameType);
        if (result == Ok && option) {
            option->compress = false;
            option->frameType = static_cast<FrameType>(frameType);
        }
        return static_cast<RecvResult>(result);
    }
    return recvNative(payload, option);
}

// Grows the buffer only as bytes arrive. For example, a length of 300000 reads up to 65536, then
// 131072, then 262144, then 300000. An allocation failure reports InvalidHeader.
APISocket::RecvResult APISocket::readGrowing(std::string& buffer, size_t length) {
    size_t have = 0;
    while (have < length) {
        const size_t target = std::min(length, have == 0 ? kFirstReadChunk : have * 2);
        try {
            buffer.resize(target);
        } catch (const std::bad_alloc&) {
            return InvalidHeader;
        } catch (const std::length_error&) {
            return InvalidHeader;
        }
        if (!rawRecv(buffer.data() + have, target - have)) return Closed;
        have = target;
    }
    return Ok;
}

APISocket::RecvResult APISocket::recvNative(std::string* payload, Option* option) {
    char magic[2];
    if (!rawRecv(magic, 2)) return Closed;
    // "GE" begins an HTTP GET, which answerUpgrade answers as a WebSocket upgrade.
    if (magic[0] == 'G' && magic[1] == 'E') return answerUpgrade();

    bool compressed;
    // The compressed magic is checked first, so it wins if both magics are the same.
    if (std::memcmp(magic, mCompressedMagic, 2) == 0)
        compressed = true;
    else if (std::memcmp(magic, mPlainMagic, 2) == 0)
        compressed = false;
    else
        return InvalidHeader;

    char lengthText[8];
    if (!rawRecv(lengthText, sizeof lengthText)) return Closed;
    uint32_t length = 0;
    if (!parseHex8(lengthText, &length)) return InvalidHeader;
    // Both checks run before any buffer is allocated for the body.
    if (length == 0) return EmptyPayload;
    if (length > mMaxPayload) return MaxPayload;

    std::string data;
    const RecvResult read = readGrowing(data, length);
    if (read != Ok) return read;

    if (compressed) {
        uint32_t size = 0;
        // A compressed body needs its eight-digit size prefix, which must also parse.
        if (length < 8 || !parseHex8(data.data(), &size)) return InvalidHeader;
        if (size > mMaxPayload) return MaxPayload;
        const uint64_t streamLength = length - 8;
        // For example, a 100-byte stream that claims 200000 bytes exceeds 1032*100+1024 = 104224
        // and is refused before any allocation.
        if (size > kZlibMaxRatio * streamLength + kZlibSlack) return InvalidHeader;
        std::string text;
        try {
            text.resize(size);
        } catch (const std::bad_alloc&) {
            return InvalidHeader;
        } catch (const std::length_error&) {
            return InvalidHeader;
        }
        uLongf textLength = size;
        const int rc = uncompress(reinterpret_cast<Bytef*>(text.data()), &textLength,
                                  reinterpret_cast<const Bytef*>(data.data() + 8), streamLength);
        // The decompressed length must match the announced size exactly.
        if (rc != Z_OK || textLength != size) return InvalidHeader;
        data.swap(text);
    }
    // A null payload discards the data after it has been fully read and checked.
    if (payload) payload->swap(data);
    if (option) {
        option->compress = compressed;
        option->frameType = Text;
    }
    return Ok;
}

APISocket::RecvResult APISocket::answerUpgrade() {
    char request[kHandshakeReadSize];
    const long received = rawRecvOnce(request, sizeof request);
    // The rest of the request must arrive in one read shorter than the buffer, since a full buffer
    // may be cut short. 'T' is the third letter of GET, after "GE" was already consumed.
    if (received < 1 || static_cast<size_t>(received) == sizeof request || request[0] != 'T') return Closed;
    std::string reply;
    if (!websocket::parseHandshake(std::string(request, static_cast<size_t>(received)), reply, &mWebsocketVersion,
                                   &mWebsocketOrigin, &mWebsocketUserAgent))
        return Closed;
    if (!rawSend(reply.data(), reply.size())) return Closed;
    // From here on, send and recv use WebSocket framing on this connection.
    mMode = kWebsocketMode;
    return WebsocketOpened;
}

bool APISocket::checkConnection() const {
    if (!mSocket.isValid()) return false;
    for (;;) {
        // A zero timeout only samples the current state; an interrupted poll is repeated.
        const unsigned ready = mSocket.poll(Socket::kPollRead | Socket::kPollWrite, 0);
        if (ready == Socket::kPollInterrupted) continue;
        if (ready == Socket::kPollError) return false;
        // When nothing is waiting to be read, the connection counts as alive.
        if ((ready & Socket::kPollReadable) == 0 || ready == Socket::kPollTimeout) return true;
        char byte;
        // A peek does not consume the byte; a result of 0 means the peer closed in an orderly way.
        const ssize_t peeked = mSocket.peek(&byte, 1);
        if (peeked == 1) return true;
        if (peeked == 0) return false;
        if (errno == EINTR) continue;
        return false;
    }
}

bool APISocket::setTimeouts(unsigned recvTimeoutMs) {
    return mSocket.setRecvTimeout(recvTimeoutMs);
}

bool APISocket::setTimeouts(unsigned recvTimeoutMs, unsigned keepAlive, unsigned idleSeconds) {
    if (!mSocket.setRecvTimeout(recvTimeoutMs)) return false;
    return mSocket.setKeepAlive(keepAlive != 0, idleSeconds, 2);
}

unsigned APISocket::poll(unsigned events, int timeoutMs) const {
    return mSocket.poll(events, timeoutMs);
}

unsigned APISocket::poll(unsigned events, const Event& event, int timeoutMs) const {
    return mSocket.poll(events, event, timeoutMs);
}

void APISocket::shutdownConnection() {
    // mShutdown makes repeat calls do nothing until closeConnection resets it.
    if (mShutdown) return;
    mShutdown = true;
    if (mSsl) {
        // The TLS close-notify is sent once, its result ignored and the queue cleared.
        SSL_shutdown(mSsl);
        ERR_clear_error();
    }
    if (mSocket.isValid()) mSocket.shutdown(TCPSocket::kShutdownBoth);
}

bool APISocket::cancelConnection() {
    if (!mSocket.isValid()) return false;
    // Only the receive side is shut down; the socket and TLS session stay for closeConnection to
    // free.
    return mSocket.shutdown(TCPSocket::kShutdownReceive);
}

void APISocket::closeConnection() {
    // Shutdown runs before the session is freed, and mShutdown is reset at the end so the object
    // can take a new connection.
    shutdownConnection();
    if (mSsl) {
        SSL_free(mSsl);
        mSsl = nullptr;
    }
    mSocket.close();
    mContext.reset();
    mAddress = NetAddress();
    mShutdown = false;
}

bool APISocket::getPeerCertificate(std::string* pem) const {
    // A plain connection counts as success, with an empty PEM text.
    if (!mContext) {
        if (pem) pem->clear();
        return true;
    }
    if (!mSsl) return false;
    X509* certificate = SSL_get1_peer_certificate(mSsl);
    if (!certificate) {
        Q7_ERROR_DEBUG("Failed to fetch SSL peer certificate.");
        return false;
    }
    // The get1 reference is released after conversion; a failed conversion still returns true,
    // with an empty PEM text.
    if (pem) *pem = convertX509ToPEM(certificate);
    X509_free(certificate);
    return true;
}

} // namespace kz
