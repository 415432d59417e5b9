#pragma once
// Connects TCP to the first of a host's addresses that answers, as the
// platform's connections do ("Happy Eyeballs", RFC 8305): the addresses are
// tried in the resolver's order with the families interleaved, the next
// attempt starts 250 ms after the previous one (at once when an attempt
// fails), and the first to connect wins; the others are closed. An address
// that drops packets silently (IPv6 on a network whose IPv6 is broken) then
// costs 250 ms instead of the whole session.
//
// Runs on the given strand; the completion is called there once, unless the
// race is cancelled first.
//
//   ip: like `nc -z` tried on each address of `getent ahosts HOST` in turn,
//   each given 250 ms head start over the next.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tavi::platform {

class AddressRace : public std::enable_shared_from_this<AddressRace> {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    // The winning socket, or the error of the last attempt to fail.
    using Completion = std::function<void(boost::system::error_code, Socket)>;

    static constexpr std::chrono::milliseconds kAttemptDelay{250};

    AddressRace(boost::asio::any_io_executor strand, Endpoints endpoints,
                std::chrono::milliseconds attemptDelay = kAttemptDelay);

    void start(Completion completion);
    // Closes every attempt; the completion is not called any more.
    void cancel();

    // The resolver's order with the address families alternating, starting
    // with the family of the first address.
    static Endpoints interleaveFamilies(const boost::asio::ip::tcp::resolver::results_type& results);

private:
    void startNextAttempt();
    void attemptFinished(std::size_t index, const boost::system::error_code& ec);
    void finish(const boost::system::error_code& ec, Socket socket);

    boost::asio::any_io_executor strand_;
    Endpoints endpoints_;
    std::chrono::milliseconds attemptDelay_;
    boost::asio::steady_timer nextAttempt_;
    std::vector<std::unique_ptr<Socket>> attempts_;  // by endpoint; null once failed or closed
    std::size_t started_ = 0;
    std::size_t pending_ = 0;
    boost::system::error_code lastError_;
    Completion completion_;
    bool done_ = false;
};

}  // namespace tavi::platform
