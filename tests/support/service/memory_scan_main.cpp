// memory_scan PID: reads secrets from stdin, one a line, and searches the
// readable memory of PID for each (root). Exits 0 when none is there, 1 when
// one is (saying which by its line number and where), 2 when the memory could
// not be read. The secrets come through stdin so that they never stand on a
// command line, and they are never printed.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/service/process_memory.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: memory_scan PID < secrets\n");
        return 2;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(argv[1]));
    std::vector<std::string> secrets;
    for (std::string line; std::getline(std::cin, line);)
        if (!line.empty()) secrets.push_back(line);

    bool found = false;
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        const auto search = tavi::test::searchProcessMemory(pid, secrets[i]);
        if (!search.error.empty() || search.bytesRead == 0) {
            std::fprintf(stderr, "memory_scan: %s\n",
                         search.error.empty() ? "nothing of the process was readable" : search.error.c_str());
            return 2;
        }
        if (search.found) {
            std::printf("secret %zu at %#jx\n", i + 1, static_cast<std::uintmax_t>(*search.found));
            found = true;
        }
    }
    return found ? 1 : 0;
}
