// The Internet checksum primitives against a plain big-endian RFC 1071 sum,
// written independently here: every length that exercises a different path
// (the 32-byte blocks, the 8-, 4- and 2-byte tails, an odd last byte), every
// start alignment, and data that carries on every addition.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/vpn/linux/internet_checksum.h"

namespace tavi::vpn::offload {
namespace {

using Buffer = std::vector<std::uint8_t>;

// The folded sum of big-endian words, the last odd byte padded with zero.
std::uint16_t referenceSum(Bytes bytes, std::uint64_t sum = 0) {
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        sum += std::uint64_t{bytes[i]} << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// A folded sum as the bytes it is stored as, so results in the host's order
// compare with the reference in network order.
std::uint16_t stored(std::uint16_t hostOrderSum) {
    std::uint8_t bytes[2];
    std::memcpy(bytes, &hostOrderSum, 2);
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

enum class Fill { random, ones, zeros, alternating };

Buffer filled(std::size_t size, Fill fill, std::uint32_t seed) {
    Buffer bytes(size);
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < size; ++i) {
        switch (fill) {
            case Fill::random: bytes[i] = static_cast<std::uint8_t>(random()); break;
            case Fill::ones: bytes[i] = 0xff; break;  // every 64-bit addition carries
            case Fill::zeros: bytes[i] = 0; break;
            case Fill::alternating: bytes[i] = i % 2 ? 0x00 : 0xff; break;
        }
    }
    return bytes;
}

struct SumCase {
    std::size_t length;
    Fill fill;
};

std::string name(const ::testing::TestParamInfo<SumCase>& info) {
    static const char* const fills[] = {"random", "ones", "zeros", "alternating"};
    return fills[static_cast<int>(info.param.fill)] + std::to_string(info.param.length);
}

class ChecksumSums : public ::testing::TestWithParam<SumCase> {};

// checksumAdd and checksumCopy, from every start alignment within a word,
// with and without a sum carried in.
TEST_P(ChecksumSums, EqualThePlainSumAtEveryAlignment) {
    const auto [length, fill] = GetParam();
    const Buffer data = filled(length + 8, fill, static_cast<std::uint32_t>(length));
    for (std::size_t align = 0; align < 8; ++align) {
        SCOPED_TRACE("start " + std::to_string(align));
        const Bytes bytes(data.data() + align, length);
        const std::uint16_t expected = referenceSum(bytes);
        EXPECT_EQ(stored(checksumFold(checksumAdd(bytes))), expected);
        // A carried-in sum as large as a 32-bit partial sum gets.
        EXPECT_EQ(stored(checksumFold(checksumAdd(bytes, 0xfffffffeu))),
                  referenceSum(bytes, stored(checksumFold(0xfffffffeu))));

        // The copy lands at another alignment than the source; nothing
        // around it is touched.
        Buffer to(length + 16, 0xa5);
        const std::size_t toAlign = (align * 3 + 1) % 8;
        const std::uint32_t copied = checksumCopy(bytes, to.data() + toAlign, 7);
        EXPECT_EQ(stored(checksumFold(copied)), referenceSum(bytes, stored(7)));
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), to.begin() + static_cast<std::ptrdiff_t>(toAlign)));
        const auto untouched = [](std::uint8_t b) { return b == 0xa5; };
        EXPECT_TRUE(std::all_of(to.begin(), to.begin() + static_cast<std::ptrdiff_t>(toAlign), untouched));
        EXPECT_TRUE(std::all_of(to.begin() + static_cast<std::ptrdiff_t>(toAlign + length), to.end(), untouched));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ChecksumSums,
    ::testing::Values(SumCase{0, Fill::random}, SumCase{1, Fill::random}, SumCase{1, Fill::ones}, SumCase{2, Fill::random},
                      SumCase{3, Fill::ones}, SumCase{5, Fill::random}, SumCase{7, Fill::ones}, SumCase{8, Fill::random},
                      SumCase{9, Fill::random}, SumCase{15, Fill::ones}, SumCase{20, Fill::random},
                      SumCase{31, Fill::random}, SumCase{32, Fill::ones}, SumCase{33, Fill::random},
                      SumCase{39, Fill::alternating}, SumCase{63, Fill::ones}, SumCase{64, Fill::random},
                      SumCase{65, Fill::random}, SumCase{1227, Fill::random}, SumCase{1228, Fill::ones},
                      SumCase{1500, Fill::alternating}, SumCase{1501, Fill::zeros}, SumCase{65535, Fill::ones},
                      SumCase{65535, Fill::random}, SumCase{1 << 20, Fill::ones}),
    name);

TEST(Checksum, ASumCarriesOnOverPartsOfEvenLength) {
    const Buffer data = filled(3001, Fill::random, 11);
    const Bytes whole(data);
    for (std::size_t cut : {0u, 2u, 8u, 30u, 1228u, 3000u}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::uint32_t parts = checksumAdd(whole.subspan(cut), checksumAdd(whole.first(cut)));
        EXPECT_EQ(checksumFold(parts), checksumFold(checksumAdd(whole)));
    }
}

// An IPv4 header with a random word changed: RFC 1624's update equals the
// checksum summed again, in the host's order (as the sums use it) and in
// network order.
TEST(Checksum, AnUpdateForOneChangedWordEqualsRecomputing) {
    std::mt19937 random(1624);
    auto checksumOf = [](const Buffer& header) {
        Buffer copy = header;
        copy[10] = copy[11] = 0;
        return static_cast<std::uint16_t>(~referenceSum(copy));
    };
    for (int round = 0; round < 20000; ++round) {
        Buffer header = filled(20, Fill::random, static_cast<std::uint32_t>(random()));
        if (round % 4 == 0) std::fill(header.begin() + 2, header.begin() + 10, 0xff);  // carry-heavy
        const std::uint16_t check = checksumOf(header);
        std::size_t at = 2 * (random() % 9);
        if (at == 10) at = 18;
        const std::uint16_t before = static_cast<std::uint16_t>(header[at] << 8 | header[at + 1]);
        std::uint16_t after = static_cast<std::uint16_t>(random());
        if (round % 7 == 0) after = before;
        if (round % 11 == 0) after = static_cast<std::uint16_t>(round % 22 ? 0 : 0xffff);
        header[at] = static_cast<std::uint8_t>(after >> 8);
        header[at + 1] = static_cast<std::uint8_t>(after);
        const std::uint16_t recomputed = checksumOf(header);

        ASSERT_EQ(checksumUpdate(check, before, after), recomputed) << "round " << round;
        ASSERT_EQ(stored(checksumUpdate(wordOf(check), wordOf(before), wordOf(after))), recomputed) << "round " << round;
    }
}

TEST(Checksum, WordsAreTakenAsTheyLieInMemory) {
    const std::uint8_t bytes[2] = {0x12, 0x34};
    EXPECT_EQ(wordAt(bytes), wordOf(0x1234));
    EXPECT_EQ(stored(wordOf(0xabcd)), 0xabcd);
    EXPECT_EQ(checksumFold(0x0001fffeu), 0xffff);  // the end-around carry folds back in
    EXPECT_EQ(checksumFold(0xffffffffu), 0xffff);
    EXPECT_EQ(checksumFold(0), 0);
}

}  // namespace
}  // namespace tavi::vpn::offload
