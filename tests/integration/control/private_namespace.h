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

// Writes /etc/hosts for this namespace: host name -> address.
void mapHosts(const QString& workDir, const std::map<QString, QString>& hosts);

// Makes a CA and one server certificate for `hostNames` with the openssl
// tool, and puts the CA where OpenSSL's and Qt's default trust look.
TestPKI makeTrustedPKI(const QString& workDir, const QStringList& hostNames);

}  // namespace tavi::test
