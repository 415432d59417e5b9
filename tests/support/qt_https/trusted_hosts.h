#pragma once
// Host names and a private CA for Qt's HTTPS peers, as files: names mapped to
// loopback addresses by a bind-mounted /etc/hosts, and the CA trusted by the
// default trust path (a bind-mounted /etc/ssl/certs with the hashed names
// Qt's lookups use). The namespaces come from tls_peer/private_network.h;
// nothing outside the process sees any of it.

#include <QString>
#include <QStringList>

#include <map>

#include "tests/support/tls_peer/private_network.h"

namespace tavi::test {

struct TestPKI {
    QString caCertificate;      // PEM file
    QString serverCertificate;  // PEM file, valid for every mapped host name
    QString serverKey;          // PEM file
};

// A network and mount namespace of its own with loopback up. Call first in
// main(), before any thread exists. Fails the process with a message when it
// cannot (not root, no unshare).
void enterPrivateNamespaces();
// The same for a test that already has its network namespace (unshare --net).
void enterPrivateMountsWithLoopback();

// Writes /etc/hosts for this namespace: host name -> address.
void mapHosts(const QString& workDir, const std::map<QString, QString>& hosts);

// Puts the CA certificate (PEM file) where OpenSSL's and Qt's default trust
// look, in place of the machine's bundle.
void trustCertificateAuthority(const QString& workDir, const QString& caCertificate);

// Makes a CA and one server certificate for `hostNames` with the openssl
// tool, and puts the CA where OpenSSL's and Qt's default trust look.
TestPKI makeTrustedPKI(const QString& workDir, const QStringList& hostNames);

}  // namespace tavi::test
