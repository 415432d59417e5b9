#include "platform/vpn/service/tunnel_lifecycle.h"

#include <atomic>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/vpn/vpn_errors.h"

namespace tavi::vpn {

// The host as the provider sees it: the started configuration's protocol;
// settings, packets and cancels go to the framework's host. It also tells
// whether settings may be left on the interface: some were asked for and no
// clear has succeeded since.
class TunnelLifecycle::ProviderView final : public TunnelProviderHost,
                                            public std::enable_shared_from_this<TunnelLifecycle::ProviderView> {
public:
    explicit ProviderView(std::shared_ptr<TunnelProviderHost> host) : host_(std::move(host)) {}

    void setProtocol(std::optional<TunnelProviderProtocol> protocol) { protocol_ = std::move(protocol); }
    bool mayHoldSettings() const { return mayHoldSettings_; }

    std::optional<TunnelProviderProtocol> protocolConfiguration() const override { return protocol_; }
    // The provider may call this from any thread, and the completion comes
    // on any: the flag is atomic.
    void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                  SettingsCompletion completion) override {
        const bool clearing = !settings;
        mayHoldSettings_ = !clearing;
        host_->setTunnelNetworkSettings(
            std::move(settings), [flag = std::shared_ptr<std::atomic<bool>>(shared_from_this(), &mayHoldSettings_),
                                  clearing, completion = std::move(completion)](std::optional<Error> error) {
                if (clearing && error) *flag = true;
                if (completion) completion(std::move(error));
            });
    }
    PacketFlow& packetFlow() override { return host_->packetFlow(); }
    void cancelTunnelWithError(std::optional<Error> error) override { host_->cancelTunnelWithError(std::move(error)); }

private:
    std::shared_ptr<TunnelProviderHost> host_;
    std::optional<TunnelProviderProtocol> protocol_;
    std::atomic<bool> mayHoldSettings_{false};
};

namespace {

std::string describe(const char* what, const Error& error) {
    std::ostringstream line;
    line << what << error;
    return line.str();
}

}  // namespace

TunnelLifecycle::TunnelLifecycle(boost::asio::any_io_executor executor, std::shared_ptr<TunnelProviderHost> host,
                                 ProviderFactory factory, std::chrono::steady_clock::duration stopTimeout)
    : executor_(executor),
      view_(std::make_shared<ProviderView>(std::move(host))),
      factory_(std::move(factory)),
      stopTimeout_(stopTimeout),
      stopTimer_(executor) {}

Result<void> TunnelLifecycle::start(const std::string& identifier, std::optional<TunnelProviderProtocol> protocol,
                                    std::optional<StartOptions> options) {
    if (isActive(status_)) {
        // The same tunnel already up or on its way: nothing to do.
        if (activeIdentifier_ == identifier && status_ != VPNStatus::disconnecting) return ok();
        return std::unexpected(vpnConnectionFailedError());
    }

    activeIdentifier_ = identifier;
    endingError_.reset();
    const std::uint64_t generation = ++generation_;
    view_->setProtocol(std::move(protocol));
    if (!provider_) provider_ = factory_(view_);
    setStatus(VPNStatus::connecting);

    // The start entry runs from the loop, after the caller has answered.
    boost::asio::post(executor_, [weak = weak_from_this(), generation, options = std::move(options)]() mutable {
        auto self = weak.lock();
        if (!self || self->generation_ != generation || self->status_ != VPNStatus::connecting) return;
        self->provider_->startTunnel(std::move(options),
                                     [weak, generation, executor = self->executor_](std::optional<Error> error) {
                                         boost::asio::post(executor, [weak, generation, error = std::move(error)] {
                                             if (auto self = weak.lock()) self->startAnswered(generation, error);
                                         });
                                     });
    });
    return ok();
}

