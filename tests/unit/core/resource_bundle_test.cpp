/*
 * Checks how the resource bundle is located, once through a probe program run in a private folder
 * tree and once by calling findBundle directly. The fixture copies the probe into a fresh tree, a
 * test places bundles in the folders it needs, and running the probe yields its printed path and
 * its status for comparison. Bundles have to be placed before the probe runs, because the probe
 * looks for them at that moment.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "TaviCore/resource_bundle.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

struct ProbeRun {
    // The raw wait status from pclose, not an exit code: 0 means a normal exit with code 0, and
    // other values need the W... macros.
    int exitStatus;
    std::string output;  // stdout and stderr
};

// Lays out a private install tree: <root>/bin/probe, with bundles where asked.
class BundleLayout : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs apart; the removal below clears
        // leftovers from a run that had the same id.
        root_ = fs::temp_directory_path() / ("tavi-bundle-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        fs::copy_file(TAVI_BUNDLE_PROBE, root_ / "bin" / "probe");
    }
    void TearDown() override { fs::remove_all(root_); }

    void placeBundle(const fs::path& dir) {
        // The target folder is made first, so the recursive copy puts the contents of the source
        // into it, whether or not dir existed.
        fs::create_directories(dir / "TaviCore_TaviCore.bundle");
        fs::copy(TAVI_BUNDLE_SOURCE, dir / "TaviCore_TaviCore.bundle", fs::copy_options::recursive);
    }

    ProbeRun run() {
        const std::string cmd = (root_ / "bin" / "probe").string() + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        std::array<char, 256> buf{};
        while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
        return {::pclose(p), out};
    }

    fs::path root_;
};

TEST_F(BundleLayout, PrefersTheInstallPrefixResourceFolder) {
    placeBundle(root_ / "share" / "tavivpn");
    placeBundle(root_ / "bin");
    const auto r = run();
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, (root_ / "share" / "tavivpn" / "TaviCore_TaviCore.bundle").string() + "\n");
}

TEST_F(BundleLayout, FallsBackToTheBinarysOwnFolder) {
    placeBundle(root_ / "bin");
    const auto r = run();
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, (root_ / "bin" / "TaviCore_TaviCore.bundle").string() + "\n");
}

TEST_F(BundleLayout, StopsTheProcessWhenNoCandidateHoldsIt) {
    const auto r = run();
    // popen goes through a shell, so a child that dies by a signal can show up as a signal or as
    // the shell's own non-zero exit code.
    EXPECT_TRUE(WIFSIGNALED(r.exitStatus) || WEXITSTATUS(r.exitStatus) != 0);
    EXPECT_NE(r.output.find("unable to find bundle named TaviCore_TaviCore"), std::string::npos) << r.output;
}

TEST(BundleLookup, FirstPresentCandidateWinsAndAbsentOnesAreSkipped) {
    const fs::path dir = fs::temp_directory_path() / ("tavi-find-" + std::to_string(::getpid()));
    fs::create_directories(dir / "b" / "TaviCore_TaviCore.bundle");
    fs::create_directories(dir / "c" / "TaviCore_TaviCore.bundle");
    // The empty candidate and the absent "a" are passed over, "b" matches, and "c" loses although
    // it holds a bundle too.
    EXPECT_EQ(findBundle({std::nullopt, dir / "a", dir / "b", dir / "c"}), dir / "b" / "TaviCore_TaviCore.bundle");
    EXPECT_EQ(findBundle({dir / "a"}), std::nullopt);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tavi
