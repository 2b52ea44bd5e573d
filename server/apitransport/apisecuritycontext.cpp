/*
 * Manages an OpenSSL TLS context together with the key and certificate it serves, using file-scope
 * state that every instance shares. init loads the error strings and records the lowest server TLS
 * version, and create then builds an empty context. generateKeyAndCert or setKeysFromCerts
 * installs key material, and setVerifyCertStore adds trusted certificates for checking the peer.
 * getSecureSocket later makes one session per connected descriptor and runs its handshake.
 * Anonymous helpers wrap OpenSSL objects in unique_ptr deleters, turn the error queue into log
 * text and read runs of PEM blocks from memory BIOs.
 */
#include "server/apitransport/apisecuritycontext.h"

#include "arch/Debug.h"

#include <cstring>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kz {

namespace {

// Set by init and cleared by term; create asserts it, so contexts can only be made between the
// two.
bool sInitialized = false;
// Only server contexts read this, in initializeContext. It stays at TLS 1.2 until init stores the
// caller's choice.
APISecurityContext::MinSSLVersion sMinVersion = APISecurityContext::kTLS1_2;
// Prefix of a failure message that stepFailed forces to fail; null forces nothing. It is
// process-wide, not per context.
const char* sFailStep = nullptr;

// These deleters let every early return in the helpers release BIOs, certificates and keys without
// explicit frees.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL's reason for the oldest queued error, or the system's for a
// failure that queued nothing. The queue is emptied.
std::string errorReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    // With no OpenSSL code queued, errno is the fallback, which is why getSecureSocket zeroes
    // errno before its handshake.
    if (code == 0) return errno != 0 ? std::strerror(errno) : "unknown error";
    const char* reason = ERR_reason_error_string(code);
    if (reason) return reason;
    // Codes without a reason string fall back to the full error text, cut to fit the 256-byte
    // buffer.
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Never ask a terminal for a pass phrase: an encrypted key simply fails.
int noPassword(char*, int, int, void*) {
    return 0;
}

BioPtr memoryBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Reading a run of PEM blocks ends well only when no further block starts;
// anything else (a damaged block, bad base64) is a failure. Clears the
// queue either way.
bool endedAtNoStartLine() {
    // Peeks at the newest code without removing it. An empty queue gives code 0, which is not the
    // PEM no-start-line reason, so it counts as a failure.
    const unsigned long code = ERR_peek_last_error();
    const bool clean = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
    // On failure the queue is left as it is; each caller then either clears it or reads it through
    // errorReason.
    if (clean) ERR_clear_error();
    return clean;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The BIO keeps its bytes, and they are copied into the string; a zero or negative length
    // gives an empty string.
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || !data) return {};
    return std::string(data, static_cast<size_t>(length));
}

// Readable names for SSL_get_error kinds, used only in the handshake failure log.
const char* sslErrorKind(int kind) {
    switch (kind) {
    case SSL_ERROR_NONE: return "none";
    case SSL_ERROR_SSL: return "non-recoverable error";
    case SSL_ERROR_WANT_READ: return "want read";
    case SSL_ERROR_WANT_WRITE: return "want write";
    case SSL_ERROR_WANT_X509_LOOKUP: return "want x509 lookup";
    case SSL_ERROR_SYSCALL: return "syscall";
    case SSL_ERROR_ZERO_RETURN: return "zero return";
    case SSL_ERROR_WANT_CONNECT: return "want connect";
    case SSL_ERROR_WANT_ACCEPT: return "want accept";
    case SSL_ERROR_WANT_ASYNC: return "want async";
    case SSL_ERROR_WANT_ASYNC_JOB: return "want async job";
    case SSL_ERROR_WANT_CLIENT_HELLO_CB: return "want hello cb";
    default: return "unknown";
    }
}

