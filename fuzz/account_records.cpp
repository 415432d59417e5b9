// The account API's answers as the application reads them: the body is
// parsed, then read as each record the API returns (account, device, device
// list, the code request and sign-in results, {"ok": ...} and the failure
// record), with the strict member readers the records are built from. A
// mismatch is the JSON reader's exception, never a crash.

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "TaviVPN/account/account_device.h"
#include "TaviVPN/account/account_info.h"
#include "TaviVPN/account/json_members.h"

namespace {

using namespace tavi;

void check(bool condition) {
    if (!condition) std::abort();
}

template <typename Read>
void attempt(Read read) {
    try {
        read();
    } catch (const nlohmann::json::exception& e) {
        check(e.what() != nullptr && e.id > 0);
    }
}

void everyRecord(const nlohmann::json& v) {
    attempt([&] {
        const AccountInfo info = AccountInfo::fromJSON(v);
        check(info.email == QString::fromStdString(v.at("email").get<std::string>()));
    });
    attempt([&] {
        const AccountDevice device = AccountDevice::fromJSON(v);
        check(device.created == v.at("created").get<double>() || device.created != device.created);
    });
    attempt([&] {
        for (const auto& device : json_members::array(v, "devices")) (void)AccountDevice::fromJSON(device);
    });
    attempt([&] {
        (void)json_members::string(v, "challengeId");
        (void)json_members::number(v, "retryAfter");
    });
    attempt([&] {
        (void)json_members::string(v, "sessionToken");
        (void)AccountInfo::fromJSON(json_members::member(v, "account"));
    });
    attempt([&] {
        (void)json_members::string(v, "deviceId");
        (void)json_members::string(v, "accessKey");
    });
    attempt([&] { (void)json_members::boolean(v, "ok"); });
    attempt([&] { (void)json_members::string(v, "error"); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        everyRecord(nlohmann::json::parse(data, data + size));
    } catch (const nlohmann::json::exception& e) {
        check(e.what() != nullptr);
    }
    return 0;
}
