#pragma once
// One HTTP request that reaches the server at most once.
//
// Qt's HTTP layer (QHttpNetworkConnectionChannel) sends a request again, on a
// new connection and up to three more times, when the server closes the
// connection before answering: it assumes a keep-alive connection that timed
// out. No request attribute or header turns this off. Two things stop it here:
// - A request with content carries it as a body that refuses to rewind, which
//   Qt needs before it sends again; the reply then ends with
//   QNetworkReply::ContentReSendError instead.
// - A request of a method without content (GET, DELETE) has no body at all,
//   so no "Content-Length: 0" either; its reply is aborted when Qt finishes a
//   TLS handshake for it after the request went out (or a second one). Qt
//   reports the handshake to the reply, and waits for it, before it writes
//   the request again, and the TLS socket only sends written bytes on its
//   next turn of the event loop, after the abort has closed it.
// Qt's own redirect following sent the first request again on the kept-alive
// connection at times, so no redirect is followed here: a 3xx answer is the
// reply, and redirectTarget() says where it points.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <optional>

namespace tavi {

// Starts `verb` (GET, POST, DELETE, ...); `body` goes with POST, PUT and
// PATCH only. The reply owns the body.
QNetworkReply* sendOnce(QNetworkAccessManager& network, QNetworkRequest request, const QByteArray& verb,
                        const QByteArray& body = {});

// True for the failure sendOnce() turns a would-be second sending into: the
// server closed the connection without an answer.
bool closedWithoutAnswer(const QNetworkReply& reply);

// The absolute URL a finished 301, 302, 303, 307 or 308 answer points to;
// none for other answers and for a missing or unusable Location.
std::optional<QUrl> redirectTarget(const QNetworkReply& reply);

// Whether a redirect with `status` keeps the method and the body (307, 308);
// the others continue with a plain GET.
bool redirectKeepsMethod(int status);

}  // namespace tavi