// A generation step that failed (or that a test told to fail) logs its
// message with OpenSSL's reason.
bool stepFailed(bool ok, const char* format) {
    // A real failure always reports. When sFailStep is set and the format begins with it, a step
    // that succeeded is reported as failed. For example, the prefix "Failed to sign" makes the
    // X509_sign step fail.
    if (ok && !(sFailStep && std::strncmp(format, sFailStep, std::strlen(sFailStep)) == 0)) return false;
    // A forced failure usually leaves the queue empty, so the logged reason falls back to errno or
    // "unknown error".
    const std::string reason = errorReason();
    Q7_ERROR(format, reason.c_str());
    return true;
}

bool addName(X509_NAME* name, const char* field, const char* value, const char* format) {
    // A length of -1 takes the value as a NUL-terminated string. Position -1 appends the entry,
    // and set 0 gives it its own RDN.
    const int ok = X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                              reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    return !stepFailed(ok == 1, format);
}

// The self-signed pair: generated into the out parameters and installed in
// the TLS context. Nothing is kept by the caller on failure.
bool generatePair(SSL_CTX* context, PkeyPtr& keyOut, X509Ptr& certOut) {
    // RSA_F4 is the common public exponent 65537.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(BN_new(), BN_free);
    if (stepFailed(exponent != nullptr, "Failed to generate big number: %s")) return false;
    if (stepFailed(BN_set_word(exponent.get(), RSA_F4) == 1, "Failed to set word for big number: %s"))
        return false;

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> keyContext(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    // The calls short-circuit, so the first refusal stops the chain, and all of them share one
    // failure message.
    const bool prepared = keyContext && EVP_PKEY_keygen_init(keyContext.get()) > 0 &&
                          EVP_PKEY_CTX_set_rsa_keygen_bits(keyContext.get(), 2048) > 0 &&
                          EVP_PKEY_CTX_set1_rsa_keygen_pubexp(keyContext.get(), exponent.get()) > 0;
    if (stepFailed(prepared, "Failed to create RSA key: %s")) return false;
    EVP_PKEY* generated = nullptr;
    const bool made = EVP_PKEY_generate(keyContext.get(), &generated) > 0;
    // The key is owned at once, so it is freed even when the checks below fail.
    PkeyPtr key(generated);
    if (stepFailed(made && key, "Failed to generate RSA key: %s")) return false;
    // The key is generated straight into its envelope; what is left of the
    // assignment step is making sure it is the RSA key asked for.
    if (stepFailed(EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA, "Failed to assign RSA key: %s")) return false;

    X509Ptr cert(X509_new());
    if (stepFailed(cert != nullptr, "Failed to create X509: %s")) return false;
    if (stepFailed(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1,
                   "Failed to set X509 serial number: %s"))
        return false;
    // A zero offset sets the start of validity to now.
    if (stepFailed(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr,
                   "Failed to set X509 valid date: %s"))
        return false;
    // The end of validity is a fixed text time, not an offset from now.
    if (stepFailed(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "99991231235959Z") == 1,
                   "Failed to set X509 valid date: %s"))
        return false;
    if (stepFailed(X509_set_pubkey(cert.get(), key.get()) == 1, "Failed to set public key: %s")) return false;

    // The subject entries are filled and the same name is then set as the issuer. Signed with its
    // own key below, this makes the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (stepFailed(name != nullptr, "Failed to get X509 name: %s")) return false;
    if (!addName(name, "C", "CA", "Failed to set X509 country code: %s")) return false;
    if (!addName(name, "O", "Pell Harbor Inc.", "Failed to set X509 company name: %s")) return false;
    if (!addName(name, "CN", "localhost", "Failed to set X509 common name: %s")) return false;
    if (stepFailed(X509_set_issuer_name(cert.get(), name) == 1, "Failed to set issuer for X509: %s")) return false;

    // X509_sign returns the signature's size, so any positive value is success.
    if (stepFailed(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "Failed to sign X509: %s")) return false;

    // The certificate is installed first and the key after it, so OpenSSL matches the key against
    // a certificate that is already present.
    if (stepFailed(SSL_CTX_use_certificate(context, cert.get()) == 1, "Failed to set certificate: %s"))
        return false;
    if (stepFailed(SSL_CTX_use_PrivateKey(context, key.get()) == 1, "Failed to set private key: %s"))
        return false;
    // The out parameters take ownership only after every step has succeeded. On failure the local
    // unique_ptrs free both objects.
    keyOut = std::move(key);
    certOut = std::move(cert);
    return true;
}

} // namespace