void TunnelLifecycle::startAnswered(std::uint64_t generation, std::optional<Error> error) {
    if (generation != generation_) return;
    // A stop that came first owns the rest of this session; the provider
    // answers the start it cut short with why ("Подключение отменено"), which
    // is kept as the session's ending error unless a cancel gave one first.
    if (status_ == VPNStatus::disconnecting) {
        if (error && !endingError_) endingError_ = std::move(error);
        return;
    }
    if (status_ != VPNStatus::connecting) return;
    if (!error) return setStatus(VPNStatus::connected);
    if (journal_) journal_(describe("the tunnel did not start: ", *error));
    endingError_ = std::move(error);
    // Whatever the refused start had set up goes with it.
    clearInterface([weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (self && self->generation_ == generation && self->status_ == VPNStatus::connecting)
            self->setStatus(VPNStatus::disconnected);
    });
}

void TunnelLifecycle::clearInterface(std::function<void()> then) {
    if (!view_->mayHoldSettings()) return then();
    view_->setTunnelNetworkSettings(std::nullopt, [then = std::move(then), executor = executor_](std::optional<Error>) {
        boost::asio::post(executor, then);
    });
}

void TunnelLifecycle::cancelTunnel(std::optional<Error> error) {
    if (status_ == VPNStatus::connected || status_ == VPNStatus::connecting || status_ == VPNStatus::reasserting) {
        if (error && journal_) journal_(describe("the tunnel failed: ", *error));
        stopTunnel(StopReason::providerFailed);
        endingError_ = std::move(error);
    }
}

void TunnelLifecycle::stop(const std::string& identifier, StopReason reason) {
    if (identifier == activeIdentifier_ && isActive(status_) && status_ != VPNStatus::disconnecting)
        stopTunnel(reason);
}

void TunnelLifecycle::stopTunnel(StopReason reason, std::function<void()> done) {
    if (done) stopWaiters_.push_back(std::move(done));
    endingError_.reset();  // a cancel sets its own after this
    const std::uint64_t generation = generation_;
    setStatus(VPNStatus::disconnecting);
    stopTimer_.expires_after(stopTimeout_);
    stopTimer_.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
        if (auto self = weak.lock(); self && !ec) self->finishStop(generation);
    });
    provider_->stopTunnel(reason, [weak = weak_from_this(), generation, executor = executor_] {
        boost::asio::post(executor, [weak, generation] {
            if (auto self = weak.lock()) self->finishStop(generation);
        });
    });
}

void TunnelLifecycle::finishStop(std::uint64_t generation) {
    if (generation != generation_ || status_ != VPNStatus::disconnecting) return;
    stopTimer_.cancel();
    // The provider clears its settings itself; this makes sure of it (and
    // covers a provider that never got that far).
    clearInterface([weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self || self->generation_ != generation || self->status_ != VPNStatus::disconnecting) return;
        self->setStatus(VPNStatus::disconnected);
        for (auto& waiter : std::exchange(self->stopWaiters_, {})) waiter();
    });
}

void TunnelLifecycle::message(Bytes bytes, MessageCompletion completion) {
    if (!provider_) {
        if (completion) completion(std::nullopt);
        return;
    }
    provider_->handleAppMessage(std::move(bytes), [completion = std::move(completion),
                                                   executor = executor_](std::optional<Bytes> answer) {
        boost::asio::post(executor, [completion, answer = std::move(answer)] {
            if (completion) completion(answer);
        });
    });
}

void TunnelLifecycle::setStatus(VPNStatus status) {
    if (status == status_) return;
    // Kept before the change is announced, so a client that asks on the
    // event reads this session's error.
    if (status == VPNStatus::disconnected) lastDisconnectError_ = std::exchange(endingError_, std::nullopt);
    status_ = status;
    if (listener_) listener_(status_, activeIdentifier_);
}

void TunnelLifecycle::shutdown(std::function<void()> done) {
    if (status_ == VPNStatus::disconnecting) {
        stopWaiters_.push_back(std::move(done));
        return;
    }
    if (!isActive(status_)) return done();
    stopTunnel(StopReason::none, std::move(done));
}

}  // namespace tavi::vpn
