/*
 * Builds an EC P-256 certificate authority in memory with OpenSSL and signs server certificates
 * with it. The constructor makes the key and a self-signed certificate and keeps its PEM text;
 * issue() makes a new key and leaf on each call and signs it with the CA key. Both go through
 * newCertificate and addExtension, and both sign last, because the signature covers the fields and
 * extensions set before it. An object emptied by the move constructor holds no keys, so issue()
 * must not be called on it.
 */
#include "tests/support/tls_peer/test_certificate_authority.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tavi::test {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    check(key != nullptr, "key generation");
    return key;
}

// The context lets computed values look at both certificates: "hash" is derived from the subject's
// key, and "keyid" is copied from the issuer, which must therefore already carry its subject key
// identifier.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "certificate extension");
    // X509_add_ext stores a copy, so the extension is freed here; -1 appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// The result still lacks an issuer and a signature, and the caller owns it.
X509* newCertificate(const std::string& commonName, EVP_PKEY* key) {
    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the DER integer within 16 bytes, without a leading zero byte:
    // 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Starting an hour in the past tolerates a client clock that runs a little behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    return cert;
}

std::string pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so it is copied before BIO_free.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

bool isAddress(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// Owns both objects. The OpenSSL free functions accept null, so a partly filled Keys can be
// destroyed too.
struct TestCertificateAuthority::Keys {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Keys() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TestCertificateAuthority::TestCertificateAuthority(std::string commonName) : keys_(new Keys) {
    keys_->key = newKey();
    keys_->cert = newCertificate(commonName, keys_->key);
    X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
    addExtension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(keys_->cert, keys_->key, EVP_sha256()) > 0, "CA signature");
    caPem_ = pem(keys_->cert);
}

TestCertificateAuthority::~TestCertificateAuthority() { delete keys_; }
TestCertificateAuthority::TestCertificateAuthority(TestCertificateAuthority&& other) noexcept
    : keys_(std::exchange(other.keys_, nullptr)), caPem_(std::move(other.caPem_)) {}
TestCertificateAuthority& TestCertificateAuthority::operator=(TestCertificateAuthority&& other) noexcept {
    // The swap leaves the previous keys with `other`, whose destructor frees them.
    std::swap(keys_, other.keys_);
    std::swap(caPem_, other.caPem_);
    return *this;
}

TestCertificate TestCertificateAuthority::issue(const std::vector<std::string>& hostNames) const {
    check(!hostNames.empty(), "a certificate without host names");
    EVP_PKEY* key = newKey();
    X509* cert = newCertificate(hostNames.front(), key);
    X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
    std::string san;
    for (const auto& host : hostNames) {
        if (!san.empty()) san += ",";
        san += (isAddress(host) ? "IP:" : "DNS:") + host;
    }
    addExtension(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, keys_->cert, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
    addExtension(cert, keys_->cert, NID_subject_alt_name, san);
    addExtension(cert, keys_->cert, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert, keys_->key, EVP_sha256()) > 0, "leaf signature");
    TestCertificate out{pem(cert), pem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace tavi::test
