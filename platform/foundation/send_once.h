#pragma once
// One HTTP request that reaches the server at most once.
//
// Qt's HTTP layer (QHttpNetworkConnectionChannel) sends a request again, on a
// new connection and up to three more times, when the server closes the
// connection before answering: it assumes a keep-alive connection that timed
// out. No request attribute or header turns this off. Before it sends again it
// must rewind the request body; a body that refuses to rewind makes the reply
// end with QNetworkReply::ContentReSendError instead. Every request made here
// carries such a body (empty for GET and DELETE, so it adds "Content-Length: 0").
// The body does rewind once the server has answered with a redirect status,
// so that redirects the manager's policy allows are still followed.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace tavi {

// Starts `verb` (GET, POST, DELETE, ...) with `body`; the reply owns the body.
QNetworkReply* sendOnce(QNetworkAccessManager& network, const QNetworkRequest& request, const QByteArray& verb,
                        const QByteArray& body = {});

// True for the failure sendOnce() turns a would-be second sending into: the
// server closed the connection without an answer. (Qt's own text for it is
// "Unknown error"; kClosedWithoutAnswer says what happened.)
bool closedWithoutAnswer(const QNetworkReply& reply);
inline constexpr const char* kClosedWithoutAnswer = "Connection closed without an answer";

}  // namespace tavi
