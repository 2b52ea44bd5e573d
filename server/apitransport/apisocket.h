#pragma once

// One API connection: a TCP socket, optionally wrapped in TLS, carrying
// whole JSON texts as packets. Native packets are a two-character magic,
// eight hexadecimal digits of length and the payload, optionally zlib
// compressed; a peer that opens with an HTTP upgrade is switched to
// WebSocket frames for the rest of the connection.
//
// Thread safety: one thread sends and receives at a time. cancelConnection
// may be called from another thread while the owner is blocked in recv;
// the owner must not close the socket at the same moment (callers
// serialise closeConnection and cancelConnection).

#include "arch/NetAddress.h"
#include "arch/Socket.h"
#include "server/apitransport/apisecuritycontext.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

typedef struct ssl_st SSL;

namespace kz {

class Event;

class APISocket {
public:
    enum FrameType : uint32_t {
        Text = 0,
        Binary = 1,
        Pong = 2,
        Close = 3,
    };

    enum RecvResult : uint32_t {
        Ok = 0,
        Closed = 1,
        InvalidHeader = 2,
        MaxPayload = 3,
        EmptyPayload = 4,
        WebsocketClosed = 6,
        WebsocketOpened = 7,
        PingAnswered = 8,
    };

    enum VerifyMode : uint32_t {
        VerifyPeer = 0,
        NoVerify = 1,
    };

    struct Option {
        bool compress = false;
        FrameType frameType = Text;
    };

    // The payload bound of a server's connections: a peer announces lengths
    // before it has authenticated, so what it may make the server hold is
    // limited. Packets are read with buffers that grow with what arrived.
    static constexpr uint64_t kDefaultMaxPayload = 64ull << 20;
    // No bound (the client side: some replies reach hundreds of MiB).
    static constexpr uint64_t kUnlimitedPayload = UINT64_MAX;

    APISocket();
    ~APISocket();
    APISocket(const APISocket&) = delete;
    APISocket& operator=(const APISocket&) = delete;

    // Takes the socket over (false, leaving it with the caller, when it is
    // not open or has no peer address). TLS is used when forced or when the
    // peer is anything but 127.0.0.1.
    bool setConnection(TCPSocket&& socket, const boost::intrusive_ptr<APISecurityContext>& context,
                       bool forceSecure);
    // Stores the magics and, for a TLS connection, runs the handshake.
    bool establish(const char* plainMagic, const char* compressedMagic, VerifyMode verifyMode,
                   std::string* error = nullptr, bool logHandshakeFailure = false);

    // In WebSocket mode a text or binary payload longer than one frame
    // leaves as a fragmented message whose frames are written back to back;
    // the one-thread rule above keeps another frame from landing between
    // them.
    RecvResult send(const std::string& payload, Option option);
    RecvResult recv(std::string* payload = nullptr, Option* option = nullptr);

    bool rawSend(const void* data, size_t length);
    bool rawRecv(void* buffer, size_t length);

    bool checkConnection() const;
    bool setTimeouts(unsigned recvTimeoutMs);
    bool setTimeouts(unsigned recvTimeoutMs, unsigned keepAlive, unsigned idleSeconds);

    unsigned poll(unsigned events, int timeoutMs) const;
    unsigned poll(unsigned events, const Event& event, int timeoutMs) const;

    void shutdownConnection();
    bool cancelConnection();
    void closeConnection();

    bool getPeerCertificate(std::string* pem = nullptr) const;

    // The largest payload recv accepts after decompression; larger announced
    // sizes give MaxPayload before anything is allocated.
    void setMaxPayload(uint64_t bytes) { mMaxPayload = bytes; }
    uint64_t maxPayload() const { return mMaxPayload; }

    bool isValid() const { return mSocket.isValid(); }
    bool isSecured() const { return mContext != nullptr; }
    const NetAddress& address() const { return mAddress; }
    bool isWebsocket() const { return mMode == kWebsocketMode; }
    const std::string& websocketClientVersion() const { return mWebsocketVersion; }
    const std::string& websocketClientOrigin() const { return mWebsocketOrigin; }
    const std::string& websocketClientUserAgent() const { return mWebsocketUserAgent; }

private:
    enum Mode : uint32_t {
        kNativeMode = 0,
        kWebsocketMode = 1,
    };

    RecvResult recvNative(std::string* payload, Option* option);
    RecvResult answerUpgrade();
    // One read of at most length bytes (TLS record or socket read): the
    // WebSocket handshake must arrive in it. -1 on failure.
    long rawRecvOnce(void* buffer, size_t length);
    // Reads length bytes into a buffer grown as they arrive; 1 on a failed
    // read, 2 when the memory cannot be had.
    RecvResult readGrowing(std::string& buffer, size_t length);

    TCPSocket mSocket;
    SSL* mSsl = nullptr;
    NetAddress mAddress;
    boost::intrusive_ptr<APISecurityContext> mContext;
    const char* mPlainMagic = "TW";
    const char* mCompressedMagic = "TZ";
    Mode mMode = kNativeMode;
    std::string mWebsocketVersion;
    std::string mWebsocketOrigin;
    std::string mWebsocketUserAgent;
    bool mShutdown = false;
    uint64_t mMaxPayload = kDefaultMaxPayload;
};

} // namespace kz
