// The tunnel's byte formats: request, response verdict, frames, welcome.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/transport/frame.h"
#include "tunnel/transport/upgrade_request.h"
#include "tunnel/transport/upgrade_response.h"
#include "tunnel/transport/welcome.h"

namespace tavi {
namespace {

// Holds the functions that build and read the tunnel's wire data to literal bytes, so a changed
// separator, limit or byte order fails a test. The request and the frame header are checked as
// output, while the response, the frames and the welcome go in as raw bytes, with text turned into
// a vector by the helper below. Two tables feed parameterised tests, where one body judges a list
// of inputs. The tests share no state and can run in any order.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(UpgradeRequest, IsExactlyTheSevenLines) {
    const std::string key(64, 'a');
    // The whole text is compared, so the order of the lines, each CRLF and the blank line that
    // ends the header are all part of the format.
    EXPECT_EQ(buildUpgradeRequest("api.tavi.test", "/v1/tunnel/de-1", key),
              "POST /v1/tunnel/de-1 HTTP/1.1\r\n"
              "Host: api.tavi.test\r\n"
              "Connection: Upgrade\r\n"
              "Upgrade: tavivpn/1\r\n"
              "Authorization: Bearer " + key + "\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
}

struct VerdictCase {
    std::string received;
    UpgradeVerdict::Kind kind;
    // Counts the bytes up to and including the blank line, and is 0 while that line has not
    // arrived. "HTTP/1.1 101 Switching Protocols" is 32 bytes, so with its two CRLFs the length is
    // 36, and the XYZ behind it is left out.
    std::size_t headerLength;
};

class UpgradeResponseVerdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(UpgradeResponseVerdict, JudgesOnlyTheStartOfTheBlock) {
    const auto& c = GetParam();
    const UpgradeVerdict v = judgeUpgradeResponse(bytes(c.received));
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.headerLength, c.headerLength);
}

using K = UpgradeVerdict::Kind;
// The second and third cases differ by one space: the accepted start is "HTTP/1.1 101 " with the
// space after the code, and the reason text may be empty. A refused response still reports its
// header length.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeResponseVerdict,
    testing::Values(
        VerdictCase{"HTTP/1.1 101 Switching Protocols\r\n\r\nXYZ", K::accepted, 36},
        VerdictCase{"HTTP/1.1 101 \r\n\r\n", K::accepted, 17},
        VerdictCase{"HTTP/1.1 101\r\n\r\n", K::refused, 16},
        VerdictCase{"HTTP/1.1 401 Unauthorized\r\n\r\n", K::refused, 29},
        VerdictCase{"HTTP/1.0 101 Switching Protocols\r\n\r\n", K::refused, 36},
        VerdictCase{"http/1.1 101 Switching Protocols\r\n\r\n", K::refused, 36},
        VerdictCase{"\xff\xfe HTTP/1.1 101 x\r\n\r\n", K::refused, 21},
        VerdictCase{"HTTP/1.1 101 Switching Protocols\r\n", K::incomplete, 0},
        VerdictCase{"\r\n\r\n", K::refused, 4},
        VerdictCase{"", K::incomplete, 0}));

TEST(UpgradeResponse, SizeLimitAppliesOnlyWithoutEndOfHeader) {
    EXPECT_EQ(judgeUpgradeResponse(bytes(std::string(16384, 'x'))).kind, K::incomplete);
    EXPECT_EQ(judgeUpgradeResponse(bytes(std::string(16385, 'x'))).kind, K::malformed);
    // This header is 13 + 20000 + 4 = 20017 bytes, past the limit, yet accepted: the end of the
    // header has to be looked for before the size is judged.
    const std::string longHeader = "HTTP/1.1 101 " + std::string(20000, 'x') + "\r\n\r\n";
    EXPECT_EQ(judgeUpgradeResponse(bytes(longHeader)).kind, K::accepted);
}

