#pragma once
// The tunnel session's clock rule, kept pure so it is tested without waiting:
// on every 15-second tick the server ends a session that has been silent for
// more than 50 seconds, and otherwise sends a keep-alive frame.

#include <chrono>

namespace tavi::devserver {

inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr std::chrono::seconds kSilenceLimit{50};

enum class TickAction { sendKeepAlive, endSession };

inline TickAction tickAction(std::chrono::steady_clock::time_point now,
                             std::chrono::steady_clock::time_point lastReceive) {
    return now - lastReceive > kSilenceLimit ? TickAction::endSession : TickAction::sendKeepAlive;
}

}  // namespace tavi::devserver
