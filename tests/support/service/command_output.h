#pragma once
// Runs a shell command (test-made arguments only) and returns its standard
// output; the exit status goes to `status` when asked.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace tavi::test {

inline std::string commandOutput(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    int rc = ::pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

}  // namespace tavi::test
