// The keychain over a locked and over a missing default collection of the
// real gnome-keyring on a private D-Bus session (see run_isolated.sh). The
// keyring's prompts go to test_prompter.py on the same bus, which plays the
// user: it types the keyring password or dismisses the prompt.
//
// No Qt here: the Secret Service is driven through GDBus directly, so what
// the test sees never comes from libsecret's cached proxies.
#include "platform/keychain/secret_service_keychain.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Checks what SecretServiceKeychain does when the keyring has to ask the user first, because the
// default collection is locked or does not exist. Bus changes and inspects the keyring's state
// over its own D-Bus calls, Prompter runs the script that answers or dismisses prompts and logs
// them, and the tests compare the keychain's status codes with that log. A Prompter must be
// running before a call that may prompt, and one must end before the next starts, because they use
// the same bus name. Tests may leave the collection locked, and TearDown unlocks it by removing
// the items with an answering prompter.
extern char** environ;

namespace tavi::keychain {
namespace {

// The password run_isolated.sh unlocks the throwaway keyring with.
constexpr const char* kKeyringPassword = "tavi-test-keyring";
constexpr const char* kSecrets = "org.freedesktop.secrets";

// One item has no group and the other has one, so the prompt paths are exercised with both kinds
// of query.
const ItemQuery kToken{"ru.tavivpn.access", "account-session", std::nullopt};
const ItemQuery kKey{"ru.tavivpn.access", "private-device", std::string("TEAMID.ru.tavivpn.shared")};

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The session bus, as the keyring and the prompter see it.
class Bus {
public:
    // GLib hands out one shared session connection per process, so the destructor only drops a
    // reference and does not close it.
    Bus() {
        GError* error = nullptr;
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
    }
    ~Bus() {
        if (connection_) g_object_unref(connection_);
    }

