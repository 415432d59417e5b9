#pragma once
// A loopback TCP relay that cuts the byte stream, for tests of TLS on a
// non-blocking socket: it accepts one connection on 127.0.0.1:<listen port>,
// connects it to 127.0.0.1:<target port>, and forwards both directions
// byte-exact, but only `readSize` bytes per recv() and `piece` bytes per
// send() (TCP_NODELAY, so each piece leaves as its own segment). With a
// small `receiveBuffer` and small reads the relay drains slowly, the
// sender's socket fills and its writes stop mid-record; with `piece` 1 the
// receiver's reads end at every byte of a record.
//
// Runs on a thread of its own from construction to destruction; an end that
// closes is passed on as a FIN once its bytes are through.

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace tavi::test {

struct CutPattern {
    std::size_t readSize;  // bytes per recv() from either end
    std::size_t piece;     // bytes per send() to either end
    int receiveBuffer;     // SO_RCVBUF of the relay's sockets; 0 keeps the default
};

class CuttingRelay {
public:
    // Listens at once on `listenPort` (0: any free port, see port()).
    CuttingRelay(std::uint16_t targetPort, CutPattern pattern, std::uint16_t listenPort = 0);
    ~CuttingRelay();
    CuttingRelay(const CuttingRelay&) = delete;
    CuttingRelay& operator=(const CuttingRelay&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void run();

    std::uint16_t targetPort_;
    CutPattern pattern_;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace tavi::test
