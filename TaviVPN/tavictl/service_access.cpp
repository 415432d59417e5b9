#include "TaviVPN/tavictl/service_access.h"

#include <QLocalSocket>

#include <cerrno>

#include "TaviVPN/vpn/main_thread.h"
#include "platform/vpn/socket_client/socket_vpn_framework.h"

namespace tavi::cli {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

bool refusedAccess(const Error& error) {
    if (error.domain == "QLocalSocket") return error.code == QLocalSocket::SocketAccessError;
    // The service's own refusal of a user outside its group.
    return error.domain == "NSPOSIXErrorDomain" && error.code == EACCES;
}

bool notRunning(const Error& error) {
    return error.domain == "QLocalSocket" &&
           (error.code == QLocalSocket::ServerNotFoundError || error.code == QLocalSocket::ConnectionRefusedError);
}

}  // namespace

QString serviceProblemText(const Error& error, const QString& socketPath) {
    // Concatenated, not formatted: the platform's text may hold '%'.
    const QString detail = "(" + QString::fromStdString(error.localizedDescription) + ")";
    if (refusedAccess(error))
        return text("Нет доступа к службе туннеля TaviVPN: пользователь не входит в группу tavivpn.\n"
                    "Добавьте его в группу (sudo usermod -aG tavivpn $USER) и войдите в систему заново.\n") +
               detail;
    // Qt's text adds nothing here ("QLocalSocket::connectToServer: Invalid
    // name" when the socket file is missing): the path says where it looked.
    if (notRunning(error))
        return text("Служба туннеля TaviVPN не запущена (нет ответа на ") + socketPath +
               text(").\nЗапустите её: sudo systemctl start tavitunnel.service");
    return text("Служба туннеля TaviVPN недоступна. Проверьте её: systemctl status tavitunnel.service\n") + detail;
}

QCoro::Task<std::optional<QString>> serviceProblem(vpn::SocketVPNFramework& framework, ServiceNeed need) {
    using Reply = Result<vpn::SocketVPNFramework::HelloReply>;
    MainThreadCompletion<Reply> hello{[&framework](auto done) { framework.hello(std::move(done)); }};
    const Reply reply = co_await hello;
    if (reply) co_return std::nullopt;
    if (need == ServiceNeed::startable && notRunning(reply.error())) co_return std::nullopt;
    co_return serviceProblemText(reply.error(), framework.socketPath());
}

}  // namespace tavi::cli
