#include "platform/foundation/send_once.h"

#include <QIODevice>
#include <QPointer>
#include <QVariant>

#include <algorithm>
#include <cstring>

namespace tavi {
namespace {

// A random-access body that moves back only for a redirect the manager
// follows: Qt rewinds a body to send the request again (refused, also before
// the first byte was read: an empty body is never read at all) and to send it
// to the redirect's target.
class ForwardOnlyBody final : public QIODevice {
public:
    ForwardOnlyBody(QByteArray data, QObject* parent) : QIODevice(parent), data_(std::move(data)) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);  // pos() is where readData reads
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return data_.size(); }
    bool reset() override { return rewind(0); }
    bool seek(qint64 position) override {
        if (position > data_.size()) return false;
        return position < pos() ? rewind(position) : QIODevice::seek(position);
    }

    void setReply(QNetworkReply* reply) { reply_ = reply; }

protected:
    qint64 readData(char* out, qint64 maximum) override {
        const qint64 count = std::min<qint64>(maximum, data_.size() - pos());
        if (count <= 0) return 0;
        std::memcpy(out, data_.constData() + pos(), static_cast<std::size_t>(count));
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    // Only when the server answered with a redirect: Qt rewinds the body
    // before it follows one. Without an answer a rewind means sending again.
    bool rewind(qint64 position) {
        const QVariant status = reply_ ? reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
        if (!status.isValid() || status.toInt() / 100 != 3) return false;
        return QIODevice::seek(position);
    }

    QByteArray data_;
    QPointer<QNetworkReply> reply_;
};

}  // namespace

QNetworkReply* sendOnce(QNetworkAccessManager& network, const QNetworkRequest& request, const QByteArray& verb,
                        const QByteArray& body) {
    auto* device = new ForwardOnlyBody(body, nullptr);
    QNetworkReply* reply = network.sendCustomRequest(request, verb, device);
    device->setParent(reply);
    device->setReply(reply);
    return reply;
}

bool closedWithoutAnswer(const QNetworkReply& reply) { return reply.error() == QNetworkReply::ContentReSendError; }

}  // namespace tavi
