/*
 * Sets and reverts a link's DNS in systemd-resolved through asynchronous D-Bus calls that never
 * block the event loop waiting for a reply. A call opens the bus on demand, queues its message and
 * schedules Bus::pump(), which lets sd-bus send, receive and time out, then waits for whatever it
 * needs next. Replies come back through onReply(), which posts the caller's completion to the
 * executor. configure() chains three such calls and remembers its input; a match on the bus name's
 * owner replays it when resolved returns. Callbacks hold weak pointers, so work still queued does
 * not keep the link alive.
 */
#include "platform/vpn/linux/resolved_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/vpn/linux/posix_error.h"

namespace tavi::vpn {

namespace {

constexpr const char* kResolvedName = "org.freedesktop.resolve1";
constexpr const char* kResolvedPath = "/org/freedesktop/resolve1";
constexpr const char* kResolvedManager = "org.freedesktop.resolve1.Manager";

// Takes a positive errno, so callers negate sd-bus's negative results. The domain set here is what
// resolvedAbsent() recognises as a failure on our side of the bus.
Error busError(int err) {
    Error error = posixError(err);
    error.domain = "org.freedesktop.DBus";
    error.localizedDescription = "D-Bus system bus: " + error.localizedDescription;
    return error;
}

// The D-Bus error name becomes the domain, so callers can tell replies apart by it. Either part
// may be absent: the message falls back to the name, and the name to the generic Failed.
Error replyError(const sd_bus_error* e) {
    std::string name = e && e->name ? e->name : "org.freedesktop.DBus.Error.Failed";
    std::string message = e && e->message ? e->message : name;
    return Error{name, sd_bus_error_get_errno(e), "systemd-resolved: " + message};
}

// True when resolved could not be reached: the bus itself failed, or the name has no owner and
// could not be started. An error that resolved returned under another name does not count.
bool resolvedAbsent(const Error& error) {
    return error.domain == "org.freedesktop.DBus" || error.domain == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           error.domain == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

}  // namespace

// The sd-bus connection and its place in the Asio loop: the bus fd (a dup, so
// Asio may close its own copy) is watched for what sd_bus_get_events() asks,
// and a timer follows sd_bus_get_timeout(), which is where call time-outs fire.
struct ResolvedLink::Bus : std::enable_shared_from_this<ResolvedLink::Bus> {
    Bus(boost::asio::any_io_executor executor) : descriptor(executor), timer(executor) {}
    // The Asio descriptor goes first, ending its waits on the duplicate fd. The match slot is
    // released before the bus it belongs to. Null pointers are accepted by both sd-bus calls, so a
    // Bus that connect() gave up on halfway is destroyed the same way.
    ~Bus() {
        boost::system::error_code ignored;
        descriptor.close(ignored);
        sd_bus_slot_unref(ownerMatch);
        sd_bus_flush_close_unref(bus);
    }

    void pump() {
        if (closed) return;
        for (;;) {
            // One call handles at most one step and returns a positive number if it did something.
            // It has to be repeated until 0, since messages sd-bus has already read into memory
            // would not make the fd readable again.
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) {  // connection lost; pending calls were answered with errors above
                closed = true;
                timer.cancel();
                return;
            }
            if (r == 0) break;
        }
        arm();
    }

    // Must follow each round of processing, because the events and the deadline sd-bus asks for
    // change with its queues.
    void arm() {
        int events = sd_bus_get_events(bus);
        if (events < 0) {
            closed = true;
            return;
        }
        auto weak = weak_from_this();
        if ((events & POLLIN) && !readWaiting) {
            // The flag keeps one read wait outstanding however often arm() runs. The handler
            // clears it before pump(), so that the arm() inside can wait again.
            readWaiting = true;
            descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read, [weak](const boost::system::error_code& ec) {
                if (auto self = weak.lock()) {
                    self->readWaiting = false;
                    if (ec != boost::asio::error::operation_aborted) self->pump();
                }
            });
        }
        // Writability is awaited only while sd-bus has output it could not send; a constant wait
        // would wake the loop without end, as a socket is nearly always writable.
        if ((events & POLLOUT) && !writeWaiting) {
            writeWaiting = true;
            descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_write, [weak](const boost::system::error_code& ec) {
                if (auto self = weak.lock()) {
                    self->writeWaiting = false;
                    if (ec != boost::asio::error::operation_aborted) self->pump();
                }
            });
        }
        std::uint64_t usec = 0;
        // The value is an absolute time, and UINT64_MAX means no deadline. A time already past
        // makes the timer fire at once.
        if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) {
            // CLOCK_MONOTONIC microseconds, the clock steady_clock reads on Linux.
            timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::microseconds(usec)));
            // Setting a new expiry cancels the previous wait, whose handler then arrives with an
            // error and does nothing.
            timer.async_wait([weak](const boost::system::error_code& ec) {
                if (auto self = weak.lock(); self && !ec) self->pump();
            });
        } else {
            timer.cancel();
        }
    }

    // Runs pump() from the loop, never from inside sd_bus_process().
    void schedule() {
        boost::asio::post(timer.get_executor(), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->pump();
        });
    }

    sd_bus* bus = nullptr;
    sd_bus_slot* ownerMatch = nullptr;
    boost::asio::posix::stream_descriptor descriptor;
    boost::asio::steady_timer timer;
    bool readWaiting = false;
    bool writeWaiting = false;
    bool closed = false;
};