    // The reply, or null with a test failure.
    GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const char* replyType) {
        GError* error = nullptr;
        // Waits up to 10 seconds. The call takes over the floating parameters, and a reply whose
        // type differs from replyType is reported as an error. A non-null reply belongs to the
        // caller, who must unref it.
        GVariant* reply = g_dbus_connection_call_sync(connection_, destination, path, interface, method, parameters,
                                                      G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 10000,
                                                      nullptr, &error);
        if (error) {
            ADD_FAILURE() << interface << "." << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

    // The service answers "/" when no collection has the default alias, and the tests use that
    // value to recognise a missing collection. An empty string means that the call itself failed.
    std::string defaultCollection() {
        return string(call(kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                           g_variant_new("(s)", "default"), "(o)"));
    }
    // Properties.Get wraps the boolean in a variant inside a tuple, so both the inner value and
    // the reply need an unref. A failed call gives false, but call() has already recorded the test
    // failure by then.
    bool locked(const std::string& collection) {
        GVariant* reply = call(kSecrets, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
        if (!reply) return false;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool result = g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return result;
    }
    // Service.Lock: gnome-keyring locks without a prompt.
    void lock(const std::string& collection) {
        // The "^ao" format reads a C array of paths up to its null terminator.
        const char* paths[] = {collection.c_str(), nullptr};
        unref(call(kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                   g_variant_new("(^ao)", paths), "(aoo)"));
        EXPECT_TRUE(locked(collection));
    }
    void deleteCollection(const std::string& collection) {
        unref(call(kSecrets, collection.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr, "(o)"));
    }
    // Asks the bus daemon itself, so the query does not start the named service.
    bool hasOwner(const char* name) {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", name), "(b)");
        if (!reply) return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

private:
    static void unref(GVariant* v) {
        if (v) g_variant_unref(v);
    }
    static std::string string(GVariant* reply) {
        if (!reply) return {};
        const gchar* s = nullptr;
        // "&o" borrows a pointer into the reply, so the text must be copied before the reply is
        // released.
        g_variant_get(reply, "(&o)", &s);
        std::string result(s);
        g_variant_unref(reply);
        return result;
    }

    GDBusConnection* connection_ = nullptr;
};

// test_prompter.py, running for the lifetime of this object.
class Prompter {
public:
    enum class Mode { answer, dismiss };

    // Returns once the script owns the prompter's bus name, so that prompts raised after
    // construction reach it. Each failure is recorded as a test failure and leaves an object that
    // can still be destroyed normally.
    Prompter(Bus& bus, Mode mode, std::string log) : log_(std::move(log)) {
        // Log names are used again by later tests, and old lines would spoil the prompt counts.
        std::remove(log_.c_str());
        const char* script = std::getenv("TAVI_TEST_PROMPTER");
        if (script == nullptr) {
            ADD_FAILURE() << "TAVI_TEST_PROMPTER is not set";
            return;
        }
        ::setenv("TAVI_TEST_KEYRING_PASSWORD", kKeyringPassword, 1);
        // Debian's interpreter: python3-dbus and python3-gi are installed for it.
        const char* argv[] = {"/usr/bin/python3", script, mode == Mode::answer ? "--answer" : "--dismiss", "--log",
                              log_.c_str(), nullptr};
        // posix_spawn returns an error number and not -1, hence the comparison with zero. Passing
        // environ hands the password variable set above to the script.
        if (posix_spawn(&pid_, "/usr/bin/python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            ADD_FAILURE() << "cannot start the prompter";
            pid_ = -1;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!bus.hasOwner("org.gnome.keyring.SystemPrompter")) {
            int status = 0;
            // Polling the child too ends the wait early if the script dies. That waitpid has
            // already reaped it, so pid_ is reset to keep the destructor from signalling a process
            // ID that may since belong to another process.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ADD_FAILURE() << "the prompter exited";
                return;
            }
            // Here the script is still running, so pid_ stays set and the destructor stops it.
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the prompter never took its bus name";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Waits for the process to end and not just for the signal to be sent, so that its bus
    // connection is gone before another Prompter is started.
    ~Prompter() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and reap the same process a second time.
    Prompter(const Prompter&) = delete;
    Prompter& operator=(const Prompter&) = delete;

    // One line per prompt shown: "password", "password new", "confirm".
    std::vector<std::string> prompts() const {
        // Reads the log anew on each call, so the result covers all prompts since construction. A
        // log that does not exist gives an empty list.
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

class KeychainUnlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through run_isolated.sh";
        collection = bus.defaultCollection();
        ASSERT_NE(collection, "/") << "the keyring starts with a default collection";
        ASSERT_FALSE(bus.locked(collection));
    }
    void TearDown() override {
        // Leaves the keyring unlocked and empty for the next test.
        Prompter prompter(bus, Prompter::Mode::answer, log("teardown"));
        // The statuses are ignored because a test need not have left either item. If the
        // collection is still locked, the first removal raises the prompt that unlocks it.
        keychain.remove(kToken);
        keychain.remove(kKey);
    }

    // HOME must be set, since the result of getenv goes straight into a std::string.
    static std::string log(const char* name) { return std::string(std::getenv("HOME")) + "/" + name + ".log"; }

    Bus bus;
    std::string collection;
    SecretServiceKeychain keychain;
};

TEST_F(KeychainUnlockTest, LockedCollectionIsUnlockedThroughItsPromptOnEveryPath) {
    ASSERT_EQ(keychain.add(kToken, {bytes("token-1")}), errSecSuccess) << keychain.lastErrorDescription();
    // Taken while the collection is open, so that the later lookup by reference meets the lock
    // only when it reads the data.
    const auto reference = keychain.copyMatching(kToken, Return::persistentReference);
    ASSERT_EQ(reference.status, errSecSuccess);

    Prompter prompter(bus, Prompter::Mode::answer, log("answer"));

    bus.lock(collection);
    const auto read = keychain.copyMatching(kToken, Return::data);
    EXPECT_EQ(read.status, errSecSuccess) << keychain.lastErrorDescription();
    EXPECT_EQ(read.data, bytes("token-1"));
    EXPECT_FALSE(bus.locked(collection));
    EXPECT_EQ(prompter.prompts(), std::vector<std::string>{"password"});

    // The previous call left the collection open, so it is locked again before each operation.
    // Otherwise only the first one would meet a prompt.
    bus.lock(collection);
    const auto byReference = keychain.copyDataForReference(*reference.data);
    EXPECT_EQ(byReference.status, errSecSuccess) << keychain.lastErrorDescription();
    EXPECT_EQ(byReference.data, bytes("token-1"));

    bus.lock(collection);
    EXPECT_EQ(keychain.update(kToken, {bytes("token-2")}), errSecSuccess) << keychain.lastErrorDescription();

    bus.lock(collection);
    EXPECT_EQ(keychain.add(kKey, {bytes("key")}), errSecSuccess) << keychain.lastErrorDescription();

    bus.lock(collection);
    EXPECT_EQ(keychain.remove(kKey), errSecSuccess) << keychain.lastErrorDescription();

    // One Prompter has logged the whole sequence: the read, the read by reference, the update, the
    // add and the remove make five.
    EXPECT_EQ(prompter.prompts().size(), 5u) << "one unlock prompt per locked call";
    // The remove left the collection open, so this read needs no prompt. It shows that the update
    // took effect, and the success also leaves no error text behind.
    EXPECT_EQ(keychain.copyMatching(kToken, Return::data).data, bytes("token-2"));
    EXPECT_TRUE(keychain.lastErrorDescription().empty());
}

// A dismissed prompt must stay distinct from errSecItemNotFound, or a caller could take an item it
// was not allowed to read for one that does not exist.
TEST_F(KeychainUnlockTest, DismissedPromptIsAFailureNeverNotFound) {
    ASSERT_EQ(keychain.add(kToken, {bytes("token-1")}), errSecSuccess) << keychain.lastErrorDescription();
    const auto reference = keychain.copyMatching(kToken, Return::persistentReference);
    ASSERT_EQ(reference.status, errSecSuccess);
    bus.lock(collection);

    {
        // The inner scope ends this prompter before the answering one below claims the same bus
        // name.
        Prompter prompter(bus, Prompter::Mode::dismiss, log("dismiss"));
        EXPECT_EQ(keychain.copyMatching(kToken, Return::data).status, errSecUserCanceled);
        EXPECT_FALSE(keychain.lastErrorDescription().empty());
        EXPECT_EQ(keychain.copyMatching(kToken, Return::persistentReference).status, errSecUserCanceled);
        EXPECT_EQ(keychain.copyDataForReference(*reference.data).status, errSecUserCanceled);
        EXPECT_EQ(keychain.update(kToken, {bytes("token-2")}), errSecUserCanceled);
        EXPECT_EQ(keychain.add(kKey, {bytes("key")}), errSecUserCanceled);
        EXPECT_EQ(keychain.remove(kToken), errSecUserCanceled);
        EXPECT_TRUE(bus.locked(collection));
        // The collection stays locked after each dismissal, so no relocking is needed and the six
        // calls give six prompts.
        EXPECT_EQ(prompter.prompts().size(), 6u);
    }

    // Nothing was changed behind the dismissed prompts.
    Prompter prompter(bus, Prompter::Mode::answer, log("answer"));
    // This read unlocks the collection through the answering prompter. Finding token-1 shows that
    // neither the update nor the remove went through, and the missing key below shows the same for
    // the add.
    EXPECT_EQ(keychain.copyMatching(kToken, Return::data).data, bytes("token-1"));
    EXPECT_EQ(keychain.copyMatching(kKey, Return::data).status, errSecItemNotFound);
}

TEST_F(KeychainUnlockTest, MissingDefaultCollectionIsCreatedWhenAnItemIsAdded) {
    bus.deleteCollection(collection);
    ASSERT_EQ(bus.defaultCollection(), "/");

    // Nothing can be stored without a collection: reading asks nobody.
    EXPECT_EQ(keychain.copyMatching(kToken, Return::data).status, errSecItemNotFound);
    // No prompter is running yet, so both calls must come back with "not found" without needing an
    // answer.
    EXPECT_EQ(keychain.update(kToken, {bytes("token-1")}), errSecItemNotFound);

    {
        Prompter prompter(bus, Prompter::Mode::dismiss, log("dismiss"));
        // Adding is the operation that creates a collection, so it prompts. After the dismissal
        // the default alias must still be "/", with no collection left half made.
        EXPECT_EQ(keychain.add(kToken, {bytes("token-1")}), errSecUserCanceled);
        EXPECT_FALSE(keychain.lastErrorDescription().empty());
        EXPECT_EQ(bus.defaultCollection(), "/");
    }

    Prompter prompter(bus, Prompter::Mode::answer, log("answer"));
    ASSERT_EQ(keychain.add(kToken, {bytes("token-1")}), errSecSuccess) << keychain.lastErrorDescription();
    // Asked from the bus again, because the path in the fixture's collection member names the
    // deleted one.
    const auto created = bus.defaultCollection();
    EXPECT_NE(created, "/");
    EXPECT_FALSE(bus.locked(created));
    // An ASSERT, because front() on an empty vector is undefined. Only the first prompt is
    // compared, which leaves room for others after it.
    ASSERT_FALSE(prompter.prompts().empty());
    EXPECT_EQ(prompter.prompts().front(), "password new") << "the keyring asked for the new collection's password";
    EXPECT_EQ(keychain.copyMatching(kToken, Return::data).data, bytes("token-1"));
}

}  // namespace
}  // namespace tavi::keychain