void APISecurityContext::init(MinSSLVersion minVersion) {
    Q7_ASSERT(!sInitialized);
    // Loading the SSL and crypto error strings lets errorReason return readable reasons rather
    // than bare codes.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    sMinVersion = minVersion;
    sInitialized = true;
}

void APISecurityContext::term() {
    Q7_ASSERT(sInitialized);
    // Only the flag is cleared; contexts that are still alive keep their OpenSSL objects.
    sInitialized = false;
}

void APISecurityContext::failGenerationStepForTesting(const char* messagePrefix) {
    // Only the pointer is stored, so the text must stay alive while generation may still run.
    sFailStep = messagePrefix;
}

boost::intrusive_ptr<APISecurityContext> APISecurityContext::create(ConnectionType type) {
    Q7_ASSERT(sInitialized);
    boost::intrusive_ptr<APISecurityContext> context(new APISecurityContext(type));
    // On failure the only reference is dropped with the null return, which destroys the object.
    if (!context->initializeContext()) return nullptr;
    return context;
}

APISecurityContext::APISecurityContext(ConnectionType type) : mType(type) {}

APISecurityContext::~APISecurityContext() {
    clearContext();
}

// Each pointer is nulled after it is freed, so this can run any number of times, including from
// the destructor after a failed initializeContext.
void APISecurityContext::clearContext() {
    SSL_CTX_free(mContext);
    mContext = nullptr;
    X509_free(mCert);
    mCert = nullptr;
    EVP_PKEY_free(mKey);
    mKey = nullptr;
}