namespace {

// What a pending call carries until its reply (or its destruction with the bus).
struct PendingCall {
    boost::asio::any_io_executor executor;
    ResolvedLink::Completion completion;
};

// Runs inside sd_bus_process(), so the completion is posted rather than called: it may start
// another call or release the link. Taking it out of pending makes it run at most once; pending
// itself is freed with its slot.
int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<PendingCall*>(userdata);
    Result<void> result = ok();
    if (sd_bus_message_is_method_error(reply, nullptr)) result = std::unexpected(replyError(sd_bus_message_get_error(reply)));
    if (auto completion = std::exchange(pending->completion, nullptr))
        boost::asio::post(pending->executor, [completion = std::move(completion), result] { completion(result); });
    return 0;
}

void destroyPending(void* userdata) { delete static_cast<PendingCall*>(userdata); }

}  // namespace

// The constructor is private, which rules out make_shared. The object must be owned by a
// shared_ptr for weak_from_this() to work in the callbacks.
std::shared_ptr<ResolvedLink> ResolvedLink::create(boost::asio::any_io_executor executor, std::chrono::milliseconds callTimeout) {
    return std::shared_ptr<ResolvedLink>(new ResolvedLink(std::move(executor), callTimeout));
}

ResolvedLink::ResolvedLink(boost::asio::any_io_executor executor, std::chrono::milliseconds callTimeout)
    : executor_(std::move(executor)), callTimeout_(callTimeout) {}

ResolvedLink::~ResolvedLink() = default;

