/*
 * Builds a JSON tree from the bytes of one message while counting how many containers are open.
 * Parser events pass through a wrapper to the library's builder, and the first container past the
 * limit stops the parse. The caller gets either the whole tree or one of two failures, never a
 * partial tree.
 */
#include "platform/vpn/socket_protocol/message_parse.h"

#include <string>

namespace tavi::vpn {

namespace {

using Json = nlohmann::json;

// The library's own tree builder, with a depth count in front of it: the
// first container past the limit stops the parse where it stands.
class DepthLimitedBuilder {
public:
    // With exceptions off, the builder records a syntax error instead of throwing it, and
    // parseMessage asks for it through errored().
    DepthLimitedBuilder(Json& root, std::size_t maxDepth) : builder_(root, /*allow_exceptions=*/false), maxDepth_(maxDepth) {}

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const std::string& text) { return builder_.number_float(value, text); }
    bool string(std::string& value) { return builder_.string(value); }
    bool binary(Json::binary_t& value) { return builder_.binary(value); }
    bool key(std::string& value) { return builder_.key(value); }
    // The depth is checked before the builder sees the container, so a refused one is not added to
    // the tree.
    bool start_object(std::size_t elements) { return enter() && builder_.start_object(elements); }
    bool start_array(std::size_t elements) { return enter() && builder_.start_array(elements); }
    bool end_object() { return leave() && builder_.end_object(); }
    bool end_array() { return leave() && builder_.end_array(); }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
        return builder_.parse_error(position, token, error);
    }

    bool tooDeep() const { return tooDeep_; }
    bool errored() const { return builder_.is_errored(); }

private:
    // Objects and arrays share one count. With a limit of 2, [[1]] passes, while the third bracket
    // of [[[1]]] makes the depth 3 and returns false, which ends the parse.
    bool enter() {
        if (++depth_ <= maxDepth_) return true;
        tooDeep_ = true;
        return false;
    }
    // Closing a container gives its level back, so siblings do not add up: [[],[]] reaches depth
    // 2, not 3.
    bool leave() {
        --depth_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> builder_;
    std::size_t maxDepth_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
};

}  // namespace

std::expected<Json, MessageParseFailure> parseMessage(std::span<const std::uint8_t> body, std::size_t maxDepth) {
    Json root;
    DepthLimitedBuilder builder(root, maxDepth);
    const bool parsed = Json::sax_parse(body.begin(), body.end(), &builder);
    // Must come before the next check: a refused container also makes sax_parse return false and
    // would be reported as malformed.
    if (builder.tooDeep()) return std::unexpected(MessageParseFailure::tooDeep);
    if (!parsed || builder.errored()) return std::unexpected(MessageParseFailure::malformed);
    return root;
}

}  // namespace tavi::vpn
