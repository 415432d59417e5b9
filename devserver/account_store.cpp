/*
 * Keeps sign-in and device state in memory. requestCode opens a challenge, verify trades the right
 * code for a session token, and calls made with that token resolve it to an address through
 * sessionEmail before touching the account's devices. Secrets arriving from a client are digested
 * first, because the maps are keyed by digest. challengeOfEmail_ mirrors challenges_, and
 * accessKeys_ mirrors the keys held in devices_, so each pair has to change together.
 */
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
    // Read as unsigned so that bytes of 0x80 and above, as in UTF-8 text, are not negative and do
    // not fall under the control-character test.
    for (unsigned char c : email) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    const auto at = email.find('@');
    // For "a@" the sign is at 1 and 1 + 1 < 2 is false, so it fails; a second "@" fails in the
    // last test.
    return at != std::string_view::npos && at > 0 && at + 1 < email.size() &&
           email.find('@', at + 1) == std::string_view::npos;
}

}  // namespace

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A to Z change; other bytes, including those of multi-byte characters, pass through
        // and no locale is consulted.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

AccountStore::AccountStore(AccountStoreSettings settings, Clock now, WallClock wallNow)
    : settings_(settings), now_(std::move(now)), wallNow_(std::move(wallNow)) {}

void AccountStore::sweep(TimePoint now) {
    // Sweeping is throttled, so an entry can outlive its deadline by a while. Callers therefore
    // check the times again themselves instead of taking presence in a map as proof.
    if (now < nextSweep_) return;
    nextSweep_ = now + std::chrono::seconds(1);
    std::erase_if(challenges_, [&](const auto& entry) {
        if (entry.second.expires > now) return false;
        // An address has at most one challenge, so removing its index entry here cannot orphan a
        // newer one.
        challengeOfEmail_.erase(entry.second.email);
        return true;
    });
    // Past its pause an address is as good as new, and its code is no use
    // after the code's lifetime.
    std::erase_if(lastRequest_, [&](const auto& entry) { return entry.second + settings_.retryAfter <= now; });
    std::erase_if(lastCodes_,
                  [&](const auto& entry) { return entry.second.requested + settings_.codeLifetime <= now; });
}

std::map<std::string, std::string> AccountStore::lastCodes() const {
    std::map<std::string, std::string> codes;
    // A code stays listed after it has been used, since verify leaves lastCodes_ alone; it goes
    // when a newer code replaces it or a sweep finds it too old.
    for (const auto& [email, last] : lastCodes_) codes[email] = last.code;
    return codes;
}

AccountStore::Sizes AccountStore::sizes() const {
    return {challenges_.size(), lastRequest_.size(), lastCodes_.size(), sessions_.size(), accessKeys_.size()};
}

ApiResult<AccountStore::IssuedCode> AccountStore::requestCode(std::string_view rawEmail) {
    if (!plausibleEmail(rawEmail)) return std::unexpected(failure(400, "Некорректный адрес email"));
    const std::string email = asciiLower(rawEmail);
    const auto now = now_();
    sweep(now);
    if (auto last = lastRequest_.find(email); last != lastRequest_.end()) {
        const auto wait = last->second + settings_.retryAfter - now;
        if (wait > std::chrono::steady_clock::duration::zero()) {
            // Rounded up so that a client waiting the stated time is not early: with a 30 s pause
            // and a request after 12.4 s, 17.6 s remain and the text says 18.
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
            return std::unexpected(failure(
                429, "Код уже отправлен. Повторите запрос через " + std::to_string(seconds) + " с."));
        }
    }
    // Both random values are drawn before any map changes, so a failure here leaves the previous
    // code valid and starts no new pause.
    auto code = randomDigits(6);
    auto id = randomHex(16);
    if (!code || !id) return std::unexpected(internalFailure());

    // Only the newest code of an address is valid.
    if (auto old = challengeOfEmail_.find(email); old != challengeOfEmail_.end()) challenges_.erase(old->second);
    const std::string digest = secretDigest(*id);
    challenges_[digest] = Challenge{email, *code, now + settings_.codeLifetime, settings_.maxAttempts};
    challengeOfEmail_[email] = digest;
    lastRequest_[email] = now;
    lastCodes_[email] = LastCode{*code, now};
    return IssuedCode{*id, email, *code, settings_.retryAfter.count()};
}

