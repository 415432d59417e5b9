// Messages are read with their nesting bounded: at the limit a message is a
// tree, one level deeper it is refused without being built, and malformed
// input stays malformed.

#include <gtest/gtest.h>

#include <string>

#include "platform/vpn/socket_protocol/message_parse.h"

namespace tavi::vpn {
namespace {

std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An object holding arrays, `depth` containers in all.
std::string nested(std::size_t depth) {
    return R"({"id":1,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(MessageParse, NestingIsBoundedAndMalformedInputRefused) {
    struct Case {
        std::string text;
        std::optional<MessageParseFailure> failure;
    };
    const Case cases[] = {
        {R"({"id":1,"op":"hello"})", std::nullopt},
        {nested(kMaxMessageDepth), std::nullopt},
        {nested(kMaxMessageDepth + 1), MessageParseFailure::tooDeep},
        {nested(200000), MessageParseFailure::tooDeep},
        {std::string(kMaxMessageDepth + 1, '['), MessageParseFailure::tooDeep},  // deep before it is malformed
        {R"({"id":1)", MessageParseFailure::malformed},
        {R"({"id":1} trailing)", MessageParseFailure::malformed},
        {"", MessageParseFailure::malformed},
        {"\xff\xfe", MessageParseFailure::malformed},
    };
    for (const auto& c : cases) {
        const auto parsed = parseMessage(bytes(c.text));
        const std::string shown = c.text.substr(0, 40);
        if (c.failure) {
            ASSERT_FALSE(parsed) << shown;
            EXPECT_EQ(parsed.error(), *c.failure) << shown;
        } else {
            ASSERT_TRUE(parsed) << shown;
            EXPECT_EQ((*parsed)["id"], 1) << shown;
        }
    }
}

TEST(MessageParse, TheLimitCanBeChosen) {
    EXPECT_TRUE(parseMessage(bytes("[[1]]"), 2));
    EXPECT_EQ(parseMessage(bytes("[[[1]]]"), 2).error(), MessageParseFailure::tooDeep);
}

}  // namespace
}  // namespace tavi::vpn