bool APISecurityContext::initializeContext() {
    clearContext();
    // Clears leftovers from earlier calls so errorReason reports this failure.
    ERR_clear_error();
    mContext = SSL_CTX_new(mType == kServer ? TLS_server_method() : TLS_client_method());
    bool ok = mContext != nullptr;
    if (ok) {
        // Client contexts always keep TLS 1.2. Server contexts map sMinVersion, and kTLS1_2 or any
        // unlisted value falls to the default.
        int version = TLS1_2_VERSION;
        if (mType == kServer) {
            switch (sMinVersion) {
            case kTLS1_0: version = TLS1_VERSION; break;
            case kTLS1_1: version = TLS1_1_VERSION; break;
            case kTLS1_3: version = TLS1_3_VERSION; break;
            default: version = TLS1_2_VERSION; break;
            }
        }
        ok = SSL_CTX_set_min_proto_version(mContext, version) == 1;
    }
    if (!ok) {
        const std::string reason = errorReason();
        Q7_ERROR("Failed to create TLS context: %s", reason.c_str());
        // The half-made context is freed so that mContext stays null; create then returns null,
        // and later setters refuse to run.
        SSL_CTX_free(mContext);
        mContext = nullptr;
        return false;
    }
    // A peer that drops the connection without a close-notify is simply a
    // closed peer: the framing carries its own lengths, so truncation shows.
    SSL_CTX_set_options(mContext, SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    return true;
}

bool APISecurityContext::generateKeyAndCert() {
    // A context that failed to rebuild has nothing to install into.
    if (!mContext) return false;
    ERR_clear_error();
    PkeyPtr key;
    X509Ptr cert;
    if (!generatePair(mContext, key, cert)) {
        // Nothing half-made may stay installed.
        initializeContext();
        return false;
    }
    // The previous pair is freed only now, after the new one is installed.
    EVP_PKEY_free(mKey);
    X509_free(mCert);
    mKey = key.release();
    mCert = cert.release();
    return true;
}

bool APISecurityContext::setKeysFromCerts(const std::string& keyText, const std::string& certsText) {
    if (!mContext) return false;
    ERR_clear_error();
    BioPtr keyBio = memoryBio(keyText);
    if (!keyBio) return false;
    // Only the first key block is read; an encrypted key fails through noPassword.
    PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr));
    if (!key) {
        ERR_clear_error();
        return false;
    }
    BioPtr certBio = memoryBio(certsText);
    if (!certBio) return false;
    // The first certificate becomes the leaf. The BIO stays positioned after it, so the loop below
    // reads every remaining block as the chain.
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, noPassword, nullptr));
    if (!cert) {
        ERR_clear_error();
        return false;
    }
    // OpenSSL quietly drops an installed key that does not match the
    // certificate installed after it; such a server would fail every
    // handshake, so the pair is checked here.
    if (SSL_CTX_use_PrivateKey(mContext, key.get()) != 1 || SSL_CTX_use_certificate(mContext, cert.get()) != 1 ||
        ERR_peek_error() != 0 || SSL_CTX_check_private_key(mContext) != 1) {
        ERR_clear_error();
        return false;
    }

    // Any earlier chain is dropped so that the new chain replaces it rather than adding to it.
    SSL_CTX_clear_extra_chain_certs(mContext);
    for (;;) {
        X509* next = PEM_read_bio_X509(certBio.get(), nullptr, noPassword, nullptr);
        if (!next) break;
        // On success the context takes over next, so it is freed here only when adding it fails.
        if (SSL_CTX_add_extra_chain_cert(mContext, next) != 1) {
            X509_free(next);
            ERR_clear_error();
            return false;
        }
    }
    // A run of blocks that ends on a damaged block, rather than at the end of the text, refuses
    // the whole call.
    if (!endedAtNoStartLine()) {
        ERR_clear_error();
        return false;
    }
    EVP_PKEY_free(mKey);
    X509_free(mCert);
    mKey = key.release();
    mCert = cert.release();
    return true;
}

bool APISecurityContext::setVerifyCertStore(const std::string& certsText) {
    if (!mContext) return false;
    ERR_clear_error();
    // A fresh store is built on each call and replaces any earlier one once installed.
    X509_STORE* store = X509_STORE_new();
    if (!store) return false;
    BioPtr bio = memoryBio(certsText);
    if (!bio) {
        X509_STORE_free(store);
        return false;
    }
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr));
        if (!cert) break;
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            ERR_clear_error();
            X509_STORE_free(store);
            return false;
        }
    }
    // Unlike the other PEM readers, this one logs the reason when a damaged block ends the run.
    if (!endedAtNoStartLine()) {
        const std::string reason = errorReason();
        Q7_ERROR("Failed to add verify cert: %s", reason.c_str());
        X509_STORE_free(store);
        return false;
    }
    // With set0 the context owns the store on success; on failure it is freed here.
    if (SSL_CTX_set0_verify_cert_store(mContext, store) != 1) {
        ERR_clear_error();
        X509_STORE_free(store);
        return false;
    }
    return true;
}

