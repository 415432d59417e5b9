/*
 * Watches the controller's status and, when it goes from active to inactive, asks the connection
 * for the last disconnect error. The answer is moved to the main thread and checked against the
 * current state before it becomes the controller's error message and the reported signal.
 */
#include "TaviVPN/vpn/session_end_reporter.h"

#include "TaviVPN/vpn/main_thread.h"
#include "shared/provider_errors.h"
#include "TaviVPN/vpn/vpn_controller.h"

namespace tavi {

Q_LOGGING_CATEGORY(sessionEndLog, "ru.tavivpn.session")

SessionEndReporter::SessionEndReporter(VPNController& vpn, QObject* parent)
    : QObject(parent), vpn_(&vpn), wasActive_(vpn.isActive()) {
    connect(&vpn, &VPNController::statusChanged, this, &SessionEndReporter::onStatusChanged);
}

void SessionEndReporter::onStatusChanged() {
    if (!vpn_) return;
    ++generation_;
    const bool active = vpn_->isActive();
    // Connected to disconnecting is no ending, since both count as active; the following change to
    // an inactive status is.
    const bool ended = wasActive_ && !active;
    wasActive_ = active;
    if (ended) fetchReason();
}

void SessionEndReporter::fetchReason() {
    const auto manager = vpn_->manager();
    const auto connection = manager ? manager->connection() : nullptr;
    if (!connection) return;
    QPointer<SessionEndReporter> self(this);
    // If the ending is change 5 and a new start is change 6, an answer that carries 5 no longer
    // matches and is dropped.
    const std::uint64_t asked = generation_;
    connection->fetchLastDisconnectError([self, asked](Result<std::optional<Error>> answer) {
        postToMainThread([self, asked, answer = std::move(answer)] {
            if (!self || !self->vpn_ || self->generation_ != asked || self->vpn_->isActive()) return;
            if (!answer) {
                qCWarning(sessionEndLog, "Why the tunnel ended is unknown: %s",
                          answer.error().localizedDescription.c_str());
                return;
            }
            // Ended on request: no reason, or the cancellation of a start
            // that a stop (from here or from tavictl) cut short.
            if (!*answer || **answer == appError(provider_errors::kCancelled)) return;
            const QString reason = QString::fromStdString((*answer)->localizedDescription);
            // The message is set before the signal, so receivers already find it in the
            // controller.
            self->vpn_->setErrorMessage(reason);
            Q_EMIT self->reported(reason);
        });
    });
}

}  // namespace tavi
