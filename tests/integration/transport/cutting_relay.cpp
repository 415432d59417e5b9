/*
 * Forwards one TCP connection from a background thread, using a single poll loop over two
 * non-blocking sockets and a stop pipe. The constructor binds, listens and then starts run(),
 * which accepts once and pairs the two sockets as two Direction objects, one for each way. Each
 * round pumps both directions until they would block, then polls just for what each still needs.
 * The loop ends when both directions have finished or when the destructor writes to the stop pipe.
 */
#include "tests/integration/transport/cutting_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace tavi::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Takes effect on a connection's window only if set before listen() or connect(), so both callers
// do it that early.
void setReceiveBuffer(int fd, int size) {
    if (size > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Reads errno, so call it directly after the failed call. EINTR counts too: the next poll() finds
// the socket still ready and the pump tries again.
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// One direction of the relay: what was taken from `from` and not yet given to `to`.
struct Direction {
    // Both descriptors are borrowed: run() closes them, and each one also serves the opposite
    // direction.
    int from;
    int to;
    std::vector<std::uint8_t> held;
    std::size_t given = 0;
    bool ended = false;     // `from` closed (or failed)
    bool finished = false;  // and the FIN was passed on

    // Moves bytes until both sockets would block; true while there is more to do.
    bool pump(const CutPattern& pattern) {
        for (;;) {
            if (given < held.size()) {
                // With readSize 4093 and piece 1021, a full read leaves as four sends of 1021
                // bytes and one of 9, if the socket takes each piece whole.
                const std::size_t size = std::min(pattern.piece, held.size() - given);
                // Without MSG_NOSIGNAL, a receiver that has gone would raise SIGPIPE and end the
                // whole test process.
                const ssize_t n = ::send(to, held.data() + given, size, MSG_NOSIGNAL);
                if (n < 0) {
                    if (wouldBlock()) return true;
                    std::cerr << "cutting relay: send: " << std::strerror(errno) << '\n';
                    ended = true;
                    held.clear();
                    given = 0;
                } else {
                    given += static_cast<std::size_t>(n);
                }
                continue;
            }
            // Reached only when everything held has been sent, so a slow receiver stops further
            // reads and the sender feels the back-pressure.
            held.clear();
            given = 0;
            if (ended) {
                // Only the sending half is closed, so the other direction keeps flowing. run() may
                // pump a finished direction again, hence the flag.
                if (!finished) ::shutdown(to, SHUT_WR);
                finished = true;
                return false;
            }
            held.resize(pattern.readSize);
            const ssize_t n = ::recv(from, held.data(), held.size(), 0);
            if (n < 0 && wouldBlock()) {
                // The resize above filled the buffer with zeros; left there, they would be sent as
                // data and keep fromEvents() from asking for POLLIN.
                held.clear();
                return true;
            }
            if (n <= 0) {
                if (n < 0) std::cerr << "cutting relay: recv: " << std::strerror(errno) << '\n';
                ended = true;
                held.clear();
                continue;
            }
            held.resize(static_cast<std::size_t>(n));
        }
    }

    short fromEvents() const { return !ended && held.empty() ? POLLIN : 0; }
    short toEvents() const { return given < held.size() ? POLLOUT : 0; }
};

}  // namespace

CuttingRelay::CuttingRelay(std::uint16_t targetPort, CutPattern pattern, std::uint16_t listenPort)
    : targetPort_(targetPort), pattern_(pattern) {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("cutting relay: pipe failed");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setReceiveBuffer(listener_, pattern_.receiveBuffer);  // accepted sockets inherit it
    sockaddr_in address = loopback(listenPort);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0) {
        throw std::runtime_error(std::string("cutting relay: listen: ") + std::strerror(errno));
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, since run() uses the listener, the pipe and the pattern. Clients can connect
    // before it accepts, because the socket is already listening.
    thread_ = std::thread([this] { run(); });
}

CuttingRelay::~CuttingRelay() {
    const char stop = 0;
    (void)!::write(stopPipe_[1], &stop, 1);
    // Joined before the descriptors are closed, as run() may still be polling them.
    thread_.join();
    ::close(listener_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

void CuttingRelay::run() {
    pollfd waitAccept[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    while (::poll(waitAccept, 2, -1) < 0 && errno == EINTR) {
    }
    if (waitAccept[1].revents != 0) return;
    const int near = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setReceiveBuffer(far, pattern_.receiveBuffer);
    const sockaddr_in target = loopback(targetPort_);
    if (near < 0 || ::connect(far, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        std::cerr << "cutting relay: connecting: " << std::strerror(errno) << '\n';
        if (near >= 0) ::close(near);
        ::close(far);
        return;
    }
    const int one = 1;
    for (const int fd : {near, far}) {
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    Direction directions[2] = {{near, far, {}}, {far, near, {}}};
    for (;;) {
        bool busy = false;
        // The pump stands left of || so that it runs even when the other direction is already
        // busy.
        for (auto& d : directions) busy = d.pump(pattern_) || busy;
        if (!busy) break;
        // A socket nothing waits for stays out of the poll: a closed peer
        // would report POLLHUP on it again and again.
        const auto entry = [](int fd, short events) { return pollfd{events != 0 ? fd : -1, events, 0}; };
        pollfd fds[5] = {{stopPipe_[0], POLLIN, 0},
                         entry(directions[0].from, directions[0].fromEvents()),
                         entry(directions[0].to, directions[0].toEvents()),
                         entry(directions[1].from, directions[1].fromEvents()),
                         entry(directions[1].to, directions[1].toEvents())};
        // After EINTR, revents is still zero from the initialisers, so the loop simply goes round
        // again.
        if (::poll(fds, 5, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
    }
    ::close(near);
    ::close(far);
}

}  // namespace tavi::test
