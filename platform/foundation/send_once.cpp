#include "platform/foundation/send_once.h"

#include <QIODevice>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tavi {
namespace {

// Set on a reply that sendOnce() stopped before a second sending.
constexpr const char* kStoppedBeforeSecondSending = "tavi.stoppedBeforeSecondSending";

// A random-access body that never moves back: Qt rewinds a body only to send
// the request again (refused, also before the first byte was read).
class ForwardOnlyBody final : public QIODevice {
public:
    ForwardOnlyBody(QByteArray data, QObject* parent) : QIODevice(parent), data_(std::move(data)) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);  // pos() is where readData reads
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return data_.size(); }
    bool reset() override { return false; }
    bool seek(qint64 position) override {
        if (position > data_.size() || position < pos()) return false;
        return QIODevice::seek(position);
    }

protected:
    qint64 readData(char* out, qint64 maximum) override {
        const qint64 count = std::min<qint64>(maximum, data_.size() - pos());
        if (count <= 0) return 0;
        std::memcpy(out, data_.constData() + pos(), static_cast<std::size_t>(count));
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray data_;
};

// Methods whose requests carry content, "Content-Length: 0" when empty
// (RFC 9110 8.6); the others are sent without any.
bool definesContent(const QByteArray& verb) { return verb == "POST" || verb == "PUT" || verb == "PATCH"; }

// Aborts `reply` when Qt finishes a TLS handshake for it after the request
// went out already (on this or a kept-alive connection): such a handshake
// only carries a sending again.
void stopBeforeSecondSending(QNetworkReply* reply) {
    struct Seen {
        bool sent = false;
        int handshakes = 0;
    };
    auto seen = std::make_shared<Seen>();
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [seen] { seen->sent = true; });
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply, seen] {
        if ((!seen->sent && ++seen->handshakes < 2) || reply->isFinished()) return;
        reply->setProperty(kStoppedBeforeSecondSending, true);
        reply->abort();
    });
}

}  // namespace

QNetworkReply* sendOnce(QNetworkAccessManager& network, QNetworkRequest request, const QByteArray& verb,
                        const QByteArray& body) {
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = nullptr;
    if (!definesContent(verb)) {
        reply = network.sendCustomRequest(request, verb);
    } else {
        auto* device = new ForwardOnlyBody(body, nullptr);
        reply = network.sendCustomRequest(request, verb, device);
        device->setParent(reply);
    }
    stopBeforeSecondSending(reply);
    return reply;
}

bool closedWithoutAnswer(const QNetworkReply& reply) {
    return reply.error() == QNetworkReply::ContentReSendError || reply.property(kStoppedBeforeSecondSending).toBool();
}

bool redirectKeepsMethod(int status) { return status == 307 || status == 308; }

std::optional<QUrl> redirectTarget(const QNetworkReply& reply) {
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return std::nullopt;
    switch (status.toInt()) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            break;
        default:
            return std::nullopt;
    }
    const QUrl location = QUrl::fromEncoded(reply.rawHeader("Location"), QUrl::StrictMode);
    if (!location.isValid() || reply.rawHeader("Location").isEmpty()) return std::nullopt;
    return reply.url().resolved(location);
}

}  // namespace tavi
