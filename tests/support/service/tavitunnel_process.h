#pragma once
// A private tavitunnel for a test: its own socket and state directory under a
// fresh temporary folder, stderr kept in a file, stopped with SIGTERM. A
// prefix runs it through a wrapper (e.g. ip netns exec NS
// scripts/with-private-resolved --); the wrapper passes SIGTERM on.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavi::test {

class TavitunnelProcess {
public:
    explicit TavitunnelProcess(std::string group = "tavivpn", std::vector<std::string> extraEnvironment = {})
        : group_(std::move(group)), extraEnvironment_(std::move(extraEnvironment)) {
        char pattern[] = "/tmp/tavitunnel-test.XXXXXX";
        directory_ = ::mkdtemp(pattern);
        ::chmod(directory_.c_str(), 0755);
    }
    ~TavitunnelProcess() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    void setPrefix(std::vector<std::string> prefix) { prefix_ = std::move(prefix); }
    void setGroup(std::string group) { group_ = std::move(group); }
    void setExtraArguments(std::vector<std::string> arguments) { extraArguments_ = std::move(arguments); }
    pid_t pid() const { return pid_; }
    void addEnvironment(std::string variable) { extraEnvironment_.push_back(std::move(variable)); }

    std::string socketPath() const { return (directory_ / "tavitunnel.sock").string(); }
    std::filesystem::path stateDirectory() const { return directory_ / "state"; }
    std::filesystem::path directory() const { return directory_; }

    // Starts and waits until it accepts connections; false when it exited.
    bool start() {
        pid_ = spawn();
        for (int i = 0; i < 200; ++i) {
            if (accepting()) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    // Runs a second instance on the same paths to completion; its exit status.
    int runToExit() {
        pid_t pid = spawn();
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool signal(int number) const { return pid_ > 0 && ::kill(pid_, number) == 0; }

    // Waits up to `bound` for it to exit on its own; its exit status, or none
    // while it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds bound) {
        if (pid_ <= 0) return exitStatus_;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return exitStatus_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Waits up to `bound` for `text` to appear in its log.
    bool waitForLog(const std::string& text, std::chrono::milliseconds bound) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // SIGTERM and wait; the exit status.
    int stop() {
        if (pid_ <= 0) return exitStatus_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitStatus_;
    }

    std::string log() const {
        std::ifstream in(directory_ / "stderr.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    bool accepting() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    pid_t spawn() {
        std::vector<std::string> args = prefix_;
        std::vector<std::string> own = {std::getenv("TAVITUNNEL") ? std::getenv("TAVITUNNEL") : "tavitunnel",
                                         "--socket", socketPath(), "--state-dir", stateDirectory().string(),
                                         "--group", group_};
        args.insert(args.end(), own.begin(), own.end());
        args.insert(args.end(), extraArguments_.begin(), extraArguments_.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The test's own variables take the place of inherited ones of the
        // same name (getenv would find the inherited one first).
        auto overridden = [this](std::string_view variable) {
            const auto name = variable.substr(0, variable.find('=') + 1);
            return std::ranges::any_of(extraEnvironment_, [&](const std::string& e) { return e.starts_with(name); });
        };
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (!overridden(*e)) env.emplace_back(*e);
        for (auto& e : extraEnvironment_) env.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (directory_ / "stderr.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = -1;
        ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    std::string group_;
    std::vector<std::string> extraEnvironment_;
    std::vector<std::string> prefix_;
    std::vector<std::string> extraArguments_;
    std::filesystem::path directory_;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

}  // namespace tavi::test