ApiResult<AccountStore::SignIn> AccountStore::verify(std::string_view challengeId, std::string_view code) {
    const auto now = now_();
    sweep(now);
    auto it = challenges_.find(secretDigest(challengeId));
    // An unknown id, a used one and an expired one get the same answer. The expiry test matters
    // because the throttled sweep may not have removed the entry yet.
    if (it == challenges_.end() || it->second.expires <= now) {
        return std::unexpected(failure(401, "Код устарел. Запросите новый код."));
    }
    Challenge& challenge = it->second;
    // Clears both maps. The index entry goes first because challenge refers into the element that
    // the second erase destroys.
    const auto drop = [&] {
        challengeOfEmail_.erase(challenge.email);
        challenges_.erase(it);
    };
    if (!secretEquals(challenge.code, code)) {
        // With five attempts, wrong codes one to four leave 4, 3, 2 and 1; the fifth reaches 0 and
        // removes the challenge, so even the right code fails after it.
        if (--challenge.attemptsLeft <= 0) {
            drop();
            return std::unexpected(failure(401, "Неверный код. Попытки исчерпаны, запросите новый код."));
        }
        return std::unexpected(failure(401, "Неверный код"));
    }
    auto token = randomHex(32);
    // The challenge is still in place here, so the same code can be tried again.
    if (!token) return std::unexpected(internalFailure());
    // Copied out because drop() destroys the challenge that holds it.
    std::string email = challenge.email;
    drop();
    addSession(secretDigest(*token), email);
    // Does nothing for a returning account, whose device list must survive a new sign-in.
    devices_.try_emplace(email);
    return SignIn{*token, email};
}

void AccountStore::addSession(const std::string& digest, std::string email) {
    sessions_[digest] = std::move(email);
    sessionOrder_.push_back(digest);
    // The front digest may belong to a session already logged out; erasing it then changes nothing
    // and the loop moves on to the next oldest.
    while (sessions_.size() > settings_.maxSessions && !sessionOrder_.empty()) {
        sessions_.erase(sessionOrder_.front());
        sessionOrder_.pop_front();
    }
    // Digests of sessions that ended by logout stay in the order until they
    // come up; keep the list from growing past twice the live sessions.
    if (sessionOrder_.size() > 2 * sessions_.size() + 16) {
        std::erase_if(sessionOrder_, [&](const std::string& d) { return !sessions_.contains(d); });
    }
}

ApiResult<std::string> AccountStore::sessionEmail(std::string_view token) const {
    if (token.empty()) return std::unexpected(failure(401, "Требуется вход в аккаунт"));
    auto it = sessions_.find(secretDigest(token));
    if (it == sessions_.end()) return std::unexpected(failure(401, "Сессия истекла. Войдите снова."));
    return it->second;
}

ApiResult<void> AccountStore::logout(std::string_view token) {
    auto email = sessionEmail(token);
    if (!email) return std::unexpected(email.error());
    // The digest stays in sessionOrder_, where addSession deals with it later.
    sessions_.erase(secretDigest(token));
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
    // Only this account's list is searched, so one installation signed in to two accounts is two
    // devices.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Device& d) { return d.installationId == installationId; });
    if (it != list.end()) {
        // The same installation registering again gets a fresh key; the old one stops working.
        accessKeys_.erase(secretDigest(it->accessKey));
        // The id and creation time stay, so the device remains the same entry. The old digest had
        // to be erased first, as it is computed from the key overwritten here.
        it->accessKey = *key;
        it->name = std::string(name);
        accessKeys_[secretDigest(*key)] = it->id;
        return Registration{it->id, *key};
    }
    Device device{makeUUIDString(), std::string(name), std::string(installationId), *key, wallNow_()};
    accessKeys_[secretDigest(*key)] = device.id;
    list.push_back(device);
    return Registration{device.id, device.accessKey};
}

ApiResult<void> AccountStore::revokeDevice(std::string_view token, std::string_view deviceId) {
    auto email = sessionEmail(token);
    if (!email) return std::unexpected(email.error());
    auto& list = devices_[*email];
    // A device id of another account is not in this list and gets the same 404 as an unknown one.
    const auto removed = std::erase_if(list, [&](const Device& d) {
        if (d.id != deviceId) return false;
        accessKeys_.erase(secretDigest(d.accessKey));
        return true;
    });
    if (removed == 0) return std::unexpected(failure(404, "Устройство не найдено"));
    return {};
}

std::optional<std::string> AccountStore::deviceForAccessKey(std::string_view accessKey) const {
    // Keys are folded before digesting, since a digest of upper-case text would match nothing.
    auto it = accessKeys_.find(secretDigest(asciiLower(accessKey)));
    if (it == accessKeys_.end()) return std::nullopt;
    return it->second;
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
