#pragma once
// A private certificate authority for tests: an EC P-256 CA made in memory,
// issuing server certificates for given host names (subjectAltName DNS, or IP
// for address literals). Nothing is written to disk; see private_network.h
// for making a test process trust it.

#include <string>
#include <vector>

namespace tavi::test {

struct TestCertificate {
    std::string certificatePem;  // the leaf alone: the CA signs it directly
    std::string privateKeyPem;
};

class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(std::string commonName = "TaviVPN Test CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(TestCertificateAuthority&&) noexcept;
    TestCertificateAuthority& operator=(TestCertificateAuthority&&) noexcept;

    // The CA certificate, for a trust bundle.
    const std::string& certificatePem() const { return caPem_; }
    // A server certificate valid now for `hostNames` (first one as CN).
    TestCertificate issue(const std::vector<std::string>& hostNames) const;

private:
    struct Keys;
    Keys* keys_;
    std::string caPem_;
};

}  // namespace tavi::test
