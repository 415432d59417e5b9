#include "devserver/account_store.h"

#include <algorithm>

#include "devserver/secret.h"
#include "shared/uuid.h"

namespace tavi::devserver {
namespace {

ApiFailure failure(unsigned status, std::string text) { return ApiFailure{status, std::move(text)}; }

ApiFailure internalFailure() { return failure(500, "Внутренняя ошибка сервера"); }

// An address the outbox line "<email> <code>" can hold unambiguously: no
// space or control characters, one "@" with text on both sides.
bool plausibleEmail(std::string_view email) {
    if (email.size() < 3 || email.size() > 254) return false;
    for (unsigned char c : email) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    const auto at = email.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < email.size() &&
           email.find('@', at + 1) == std::string_view::npos;
}

}  // namespace

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

AccountStore::AccountStore(AccountStoreSettings settings, Clock now, WallClock wallNow)
    : settings_(settings), now_(std::move(now)), wallNow_(std::move(wallNow)) {}

ApiResult<AccountStore::IssuedCode> AccountStore::requestCode(std::string_view rawEmail) {
    if (!plausibleEmail(rawEmail)) return std::unexpected(failure(400, "Некорректный адрес email"));
    const std::string email = asciiLower(rawEmail);
    const auto now = now_();
    if (auto last = lastRequest_.find(email); last != lastRequest_.end()) {
        const auto wait = last->second + settings_.retryAfter - now;
        if (wait > std::chrono::steady_clock::duration::zero()) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
            return std::unexpected(failure(
                429, "Код уже отправлен. Повторите запрос через " + std::to_string(seconds) + " с."));
        }
    }
    auto code = randomDigits(6);
    auto id = randomHex(16);
    if (!code || !id) return std::unexpected(internalFailure());

    // Only the newest code of an address is valid.
    std::erase_if(challenges_, [&](const Challenge& c) { return c.email == email; });
    challenges_.push_back(Challenge{*id, email, *code, now + settings_.codeLifetime, settings_.maxAttempts});
    lastRequest_[email] = now;
    lastCodes_[email] = *code;
    return IssuedCode{*id, email, *code, settings_.retryAfter.count()};
}

ApiResult<AccountStore::SignIn> AccountStore::verify(std::string_view challengeId, std::string_view code) {
    const auto now = now_();
    std::erase_if(challenges_, [&](const Challenge& c) { return c.expires <= now; });
    auto it = std::find_if(challenges_.begin(), challenges_.end(),
                           [&](const Challenge& c) { return secretEquals(c.id, challengeId); });
    if (it == challenges_.end()) {
        return std::unexpected(failure(401, "Код устарел. Запросите новый код."));
    }
    if (!secretEquals(it->code, code)) {
        if (--it->attemptsLeft <= 0) {
            challenges_.erase(it);
            return std::unexpected(failure(401, "Неверный код. Попытки исчерпаны, запросите новый код."));
        }
        return std::unexpected(failure(401, "Неверный код"));
    }
    auto token = randomHex(32);
    if (!token) return std::unexpected(internalFailure());
    std::string email = it->email;
    challenges_.erase(it);
    sessions_.push_back(Session{*token, email});
    devices_.try_emplace(email);
    return SignIn{*token, email};
}

ApiResult<std::string> AccountStore::sessionEmail(std::string_view token) const {
    if (token.empty()) return std::unexpected(failure(401, "Требуется вход в аккаунт"));
    // Every session is compared so the time taken does not depend on which matched.
    const Session* found = nullptr;
    for (const auto& s : sessions_) {
        if (secretEquals(s.token, token)) found = &s;
    }
    if (!found) return std::unexpected(failure(401, "Сессия истекла. Войдите снова."));
    return found->email;
}

ApiResult<void> AccountStore::logout(std::string_view token) {
    auto email = sessionEmail(token);
    if (!email) return std::unexpected(email.error());
    std::erase_if(sessions_, [&](const Session& s) { return secretEquals(s.token, token); });
    return {};
}

ApiResult<std::string> AccountStore::account(std::string_view token) const { return sessionEmail(token); }

ApiResult<std::vector<AccountStore::Device>> AccountStore::devices(std::string_view token) const {
    auto email = sessionEmail(token);
    if (!email) return std::unexpected(email.error());
    auto it = devices_.find(*email);
    return it == devices_.end() ? std::vector<Device>{} : it->second;
}

ApiResult<AccountStore::Registration> AccountStore::registerDevice(std::string_view token,
                                                                   std::string_view installationId,
                                                                   std::string_view name) {
    auto email = sessionEmail(token);
    if (!email) return std::unexpected(email.error());
    if (installationId.empty() || installationId.size() > 128 || name.size() > 256) {
        return std::unexpected(failure(400, "Некорректный запрос"));
    }
    auto key = randomHex(32);
    if (!key) return std::unexpected(internalFailure());
    auto& list = devices_[*email];
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Device& d) { return d.installationId == installationId; });
    if (it != list.end()) {
        // The same installation registering again gets a fresh key; the old one stops working.
        it->accessKey = *key;
        it->name = std::string(name);
        return Registration{it->id, *key};
    }
    Device device{makeUUIDString(), std::string(name), std::string(installationId), *key, wallNow_()};
    list.push_back(device);
    return Registration{device.id, device.accessKey};
}

ApiResult<void> AccountStore::revokeDevice(std::string_view token, std::string_view deviceId) {
    auto email = sessionEmail(token);
    if (!email) return std::unexpected(email.error());
    auto& list = devices_[*email];
    const auto removed = std::erase_if(list, [&](const Device& d) { return d.id == deviceId; });
    if (removed == 0) return std::unexpected(failure(404, "Устройство не найдено"));
    return {};
}

std::optional<std::string> AccountStore::deviceForAccessKey(std::string_view accessKey) const {
    const std::string presented = asciiLower(accessKey);
    std::optional<std::string> found;
    for (const auto& [email, list] : devices_) {
        for (const auto& d : list) {
            if (secretEquals(d.accessKey, presented)) found = d.id;
        }
    }
    return found;
}

bool AccountStore::hasDevice(std::string_view deviceId) const {
    for (const auto& [email, list] : devices_) {
        for (const auto& d : list) {
            if (d.id == deviceId) return true;
        }
    }
    return false;
}

}  // namespace tavi::devserver
