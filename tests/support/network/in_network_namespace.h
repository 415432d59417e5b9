#pragma once
// The current thread in another network namespace (one `ip netns add` made,
// /run/netns/<name>) while this lives; sockets made meanwhile stay in that
// namespace. The thread's own namespace comes back at the end.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace tavi::test {

class InNetworkNamespace {
public:
    explicit InNetworkNamespace(const std::string& name) {
        own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = own_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~InNetworkNamespace() {
        if (entered_) ::setns(own_, CLONE_NEWNET);
        if (own_ >= 0) ::close(own_);
    }
    InNetworkNamespace(const InNetworkNamespace&) = delete;
    InNetworkNamespace& operator=(const InNetworkNamespace&) = delete;
    bool entered() const { return entered_; }

private:
    int own_ = -1;
    bool entered_ = false;
};

}  // namespace tavi::test
