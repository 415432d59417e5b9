#include "platform/vpn/linux/internet_checksum.h"

namespace tavi::vpn::offload {

namespace {

using Wide = std::uint64_t;

// sum + word, the carry out of the top bit added back in at the bottom. In
// one's-complement arithmetic 2^16 is 1, so a 64-bit word is four 16-bit
// words, and a wrapped carry is the carry the 16-bit sum would have wrapped.
void addCarrying(Wide& sum, Wide word) {
    sum += word;
    sum += sum < word;
}

template <class Word>
Word load(const std::uint8_t* at) {
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// The sum of `left` bytes from `at` onto `initial`, copying them to `to`
// on the way when asked: one load per word serves both.
template <bool kCopy>
std::uint32_t sumWords(const std::uint8_t* at, std::uint8_t* to, std::size_t left, std::uint32_t initial) {
    auto take = [&](auto word) {
        if constexpr (kCopy) {
            std::memcpy(to, &word, sizeof word);
            to += sizeof word;
        }
        at += sizeof word;
        left -= sizeof word;
        return word;
    };
    // Four sums that do not wait on each other's carries.
    Wide s0 = initial, s1 = 0, s2 = 0, s3 = 0;
    while (left >= 32) {
        const Wide w0 = load<Wide>(at), w1 = load<Wide>(at + 8), w2 = load<Wide>(at + 16), w3 = load<Wide>(at + 24);
        addCarrying(s0, w0);
        addCarrying(s1, w1);
        addCarrying(s2, w2);
        addCarrying(s3, w3);
        if constexpr (kCopy) {
            std::memcpy(to, &w0, 8);
            std::memcpy(to + 8, &w1, 8);
            std::memcpy(to + 16, &w2, 8);
            std::memcpy(to + 24, &w3, 8);
            to += 32;
        }
        at += 32;
        left -= 32;
    }
    Wide total = s0;
    addCarrying(total, s1);
    addCarrying(total, s2);
    addCarrying(total, s3);
    while (left >= 8) addCarrying(total, take(load<Wide>(at)));
    if (left >= 4) addCarrying(total, take(load<std::uint32_t>(at)));
    if (left >= 2) addCarrying(total, take(load<std::uint16_t>(at)));
    if (left == 1) {
        // The first byte of a word whose second is zero, in memory order.
        const std::uint8_t padded[2] = {*at, 0};
        if constexpr (kCopy) *to = *at;
        addCarrying(total, load<std::uint16_t>(padded));
    }
    total = (total & 0xffffffffu) + (total >> 32);
    total = (total & 0xffffffffu) + (total >> 32);
    return static_cast<std::uint32_t>(total);
}

}  // namespace

std::uint32_t checksumAdd(Bytes bytes, std::uint32_t sum) {
    return sumWords<false>(bytes.data(), nullptr, bytes.size(), sum);
}

std::uint32_t checksumCopy(Bytes from, std::uint8_t* to, std::uint32_t sum) {
    return sumWords<true>(from.data(), to, from.size(), sum);
}

std::uint16_t checksumFold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint16_t checksumUpdate(std::uint16_t checksum, std::uint16_t before, std::uint16_t after) {
    const std::uint32_t sum = std::uint32_t{static_cast<std::uint16_t>(~checksum)} +
                              static_cast<std::uint16_t>(~before) + after;
    return static_cast<std::uint16_t>(~checksumFold(sum));
}

}  // namespace tavi::vpn::offload
