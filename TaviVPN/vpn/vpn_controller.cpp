/*
 * Drives a saved VPN configuration from the Qt main thread. A toggle either stops the active
 * tunnel or runs a coroutine that activates, refreshes the catalog, saves and reloads the
 * configuration and starts the tunnel. Status changes and timer ticks come in separately: the
 * first re-read the connection's status, the second ask the provider for counters and turn two
 * successive answers into rates. Coroutines and callbacks hold a QPointer to the controller and
 * check it after a wait, since the object may be gone by then.
 */
#include "TaviVPN/vpn/vpn_controller.h"

#include "TaviCore/catalog.h"
#include "TaviVPN/account/keychain_store.h"
#include "TaviVPN/model/app_model.h"
#include "TaviVPN/vpn/main_thread.h"
#include "TaviVPN/vpn/tavi_tunnel_activation.h"
#include "shared/extension_bundle_id.h"
#include "shared/server_tables.h"
#include "shared/uuid.h"

namespace tavi {
namespace {

using vpn::VPNStatus;

const char* const kNoCatalogText = "Каталог сервисов недоступен";
const char* const kServerNotReadyText = "Этот сервер ещё не готов";
constexpr std::string_view kTrafficRequest = "traffic-v1";

// Set by the latest constructor. QPointer turns null by itself when the object is destroyed, so
// the destructor has nothing to clear.
QPointer<VPNController> gCurrent;

QString text(const Error& error) { return QString::fromStdString(error.localizedDescription); }

}  // namespace

VPNController::VPNController(vpn::VPNFramework& framework, KeychainStore& keychain,
                             TaviTunnelActivation& activation, std::unique_ptr<RepeatingTimer> timer,
                             QObject* parent)
    : QObject(parent), framework_(framework), keychain_(keychain), activation_(activation) {
    gCurrent = this;

    // Any configuration's change, from any thread: re-read our own status on
    // the main thread, if this controller still exists.
    QPointer<VPNController> weak(this);
    observer_ = framework_.observeStatusChange([weak] {
        postToMainThread([weak] {
            if (weak) weak->refreshStatus();
        });
    });

    trafficTimer_ = std::move(timer);
    // The timer runs for the controller's whole life; sampleTraffic() returns at once on ticks
    // that find no connected tunnel.
    trafficTimer_->start(kSamplingInterval, [weak] {
        if (weak) weak->sampleTraffic();
    });

    // Queued, so the load starts from the event loop after the constructor has returned and its
    // caller could connect to the signals.
    QMetaObject::invokeMethod(this, [this] { loadManager(); }, Qt::QueuedConnection);
}

VPNController::~VPNController() {
    trafficTimer_.reset();
    observer_.reset();
}

VPNController* VPNController::current() { return gCurrent.data(); }

bool VPNController::isActive() const { return vpn::isActive(status_); }

// The system's status wins over `busy`, which matters only while no tunnel is up: disconnected
// with busy reads "Подключаемся…", covering activation and saving, while connected with busy still
// reads "Подключено".
QString VPNController::statusText(VPNStatus status, bool busy) {
    switch (status) {
        case VPNStatus::connecting:
        case VPNStatus::reasserting:
            return QStringLiteral("Подключаемся…");
        case VPNStatus::connected:
            return QStringLiteral("Подключено");
        case VPNStatus::disconnecting:
            return QStringLiteral("Отключаемся…");
        case VPNStatus::invalid:
        case VPNStatus::disconnected:
            break;
    }
    return busy ? QStringLiteral("Подключаемся…") : QStringLiteral("Не подключено");
}

void VPNController::setErrorMessage(std::optional<QString> message) {
    if (message == errorMessage_) return;
    errorMessage_ = std::move(message);
    Q_EMIT errorMessageChanged();
}

// `serverID` is taken by value because the coroutine outlives the call; a reference could dangle
// after the first wait.
QCoro::Task<> VPNController::toggleConnection(QString serverID, AppModel& model) {
    if (busy_) co_return;
    if (isActive()) {
        if (status_ == VPNStatus::disconnecting) co_return;
        if (manager_) {
            if (auto connection = manager_->connection()) connection->stopVPNTunnel();
        }
        // Picks up whatever the connection reports right after the stop; later changes arrive
        // through the observer.
        refreshStatus();
        co_return;
    }
    co_await connectTunnel(std::move(serverID), model);
}

void VPNController::startToggle(const QString& serverID, AppModel* model) {
    if (model) toggleConnection(serverID, *model);
}

QCoro::Task<> VPNController::connectTunnel(QString serverID, AppModel& modelRef) {
    QPointer<VPNController> self(this);
    QPointer<AppModel> model(&modelRef);
    // Set before the first wait, so a second toggle meets the busy check. Each exit with the
    // controller still alive must clear it again, through fail() or the last line; otherwise later
    // toggles would be dropped.
    setBusy(true);

    const Result<void> activated = co_await activation_.activate();
    if (!activated) {
        if (self) fail(text(activated.error()));
        co_return;
    }
    if (!self) co_return;

    // The refresh reports nothing back here: what counts is whether the model holds a catalog
    // afterwards. The model can also vanish during the wait, hence the second check of `model`.
    if (model) co_await model->refreshCatalog();
    if (!self) co_return;

    if (!model || !model->catalog()) co_return fail(kNoCatalogText);
    // This reference points into the model, so it must not be used past the next co_await. The
    // JSON and the service ids are copied out before then.
    const Catalog& catalog = *model->catalog();
    // Catalog encoding cannot fail: every value has a JSON form.
    const std::string catalogJSON = encodeCatalog(catalog);
    vpn::TextList services;
    for (const auto& service : catalog.services) services.push_back(service.id);
    if (services.empty()) co_return fail(kNoCatalogText);

    const auto host = serverHost(serverID.toStdString());
    if (!host) co_return fail(kServerNotReadyText);

    auto reference = keychain_.accessKeyReference();
    if (!reference) co_return fail(text(reference.error()));

    // Looks up the saved configuration again, so that an existing one is updated and a new manager
    // is made only when none is known.
    co_await loadManager();
    if (!self) co_return;

    std::shared_ptr<vpn::TunnelProviderManager> manager = manager_ ? manager_ : framework_.makeTunnelProviderManager();

    vpn::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = extensionBundleID;
    protocol.serverAddress = *host;
    // The configuration stores only the keychain reference; the key itself is read later and
    // handed over in the start options.
    protocol.passwordReference = vpn::Bytes(reference->begin(), reference->end());
    protocol.providerConfiguration = vpn::ProviderConfiguration{
        {"serverID", serverID.toStdString()},
        {"services", std::move(services)},
        {"catalog", vpn::toBytes(catalogJSON)},
    };
    protocol.includeAllNetworks = false;
    protocol.enforceRoutes = true;
    manager->setProtocolConfiguration(std::move(protocol));
    manager->setLocalizedDescription(kConfigurationName);
    manager->setEnabled(true);

    // Awaitables are named locals: g++ 12 mishandles temporaries with
    // destructors inside a co_await expression.
    MainThreadCompletion<Result<void>> save{[manager](auto done) { manager->saveToPreferences(std::move(done)); }};
    const Result<void> saved = co_await save;
    if (!self) co_return;
    if (!saved) co_return fail(text(saved.error()));

    MainThreadCompletion<Result<void>> load{[manager](auto done) { manager->loadFromPreferences(std::move(done)); }};
    const Result<void> loaded = co_await load;
    if (!self) co_return;
    if (!loaded) co_return fail(text(loaded.error()));

    // Kept only once save and load have both succeeded; until then `manager_` stays as
    // loadManager() left it.
    manager_ = manager;

    auto key = keychain_.readAccessKey(*reference);
    if (!key) co_return fail(text(key.error()));

    auto connection = manager->connection();
    vpn::StartOptions options{{"accessKey", key->toStdString()}};
    MainThreadCompletion<Result<void>> start{[connection, options = std::move(options)](auto done) mutable {
        connection->startVPNTunnel(std::move(options), std::move(done));
    }};
    const Result<void> started = co_await start;
    if (!self) co_return;
    if (!started) co_return fail(text(started.error()));

    // Status first, then busy: in the reverse order the text could flash "Не подключено" before
    // the connection's new status is read.
    refreshStatus();
    setBusy(false);
}

// Ends a failed connect. Busy is cleared last, so a slot on busyChanged already sees the message
// and the current status.
void VPNController::fail(const QString& message) {
    setErrorMessage(message);
    refreshStatus();
    setBusy(false);
}

void VPNController::refreshStatus() {
    const auto connection = manager_ ? manager_->connection() : nullptr;
    setStatus(connection ? connection->status() : VPNStatus::disconnected);
    if (status_ == VPNStatus::connected) return;
    // Outside `connected` the baseline and the pending request are dropped, so a late reply is
    // ignored and a new connection is not measured against old counters.
    previousTraffic_.reset();
    requestID_.reset();
    setRates(0, 0);
    setHasTrafficSample(false);
}

QCoro::Task<> VPNController::loadManager() {
    QPointer<VPNController> self(this);
    // A local reference lets the lambda do without `this`.
    vpn::VPNFramework& framework = framework_;
    MainThreadCompletion<Result<vpn::Managers>> loadAll{
        [&framework](auto done) { framework.loadAllFromPreferences(std::move(done)); }};
    const Result<vpn::Managers> managers = co_await loadAll;
    // A failed load returns before `manager_` is touched. A successful load without a match does
    // clear it, and the status becomes disconnected.
    if (!self || !managers) co_return;

    std::shared_ptr<vpn::TunnelProviderManager> found;
    for (const auto& candidate : *managers) {
        const auto protocol = candidate ? candidate->protocolConfiguration() : std::nullopt;
        if (protocol && protocol->providerBundleIdentifier == std::string(extensionBundleID)) {
            found = candidate;
            break;
        }
    }
    manager_ = std::move(found);
    refreshStatus();
}

void VPNController::sampleTraffic() {
    if (status_ != VPNStatus::connected) return;
    if (!manager_) return;
    // The cast gives null for a null connection as well as for another connection type, so one
    // check covers both.
    auto session = std::dynamic_pointer_cast<vpn::TunnelProviderSession>(manager_->connection());
    if (!session) return;

    // The last request went unanswered for a whole tick.
    if (requestID_) setHasTrafficSample(false);
    const QString id = QString::fromStdString(makeUUIDString());
    // The new id replaces an unanswered one, whose late reply is then stale. The baseline stays,
    // so after one missed tick the next rate spans about two seconds, still under the five-second
    // limit.
    requestID_ = id;

    QPointer<VPNController> weak(this);
    const auto sent = session->sendProviderMessage(vpn::toBytes(kTrafficRequest), [weak, id](std::optional<vpn::Bytes> reply) {
        postToMainThread([weak, id, reply = std::move(reply)] {
            if (weak) weak->handleTrafficReply(reply, id);
        });
    });
    if (!sent) {
        setHasTrafficSample(false);
        // Without a baseline the next answer only sets one; rates return with the answer after it.
        previousTraffic_.reset();
    }
}

void VPNController::handleTrafficReply(std::optional<vpn::Bytes> reply, const QString& id) {
    if (status_ != VPNStatus::connected) return;
    if (!requestID_ || *requestID_ != id) return;  // stale
    requestID_.reset();

    const auto next = reply ? decodeTrafficSnapshot(std::span<const std::uint8_t>(*reply)) : std::nullopt;
    if (!next) {
        setHasTrafficSample(false);
        previousTraffic_.reset();
        return;
    }

    const auto& previous = previousTraffic_;
    const double dt = previous ? next->time - previous->time : 0;
    // Each comparison is false for a time that is not a number.
    const bool valid = previous && previous->session == next->session && next->time > previous->time &&
                       dt < 5.0 && next->received >= previous->received && next->sent >= previous->sent;
    if (valid) {
        const std::uint64_t received = next->received - previous->received;
        const std::uint64_t sent = next->sent - previous->sent;
        setRates(static_cast<double>(received) * 8 / dt / 1'000'000,
                 static_cast<double>(sent) * 8 / dt / 1'000'000);
        setHasTrafficSample(true);
    } else {
        setHasTrafficSample(false);
    }
    // Must come last, as `previous` refers to this field. A rejected sample becomes the baseline
    // too, so measuring resumes after a new session or a long gap.
    previousTraffic_ = *next;
}

void VPNController::setStatus(VPNStatus status) {
    if (status == status_) return;
    status_ = status;
    Q_EMIT statusChanged();
    Q_EMIT statusTextChanged();
}

void VPNController::setBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    Q_EMIT busyChanged();
    // The text depends on status and busy alike, so both setters announce it.
    Q_EMIT statusTextChanged();
}

void VPNController::setRates(double download, double upload) {
    if (download != downloadMbps_) {
        downloadMbps_ = download;
        Q_EMIT downloadMbpsChanged();
    }
    if (upload != uploadMbps_) {
        uploadMbps_ = upload;
        Q_EMIT uploadMbpsChanged();
    }
}

void VPNController::setHasTrafficSample(bool has) {
    if (has == hasTrafficSample_) return;
    hasTrafficSample_ = has;
    Q_EMIT hasTrafficSampleChanged();
}

}  // namespace tavi
