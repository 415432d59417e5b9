// The repository folder published under /apt/: which targets name a file
// below the folder, and what GET, HEAD and other methods get back.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include "devserver/static_files.h"

namespace tavi::devserver {
namespace {

// A new, empty folder for one test, removed with everything in it when the object goes out of
// scope.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/tavi-static-files.XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(RepositoryFile, TargetsBelowTheFolderOnly) {
    // Just a name: nothing is created under it, and the expected results follow from the text of
    // the targets.
    const std::filesystem::path folder = "/srv/apt";
    struct Case {
        std::string target;
        std::optional<std::string> file;
    };
    // Escapes are decoded once and the query is cut off: %2b becomes + and %7e becomes ~. The dot
    // check has to see the decoded text, since %2e%2e is refused like "..", and an encoded slash
    // is refused too. Empty segments, a final slash, a zero byte and incomplete or non-hex escapes
    // give no file either.
    const Case cases[] = {
        {"/apt/dists/stable/InRelease", "/srv/apt/dists/stable/InRelease"},
        {"/apt/pool/main/tavivpn_1.0.1%2b2_amd64.deb", "/srv/apt/pool/main/tavivpn_1.0.1+2_amd64.deb"},
        {"/apt/pool/tavivpn_1.0%7e1_amd64.deb?x=1", "/srv/apt/pool/tavivpn_1.0~1_amd64.deb"},
        {"/apt/../etc/shadow", std::nullopt},
        {"/apt/dists/../../etc/shadow", std::nullopt},
        {"/apt/dists/%2e%2e/x", std::nullopt},
        {"/apt/dists%2f..%2f..%2fetc", std::nullopt},
        {"/apt/./dists", std::nullopt},
        {"/apt/dists//InRelease", std::nullopt},
        {"/apt/", std::nullopt},
        {"/apt/dists/", std::nullopt},
        {"/apt/a%00b", std::nullopt},
        {"/apt/a%4", std::nullopt},
        {"/apt/a%zz", std::nullopt},
        {"/v1/catalog", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto file = repositoryFile(folder, c.target);
        if (c.file) {
            ASSERT_TRUE(file) << c.target;
            EXPECT_EQ(file->string(), *c.file) << c.target;
        } else {
            // The streamed text is evaluated only if the check fails, which is when file holds a
            // value, so reading it here is valid.
            EXPECT_FALSE(file) << c.target << " -> " << file->string();
        }
    }
}

// Builds an HTTP/1.1 request (11) that asks to keep the connection, so a test can see whether the
// response keeps it too.
Request request(http::verb method, std::string target) {
    Request req{method, target, 11};
    req.keep_alive(true);
    return req;
}

TEST(ServeRepository, FilesWithTheirBytesAndNothingElse) {
    TempFolder folder;
    std::filesystem::create_directories(folder.path() / "dists" / "stable");
    // The length is given because the text holds a zero byte: 16 bytes, the zero, then 6 more make
    // 23. Without it the string would end after 16.
    const std::string bytes("Origin: TaviVPN\n\0binary", 23);
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before the first request reads it.
    std::ofstream(folder.path() / "dists" / "stable" / "Release", std::ios::binary) << bytes;

    Response got = serveRepository(request(http::verb::get, "/apt/dists/stable/Release"), folder.path());
    EXPECT_EQ(got.result(), http::status::ok);
    EXPECT_EQ(got.body(), bytes);
    EXPECT_EQ(got[http::field::content_length], std::to_string(bytes.size()));
    EXPECT_TRUE(got.keep_alive());

    Response head = serveRepository(request(http::verb::head, "/apt/dists/stable/Release"), folder.path());
    EXPECT_EQ(head.result(), http::status::ok);
    EXPECT_TRUE(head.body().empty());
    // HEAD reports the length GET would send, although its own body is empty.
    EXPECT_EQ(head[http::field::content_length], std::to_string(bytes.size()));

    // An absent file, a folder and a path that climbs out of the root all get the same 404.
    for (const char* missing : {"/apt/dists/stable/InRelease", "/apt/dists/stable", "/apt/../Release"}) {
        EXPECT_EQ(serveRepository(request(http::verb::get, missing), folder.path()).result(), http::status::not_found)
            << missing;
    }
    // The file exists, so the refusal is about the method: 405, with the Allow header naming the
    // ones that work.
    Response post = serveRepository(request(http::verb::post, "/apt/dists/stable/Release"), folder.path());
    EXPECT_EQ(post.result(), http::status::method_not_allowed);
    EXPECT_EQ(post[http::field::allow], "GET, HEAD");
}

}  // namespace
}  // namespace tavi::devserver
