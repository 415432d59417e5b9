/*
 * Makes the test's host names resolve to chosen addresses and its throwaway CA trusted, by
 * bind-mounting generated files over the system's paths. The namespaces must be entered first,
 * since a mount made earlier would land in the mount namespace the process started in. Keys and
 * certificates come from the openssl tool, run as a child process. A failed mount, file write or
 * certificate step ends the process with status 2.
 */
#include "tests/support/qt_https/trusted_hosts.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavi::test {
namespace {

// Reads errno, so call it directly after the system call that failed.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test namespace: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// The target must already exist and be of the same kind as the source, file over file or directory
// over directory. The original stays hidden beneath the mount.
void bindOver(const QString& source, const char* target) {
    if (::mount(QFile::encodeName(source).constData(), target, nullptr, MS_BIND, nullptr) != 0) die(target);
}

void run(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("openssl"), args);
    // waitForFinished is also false when openssl could not be started, so a missing tool ends here
    // too.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "openssl %s failed\n", args.join(' ').toUtf8().constData());
        std::exit(2);
    }
}

QString output(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    p.waitForFinished(30000);
    // Trimming drops the trailing newline, which would otherwise become part of the file name
    // built from this output.
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(2);
    }
}

}  // namespace

void enterPrivateNamespaces() {
    // A new network namespace starts with its loopback interface down, hence the second call.
    if (::unshare(CLONE_NEWNET) != 0) die("unshare network (run the test as root)");
    enterPrivateMountsWithLoopback();
}

void enterPrivateMountsWithLoopback() {
    for (auto step : {enterPrivateMounts, bringLoopbackUp}) {
        if (auto done = step(); !done) {
            std::fprintf(stderr, "test namespace: %s\n", done.error().c_str());
            std::exit(2);
        }
    }
}

void mapHosts(const QString& workDir, const std::map<QString, QString>& hosts) {
    QByteArray text = "127.0.0.1 localhost\n";
    for (const auto& [name, address] : hosts) text += address.toUtf8() + ' ' + name.toUtf8() + '\n';
    const QString path = workDir + QStringLiteral("/hosts");
    writeFile(path, text);
    bindOver(path, "/etc/hosts");
}

void trustCertificateAuthority(const QString& workDir, const QString& caCertificate) {
    // The trust directory: the bundle file and the hashed name that
    // directory lookups use.
    const QString certs = workDir + "/certs";
    QDir().mkpath(certs);
    QFile::copy(caCertificate, certs + "/ca-certificates.crt");
    const QString hash = output({"x509", "-hash", "-noout", "-in", caCertificate});
    // OpenSSL finds a CA in a directory by the hash of its subject name plus a counter, so a hash
    // of 1a2b3c4d needs the file 1a2b3c4d.0.
    QFile::copy(caCertificate, certs + "/" + hash + ".0");
    bindOver(certs, "/etc/ssl/certs");
}

TestPKI makeTrustedPKI(const QString& workDir, const QStringList& hostNames) {
    const QString dir = workDir + QStringLiteral("/pki");
    QDir().mkpath(dir);
    TestPKI pki{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
    const QString caKey = dir + "/ca.key";
    const QString csr = dir + "/server.csr";
    const QString ext = dir + "/server.ext";

    // -nodes leaves the key unencrypted, so no step has to supply a passphrase.
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", caKey,
         "-out", pki.caCertificate, "-days", "2", "-subj", "/CN=TaviVPN Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", pki.serverKey,
         "-out", csr, "-subj", "/CN=" + hostNames.value(0)});
    QStringList sans;
    for (const auto& h : hostNames) sans << "DNS:" + h;
    // Clients match the host against these names, so every host is listed here while the subject
    // holds just the first. Hosts a.test and b.test give "DNS:a.test,DNS:b.test".
    writeFile(ext, ("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" + sans.join(',') + "\n")
                       .toUtf8());
    run({"x509", "-req", "-in", csr, "-CA", pki.caCertificate, "-CAkey", caKey, "-CAcreateserial", "-out",
         pki.serverCertificate, "-days", "2", "-extfile", ext});

    trustCertificateAuthority(dir, pki.caCertificate);
    return pki;
}

}  // namespace tavi::test