std::string APISecurityContext::privateKeyCert() const {
    // Returns empty when no key is held, for example after a failed generateKeyAndCert.
    if (!mKey) return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    // The null cipher and null callbacks write the key unencrypted.
    if (PEM_write_bio_PrivateKey(bio.get(), mKey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    std::string text = bioText(bio.get());
    // The memory BIO's copy of the key is wiped before it is released.
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio.get(), &memory);
    if (memory && memory->data) OPENSSL_cleanse(memory->data, memory->length);
    return text;
}

std::string APISecurityContext::publicKeyCert() const {
    // Returns empty when no certificate is held.
    return convertX509ToPEM(mCert);
}

SSL* APISecurityContext::getSecureSocket(int fd, const NetAddress& peer, bool logFailure) const {
    if (!mContext) return nullptr;
    ERR_clear_error();
    // Each call makes a new session that takes its settings from the shared context.
    SSL* session = SSL_new(mContext);
    if (!session) {
        const std::string reason = errorReason();
        Q7_ERROR("Failed to create SSL object: %s", reason.c_str());
        return nullptr;
    }
    ERR_clear_error();
    if (SSL_set_fd(session, fd) != 1) {
        const std::string reason = errorReason();
        Q7_ERROR("Failed to set SSL file descriptor: %s", reason.c_str());
        SSL_free(session);
        return nullptr;
    }
    ERR_clear_error();
    // errno is zeroed so that errorReason's errno fallback reflects only this handshake, for
    // example a SSL_ERROR_SYSCALL failure.
    errno = 0;
    // Any result other than 1 is a failure. On a non-blocking descriptor, a want-read during the
    // handshake therefore also fails.
    const int result = mType == kServer ? SSL_accept(session) : SSL_connect(session);
    if (result == 1) return session;
    // SSL_get_error must look at the error queue before errorReason empties it.
    const int kind = SSL_get_error(session, result);
    const std::string reason = errorReason();
    // This only logs, and only when logFailure is set; the message's mention of ignoring later
    // errors depends on the caller passing false.
    if (logFailure) {
        const std::string address = peer.toString();
        const std::string ip = peer.ipString();
        Q7_ERROR("Failed to initiate SSL handshake with %s: (%s) %s (next handshake errors from %s will be "
                 "ignored for 1h)",
                 address.c_str(), sslErrorKind(kind), reason.c_str(), ip.c_str());
    }
    SSL_free(session);
    return nullptr;
}

uint64_t APISecurityContext::getServerCertificateValidationSecsRemaining() const {
    if (!mCert) return 0;
    const ASN1_TIME* notBefore = X509_get0_notBefore(mCert);
    const ASN1_TIME* notAfter = X509_get0_notAfter(mCert);
    // X509_cmp_current_time returns 0 on error and a positive value for a later time. A start at
    // or after now, an end at or before now, or an error all give 0.
    if (X509_cmp_current_time(notBefore) >= 0 || X509_cmp_current_time(notAfter) <= 0) return 0;
    int days = 0;
    int seconds = 0;
    // The difference runs from now (null) to the end, split into days and seconds. For example, 2
    // days and 30 seconds give 2*86400+30 = 172830.
    if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) != 1 || days < 0 || seconds < 0) return 0;
    return static_cast<uint64_t>(days) * 86400u + static_cast<uint64_t>(seconds);
}

std::string convertX509ToPEM(X509* certificate) {
    if (!certificate) return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The write is skipped when the BIO could not be made, and both failures return empty.
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        ERR_clear_error();
        return {};
    }
    return bioText(bio.get());
}

std::string convertX509ToString(X509* certificate) {
    if (!certificate) return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The COMPAT flags select OpenSSL's default print layout.
    if (!bio || X509_print_ex(bio.get(), certificate, XN_FLAG_COMPAT, X509_FLAG_COMPAT) != 1) {
        ERR_clear_error();
        return {};
    }
    return bioText(bio.get());
}

std::string convertPEMToString(const std::string& pemText) {
    // Clears the queue so that endedAtNoStartLine sees only the errors from this text.
    ERR_clear_error();
    BioPtr bio = memoryBio(pemText);
    if (!bio) return {};
    std::string all;
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr));
        if (!cert) break;
        const std::string text = convertX509ToString(cert.get());
        // A single certificate that cannot be printed empties the whole result.
        if (text.empty()) return {};
        all += text;
    }
    // Empty text or text with no PEM blocks ends at once at no-start-line and returns an empty
    // string as success.
    if (!endedAtNoStartLine()) {
        ERR_clear_error();
        return {};
    }
    return all;
}

} // namespace kz
