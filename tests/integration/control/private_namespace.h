#pragma once
// Gives the test process its own mount and network namespace (root only):
// loopback up, host names mapped to loopback addresses by a bind-mounted
// /etc/hosts, and a private CA trusted by the default trust path (a
// bind-mounted /etc/ssl/certs). Nothing outside the process sees any of it.

#include <QString>
#include <QStringList>

#include <map>

namespace tavi::test {

struct TestPKI {
    QString caCertificate;      // PEM file
    QString serverCertificate;  // PEM file, valid for every mapped host name
    QString serverKey;          // PEM file
};

// Call first in main(), before any thread exists. Fails the process with a
// message when it cannot (not root, no unshare).
void enterPrivateNamespaces();
// Only a mount namespace of its own (the network one is kept).
void enterPrivateMounts();
// `ip link set lo up` in the current network namespace.
void bringLoopbackUp();

// Writes /etc/hosts for this namespace: host name -> address.
void mapHosts(const QString& workDir, const std::map<QString, QString>& hosts);

// Puts the CA certificate (PEM file) where OpenSSL's and Qt's default trust
// look, in place of the machine's bundle.
void trustCertificateAuthority(const QString& workDir, const QString& caCertificate);

// Makes a CA and one server certificate for `hostNames` with the openssl
// tool, and puts the CA where OpenSSL's and Qt's default trust look.
TestPKI makeTrustedPKI(const QString& workDir, const QStringList& hostNames);

}  // namespace tavi::test
