#pragma once

// One OpenSSL TLS context together with the private key and certificate it
// serves. The API server owns one server-side context and hands each
// accepted connection a session made from it; the API client makes a
// client-side context, optionally with a store of trusted certificates, and
// checks the server after the handshake.
//
// Thread safety: a context is filled (key material or verify store) by one
// thread before it is shared; afterwards any number of connection threads
// may call getSecureSocket at once, which OpenSSL allows on a configured
// SSL_CTX. The reference count is atomic. init and term run once, before
// and after every other use.

#include "arch/NetAddress.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <cstdint>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kz {

class APISecurityContext
    : public boost::intrusive_ref_counter<APISecurityContext, boost::thread_safe_counter> {
public:
    enum ConnectionType : uint32_t {
        kServer = 0,
        kClient = 1,
    };

    // The lowest TLS version a server context accepts; client contexts
    // always demand TLS 1.2.
    enum MinSSLVersion : uint32_t {
        kTLS1_0 = 0,
        kTLS1_1 = 1,
        kTLS1_2 = 2,
        kTLS1_3 = 3,
    };

    // Once per process, before any context is made (a second call is fatal).
    static void init(MinSSLVersion minVersion);
    static void term();
    // Null when the TLS context cannot be made.
    static boost::intrusive_ptr<APISecurityContext> create(ConnectionType type);

    ~APISecurityContext();
    APISecurityContext(const APISecurityContext&) = delete;
    APISecurityContext& operator=(const APISecurityContext&) = delete;

    // Frees whatever is held and makes a fresh, empty TLS context.
    bool initializeContext();
    void clearContext();

    // A self-signed RSA 2048 key and certificate, installed in the context.
    // On failure the context is rebuilt empty and stays usable.
    bool generateKeyAndCert();
    // The first private key of keyText, the first certificate of certsText
    // and every further certificate of certsText as its chain. One text
    // holding all of them may be passed as both arguments.
    bool setKeysFromCerts(const std::string& keyText, const std::string& certsText);
    // Every certificate of the text becomes trusted for checking the peer.
    bool setVerifyCertStore(const std::string& certsText);

    // The key as unencrypted PKCS#8 PEM; empty when there is none.
    std::string privateKeyCert() const;
    std::string publicKeyCert() const;

    // Runs the whole handshake on a connected descriptor (accept on a server
    // context, connect on a client one). The caller owns the session.
    SSL* getSecureSocket(int fd, const NetAddress& peer, bool logFailure) const;

    ConnectionType connectionType() const { return mType; }
    // Seconds until the certificate's end; 0 without a certificate or when
    // now is not strictly inside its validity.
    uint64_t getServerCertificateValidationSecsRemaining() const;

    // Test seam: generateKeyAndCert fails at the step whose failure message
    // begins with this text (null: no failure). Process-wide.
    static void failGenerationStepForTesting(const char* messagePrefix);

private:
    explicit APISecurityContext(ConnectionType type);

    EVP_PKEY* mKey = nullptr;
    X509* mCert = nullptr;
    SSL_CTX* mContext = nullptr;
    ConnectionType mType;
};

// PEM text of a certificate; empty for null or on failure.
std::string convertX509ToPEM(X509* certificate);
// OpenSSL's readable print of a certificate; empty on failure.
std::string convertX509ToString(X509* certificate);
// The prints of every certificate of a PEM text, in order; empty when any
// fails or the text holds damaged PEM.
std::string convertPEMToString(const std::string& pemText);

} // namespace kz