// Reuses the open bus, or replaces one that pump() found closed. bus_ is set at the very end, so
// after a failure it stays null and the next call starts afresh.
Result<void> ResolvedLink::connect() {
    if (bus_ && !bus_->closed) return ok();
    bus_.reset();
    auto bus = std::make_shared<Bus>(executor_);
    if (int r = sd_bus_open_system(&bus->bus); r < 0) return std::unexpected(busError(-r));
    int fd = ::fcntl(sd_bus_get_fd(bus->bus), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(busError(errno));
    bus->descriptor.assign(fd);

    // Watch resolved coming and going: a new owner has lost our link settings.
    const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                             kResolvedName + "'";
    auto onOwnerChanged = [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
        auto* weak = static_cast<std::weak_ptr<ResolvedLink>*>(userdata);
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
        // An empty new owner means the name was released. A start changes the owner from "" to
        // something like ":1.42" and gives true; a stop does the reverse and gives false.
        bool present = newOwner && *newOwner;
        // Posted because the handler leads to configure(), which may replace the bus that is being
        // processed at this moment.
        if (auto self = weak->lock())
            boost::asio::post(self->executor_, [weak = *weak, present] {
                if (auto self = weak.lock()) self->onResolvedOwnerChanged(present);
            });
        return 0;
    };
    // The match needs a userdata pointer that outlives this function, hence a weak_ptr on the
    // heap. Until the destroy callback is set below, a failure has to delete it by hand.
    auto* weak = new std::weak_ptr<ResolvedLink>(weak_from_this());
    if (int r = sd_bus_add_match_async(bus->bus, &bus->ownerMatch, rule.c_str(), onOwnerChanged, nullptr, weak); r < 0) {
        delete weak;
        return std::unexpected(busError(-r));
    }
    sd_bus_slot_set_destroy_callback(bus->ownerMatch, [](void* p) { delete static_cast<std::weak_ptr<ResolvedLink>*>(p); });
    bus_ = bus;
    bus_->schedule();
    return ok();
}

// Sends one method call to resolved's manager. append writes the arguments and returns a negative
// errno on failure. The completion is posted in every outcome handled here, so it does not run
// before call() returns.
void ResolvedLink::call(const char* method, std::function<int(void*)> append, Completion completion) {
    auto fail = [&](Error error) {
        boost::asio::post(executor_, [completion = std::move(completion), error] { completion(std::unexpected(error)); });
    };
    if (auto connected = connect(); !connected) return fail(connected.error());

    sd_bus_message* message = nullptr;
    int r = sd_bus_message_new_method_call(bus_->bus, &message, kResolvedName, kResolvedPath, kResolvedManager, method);
    if (r >= 0) r = append(message);
    if (r < 0) {
        sd_bus_message_unref(message);
        return fail(busError(-r));
    }
    auto* pending = new PendingCall{executor_, std::move(completion)};
    sd_bus_slot* slot = nullptr;
    // sd-bus counts in microseconds: the default 5 s becomes 5000000. Zero would select sd-bus's
    // own default time-out.
    r = sd_bus_call_async(bus_->bus, &slot, message, onReply, pending,
                          static_cast<std::uint64_t>(std::chrono::microseconds(callTimeout_).count()));
    // The queued call holds its own reference to the message, so ours can go whether or not
    // queuing worked.
    sd_bus_message_unref(message);
    if (r < 0) {
        // No slot exists after a failure, so nothing else would free pending. The completion is
        // moved out before the delete.
        Completion completion = std::move(pending->completion);
        delete pending;
        boost::asio::post(executor_, [completion = std::move(completion), r] { completion(std::unexpected(busError(-r))); });
        return;
    }
    // The slot lives as long as the bus; its destruction frees the pending call.
    sd_bus_slot_set_destroy_callback(slot, destroyPending);
    // Floating hands the slot to the bus. Without it, the unref below would drop the last
    // reference and cancel the call.
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    // The message may still sit in sd-bus's queue, and there is a new deadline to watch; pumping
    // sends the one and arms the timer for the other.
    bus_->schedule();
}

void ResolvedLink::configure(LinkDNSConfiguration configuration, Completion completion) {
    // Stored before the first call, so a resolved that starts later gets this configuration even
    // if the present attempt fails.
    configured_ = configuration;
    auto config = std::make_shared<LinkDNSConfiguration>(std::move(configuration));
    // busctl call org.freedesktop.resolve1 /org/freedesktop/resolve1 org.freedesktop.resolve1.Manager
    //   SetLinkDomains 'ia(sb)' <ifindex> <n> <domain> true ...
    auto setDomains = [config](void* m) -> int {
        auto* message = static_cast<sd_bus_message*>(m);
        int r = sd_bus_message_append(message, "i", config->ifindex);
        if (r >= 0) r = sd_bus_message_open_container(message, 'a', "(sb)");
        // The boolean 1 marks the domain as routing-only: it selects this link for matching names
        // and is not appended to short names as a search suffix.
        for (const auto& domain : config->routingDomains)
            if (r >= 0) r = sd_bus_message_append(message, "(sb)", domain.c_str(), 1);
        if (r >= 0) r = sd_bus_message_close_container(message);
        return r;
    };
    //   SetLinkDefaultRoute 'ib' <ifindex> false
    auto setDefaultRoute = [config](void* m) -> int {
        return sd_bus_message_append(static_cast<sd_bus_message*>(m), "ib", config->ifindex, 0);
    };
    //   SetLinkDNS 'ia(iay)' <ifindex> <n> 2 4 10 77 0 1 ...
    auto setDNS = [config](void* m) -> int {
        auto* message = static_cast<sd_bus_message*>(m);
        int r = sd_bus_message_append(message, "i", config->ifindex);
        if (r >= 0) r = sd_bus_message_open_container(message, 'a', "(iay)");
        for (const auto& server : config->servers) {
            if (r >= 0) r = sd_bus_message_open_container(message, 'r', "iay");
            if (r >= 0) r = sd_bus_message_append(message, "i", AF_INET);
            // in_addr already holds the four address bytes in network order, which is the byte
            // array resolved expects.
            if (r >= 0) r = sd_bus_message_append_array(message, 'y', &server, sizeof server);
            if (r >= 0) r = sd_bus_message_close_container(message);
        }
        if (r >= 0) r = sd_bus_message_close_container(message);
        return r;
    };
    auto weak = weak_from_this();
    // Each step starts from the previous one's successful reply. The servers come last, so the
    // link has none to query until its routing rules are in place. If the link object is gone
    // between steps, the chain ends without a completion.
    call("SetLinkDomains", setDomains, [weak, setDefaultRoute, setDNS, completion](Result<void> result) {
        auto self = weak.lock();
        if (!self) return;
        if (!result) return completion(result);
        self->call("SetLinkDefaultRoute", setDefaultRoute, [weak, setDNS, completion](Result<void> result) {
            auto self = weak.lock();
            if (!self) return;
            if (!result) return completion(result);
            self->call("SetLinkDNS", setDNS, completion);
        });
    });
}

void ResolvedLink::revert(int ifindex, Completion completion) {
    // Forgotten first, so that a restart of resolved during the call does not bring the settings
    // back.
    configured_.reset();
    // busctl call org.freedesktop.resolve1 /org/freedesktop/resolve1 org.freedesktop.resolve1.Manager RevertLink i <ifindex>
    call("RevertLink", [ifindex](void* m) { return sd_bus_message_append(static_cast<sd_bus_message*>(m), "i", ifindex); },
         [completion = std::move(completion)](Result<void> result) {
             // Without resolved there is nothing to revert.
             if (!result && resolvedAbsent(result.error())) return completion(ok());
             completion(result);
         });
}

// Losing the owner needs no action; the work is done when a new one appears. configure() takes its
// argument by value, so passing the stored configuration is sound although it overwrites that same
// field.
void ResolvedLink::onResolvedOwnerChanged(bool present) {
    if (!present || !configured_) return;
    configure(*configured_, [weak = weak_from_this()](Result<void> result) {
        if (auto self = weak.lock(); self && self->reapplied_) self->reapplied_(result);
    });
}

}  // namespace tavi::vpn
