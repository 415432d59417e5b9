// The service's saved configurations file as it reads it back: whatever is in
// configurations.json (a damaged or hand-edited file, a file of an older
// build) is loaded, looked up, and rewritten by a remove, without a crash;
// what loads is found again by its identifier, and a remove keeps the rest.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "fuzz/support/scratch_dir.h"
#include "platform/vpn/service/configuration_store.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void writeFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        check(n > 0);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto directory = tavi::fuzz::scratchDir() / "state";
    std::filesystem::create_directories(directory);
    tavi::service::ConfigurationStore store(directory);
    writeFile(store.file(), data, size);

    const auto all = store.loadAll();
    if (!all) return 0;
    for (const auto& configuration : *all) {
        check(!configuration.identifier.empty());
        const auto found = store.find(configuration.identifier);
        check(found && *found);
        const auto first = std::find_if(all->begin(), all->end(),
                                        [&](const auto& c) { return c.identifier == configuration.identifier; });
        check(**found == *first);
    }
    if (all->empty()) return 0;

    const std::string gone = all->front().identifier;
    check(store.remove(gone).has_value());
    const auto rest = store.loadAll();
    check(rest.has_value());
    std::vector<tavi::vpn::SavedConfiguration> expected;
    for (const auto& c : *all)
        if (c.identifier != gone) expected.push_back(c);
    check(*rest == expected);
    return 0;
}
