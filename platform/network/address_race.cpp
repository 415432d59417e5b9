/*
 * Races TCP connects over a list of endpoints and hands the first connected socket to one
 * completion. start launches the first attempt; later ones are launched by the timer or by a
 * failure, whichever comes first, and both go through startNextAttempt. The counters, sockets and
 * done_ are shared without a lock, so start and cancel must be called on the strand too.
 */
#include "platform/network/address_race.h"

#include <boost/asio/error.hpp>

namespace tavi::platform {

namespace asio = boost::asio;
using asio::ip::tcp;

AddressRace::AddressRace(asio::any_io_executor strand, Endpoints endpoints, std::chrono::milliseconds attemptDelay)
    : strand_(std::move(strand)),
      endpoints_(std::move(endpoints)),
      attemptDelay_(attemptDelay),
      nextAttempt_(strand_) {
    attempts_.resize(endpoints_.size());
}

// Each family keeps the resolver's order. For v6a, v6b, v6c, v4a the result is v6a, v4a, v6b, v6c:
// once the shorter list runs out, the rest of the longer one follows.
AddressRace::Endpoints AddressRace::interleaveFamilies(const tcp::resolver::results_type& results) {
    Endpoints first, second;
    bool firstIsV6 = false;
    for (const auto& entry : results) {
        const tcp::endpoint endpoint = entry.endpoint();
        if (first.empty() && second.empty()) firstIsV6 = endpoint.address().is_v6();
        (endpoint.address().is_v6() == firstIsV6 ? first : second).push_back(endpoint);
    }
    Endpoints ordered;
    ordered.reserve(first.size() + second.size());
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size()) ordered.push_back(first[i]);
        if (i < second.size()) ordered.push_back(second[i]);
    }
    return ordered;
}

void AddressRace::start(Completion completion) {
    completion_ = std::move(completion);
    if (endpoints_.empty()) {
        finish(asio::error::host_not_found, Socket(strand_));
        return;
    }
    startNextAttempt();
}

void AddressRace::startNextAttempt() {
    // The done_ test also stops a timer handler that was already queued when the race ended.
    if (done_ || started_ == endpoints_.size()) return;
    const std::size_t index = started_++;
    ++pending_;
    attempts_[index] = std::make_unique<Socket>(strand_);
    attempts_[index]->async_connect(endpoints_[index],
                                    [self = shared_from_this(), index](const boost::system::error_code& ec) {
                                        self->attemptFinished(index, ec);
                                    });
    if (started_ == endpoints_.size()) return;
    nextAttempt_.expires_after(attemptDelay_);
    nextAttempt_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->startNextAttempt();
    });
}

void AddressRace::attemptFinished(std::size_t index, const boost::system::error_code& ec) {
    --pending_;
    // Connects aborted by finish, or completed just after it, end here; their slots in attempts_
    // are already null.
    if (done_) return;
    if (!ec) {
        Socket winner = std::move(*attempts_[index]);
        attempts_[index].reset();
        finish(ec, std::move(winner));
        return;
    }
    lastError_ = ec;
    attempts_[index].reset();
    if (started_ < endpoints_.size()) {
        // A failed attempt hands its turn to the next address at once.
        nextAttempt_.cancel();
        startNextAttempt();
    } else if (pending_ == 0) {
        // Every endpoint was started and none is still connecting. The error is the one that
        // arrived last, not necessarily that of the last endpoint.
        finish(lastError_, Socket(strand_));
    }
}

void AddressRace::finish(const boost::system::error_code& ec, Socket socket) {
    done_ = true;
    nextAttempt_.cancel();
    for (auto& attempt : attempts_) {
        if (!attempt) continue;
        boost::system::error_code ignored;
        attempt->close(ignored);
        attempt.reset();
    }
    // cancel empties completion_ before it calls finish, so nothing is called in that case.
    if (auto completion = std::move(completion_)) completion(ec, std::move(socket));
}

void AddressRace::cancel() {
    if (done_) return;
    completion_ = nullptr;
    finish(asio::error::operation_aborted, Socket(strand_));
}

}  // namespace tavi::platform
