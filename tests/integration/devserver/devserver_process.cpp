/*
 * Runs the devserver binary as a child process for the tests. start() prepares loopback, the TUN
 * device, certificates and the catalog file, spawns the server and polls until its ports accept
 * connections; stop() ends the child and deletes its working directory. The methods share dir_,
 * which holds the server's files, and pid_, which is positive only while there is a child to reap,
 * so ready() follows from it. A setup command that fails records a test failure and returns before
 * the spawn, but stop() is still needed then, because dir_ may already exist.
 */
#include "devserver_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace tavi::devserver::test {

const char* const kTestCatalog =
    R"({"version":5,"status":"ok","services":[)"
    R"({"id":"video","name":"Video","direction":"international","domains":["video.example","cdn.video.example"]},)"
    R"({"id":"bank","name":"Bank","direction":"russia","domains":["bank.example.ru"]},)"
    R"({"id":"search","name":"Search","direction":"international","domains":["search.example","video.example"]}],)"
    R"("excludedDomains":["ru"],"servers":[]})";

namespace {

// The command goes through a shell, which one of start()'s commands needs for its redirection and
// ||. The number reported is a raw wait status, so an exit code of 1 shows as 256.
bool run(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status != 0) ADD_FAILURE() << "failed (" << status << "): " << command;
    return status == 0;
}

// Two processes share a network namespace when their ns/net entries lead to the same inode; stat
// follows the link to the namespace object.
bool sameNetworkNamespaceAsInit() {
    struct stat self {}, init {};
    return ::stat("/proc/self/ns/net", &self) == 0 && ::stat("/proc/1/ns/net", &init) == 0 &&
           self.st_ino == init.st_ino;
}

bool portOpen(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return open;
}

}  // namespace

std::string DevserverProcess::log() const {
    std::ifstream in(dir_ / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void DevserverProcess::start(const DevserverLaunch& launch) {
    // The server binds port 443 and makes a TUN device: only ever in a namespace of our own.
    if (sameNetworkNamespaceAsInit()) {
        ADD_FAILURE() << "run this test in its own network namespace (ctest runs it under unshare --net)";
        return;
    }
    // The chain stops at the first failure, and the order matters: the device must exist before it
    // can take an address or come up. "addr replace" also succeeds when the address is already
    // there from an earlier start.
    if (!run("ip link set lo up") ||
        !run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1") ||
        // A server started earlier in this namespace left the device behind.
        !run(std::string("ip link show ") + kTunName + " >/dev/null 2>&1 || ip tuntap add dev " + kTunName +
             " mode tun") ||
        !run(std::string("ip addr replace 10.77.0.1 peer 10.77.0.2 dev ") + kTunName) ||
        !run(std::string("ip link set ") + kTunName + " mtu 1280 up")) {
        return;
    }

    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/devserver-test.XXXXXX";
    if (!::mkdtemp(pattern)) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    // Set as soon as the directory exists, so stop() removes it even if a later step fails.
    dir_ = pattern;
    if (!run(std::string(TAVI_SOURCE_DIR) + "/scripts/devserver-certs " + (dir_ / "tls").string() +
             " api.tavi.test fallback.tavi.test")) {
        return;
    }
    // The temporary stream closes at the end of the statement, so the catalog is on disk before
    // the server starts.
    std::ofstream(catalogPath()) << kTestCatalog;
    ::setenv("SSL_CERT_FILE", (dir_ / "tls" / "ca.crt").c_str(), 1);

    std::vector<std::string> args;
    // prlimit sets the limits and then executes the server in the same process, so pid_ is still
    // the server's own. A value of 64 gives --nofile=64:64, the soft and the hard limit.
    if (launch.maxOpenFiles) {
        const auto n = std::to_string(*launch.maxOpenFiles);
        args = {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"};
    }
    args.insert(args.end(), {DEVSERVER_PATH,
                                        "--listen", "127.0.0.1",
                                        "--port", "443",
                                        "--cert", (dir_ / "tls" / "server.crt").string(),
                                        "--key", (dir_ / "tls" / "server.key").string(),
                                        "--catalog", catalogPath().string(),
                                        "--outbox", outboxPath().string(),
                                        "--tun", kTunName,
                                        "--admin-port", std::to_string(kAdminPort)});
    args.insert(args.end(), launch.extraArgs.begin(), launch.extraArgs.end());
    std::vector<char*> argv;
    // argv only points into the strings of args, so args must not change from here until the
    // spawn.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "server.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, and takes the path as it is,
    // without searching PATH.
    const int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << err;
        return;
    }
    pid_ = pid;
    // Up to 100 rounds with 50 ms sleeps, about five seconds. A child that has exited is reaped
    // here, so pid_ must be cleared: the number may be reused, and stop() would signal a stranger.
    for (int i = 0; i < 100 && !(portOpen(443) && portOpen(kAdminPort)); ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ADD_FAILURE() << "devserver exited early; see " << (dir_ / "server.log");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The failure is recorded before stop() runs, so stop() prints the server's log before
    // deleting it.
    if (!portOpen(443)) {
        ADD_FAILURE() << "devserver does not listen; see " << (dir_ / "server.log");
        stop();
    }
}

void DevserverProcess::stop() {
    // The guard matters: kill() with -1 would signal every process this one may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Death by a signal fails too: the server has to handle SIGTERM and exit with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "devserver did not end cleanly";
        pid_ = -1;
    }
    if (!dir_.empty()) {
        if (::testing::UnitTest::GetInstance()->Failed()) {
            std::ifstream log(dir_ / "server.log");
            std::cerr << "---- devserver log ----\n" << log.rdbuf() << "-----------------------\n";
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

std::string DevserverProcess::lastCode(const std::string& email) const {
    std::ifstream in(outboxPath());
    std::string line, code;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, value;
        if (fields >> address >> value && address == email) code = value;
    }
    return code;
}

}  // namespace tavi::devserver::test