TEST(Frame, ReadsLengthPrefixedPayloads) {
    const std::vector<std::uint8_t> two = {0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0};
    FrameRead r = readFrame(two);
    ASSERT_EQ(r.kind, FrameRead::Kind::frame);
    EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), "hi");
    EXPECT_EQ(r.consumed, 6u);
    // The first frame took 4 + 2 = 6 bytes, so the next one starts at offset 6. Its length is 0,
    // which is a whole frame and not a call for more data.
    r = readFrame(std::span(two).subspan(6));
    ASSERT_EQ(r.kind, FrameRead::Kind::frame);
    EXPECT_TRUE(r.payload.empty());
    EXPECT_EQ(r.consumed, 4u);

    // Three bytes are less than the length prefix; five hold the prefix but only one of the two
    // payload bytes.
    EXPECT_EQ(readFrame(std::span(two).first(3)).kind, FrameRead::Kind::needMore);
    EXPECT_EQ(readFrame(std::span(two).first(5)).kind, FrameRead::Kind::needMore);
}

TEST(Frame, LengthLimitIs32768Inclusive) {
    std::vector<std::uint8_t> max(4 + 32768, 7);
    // The prefix 00 00 80 00 is 0x8000 = 32768, the largest length allowed.
    max[0] = 0x00; max[1] = 0x00; max[2] = 0x80; max[3] = 0x00;
    EXPECT_EQ(readFrame(max).kind, FrameRead::Kind::frame);
    // 32769 is refused from the header alone, payload absent.
    const std::vector<std::uint8_t> over = {0x00, 0x00, 0x80, 0x01};
    EXPECT_EQ(readFrame(over).kind, FrameRead::Kind::oversized);
    // As a signed 32-bit number this length would be -1 and slip under an upper limit, so it has
    // to be compared unsigned.
    const std::vector<std::uint8_t> huge = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(readFrame(huge).kind, FrameRead::Kind::oversized);
}

TEST(Frame, HeaderIsBigEndian) {
    EXPECT_EQ(frameHeader(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(frameHeader(0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

constexpr const char* kWelcomeJSON =
    R"({"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,)"
    R"("domainRules":["youtube.com","googlevideo.com"],"route":"198.18.0.0/15"})";

TEST(WelcomeDecoding, DecodesAllSixMembers) {
    const Result<Welcome> w = decodeWelcome(bytes(kWelcomeJSON));
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_EQ(*w, (Welcome{1, "10.77.0.2", "10.77.0.1", 1280, {"youtube.com", "googlevideo.com"}, "198.18.0.0/15"}));
}

TEST(WelcomeDecoding, ExtraMembersAreIgnoredAndValuesAreNotJudged) {
    const Result<Welcome> w = decodeWelcome(bytes(
        R"({"route":"1.2.3.0/24","extra":{"a":[1]},"version":7,"ipv4":"x","dnsServer":"y","mtu":-5,"domainRules":[]})"));
    ASSERT_TRUE(w.has_value()) << w.error();
    // Decoding checks the types of the members and not their ranges, so a decoded welcome may
    // still hold an unusable MTU or address.
    EXPECT_EQ(w->version, 7);
    EXPECT_EQ(w->mtu, -5);
    EXPECT_TRUE(w->domainRules.empty());
}

class WelcomeDecodingFailure : public testing::TestWithParam<std::string> {};

TEST_P(WelcomeDecodingFailure, IsTheJSONReadersError) {
    const Result<Welcome> w = decodeWelcome(bytes(GetParam()));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().domain, "nlohmann.json");
    EXPECT_NE(w.error().code, 0);
    EXPECT_FALSE(w.error().localizedDescription.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WelcomeDecodingFailure,
    testing::Values(
        // no route
        R"({"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,"domainRules":[]})",
        // mtu as a string
        R"({"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":"1280","domainRules":[],"route":"r"})",
        // version with a fraction
        R"({"version":1.5,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,"domainRules":[],"route":"r"})",
        // a domain rule that is not text
        R"({"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,"domainRules":[1],"route":"r"})",
        // domainRules not an array
        R"({"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,"domainRules":"a","route":"r"})",
        // ipv4 null
        R"({"version":1,"ipv4":null,"dnsServer":"10.77.0.1","mtu":1280,"domainRules":[],"route":"r"})",
        R"([1,2,3])", R"("text")", R"({"version":1)", "", "\xff\xfe"));

}  // namespace
}  // namespace tavi
