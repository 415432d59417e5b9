#pragma once
// PackageKit's D-Bus names and the enumeration values this updater uses
// (from PackageKit's pk-enum.h; bitfields are 1 << value).

#include <QString>

#include <cstdint>

namespace tavi::update::packagekit {

inline const QString kService = QStringLiteral("org.freedesktop.PackageKit");
inline const QString kPath = QStringLiteral("/org/freedesktop/PackageKit");
inline const QString kInterface = QStringLiteral("org.freedesktop.PackageKit");
inline const QString kTransactionInterface = QStringLiteral("org.freedesktop.PackageKit.Transaction");

// Transaction flags. Every transaction of ours carries only-trusted: the
// backend refuses packages whose repository signature it cannot verify.
inline constexpr std::uint64_t kFlagOnlyTrusted = 1u << 1;
inline constexpr std::uint64_t kFlagOnlyDownload = 1u << 3;

// Filter "none": every package.
inline constexpr std::uint64_t kFilterNone = 1u << 1;

// Finished's exit status.
inline constexpr std::uint32_t kExitSuccess = 1;

// Package's info for an update that cannot be installed.
inline constexpr std::uint32_t kInfoBlocked = 9;

// Percentage's value while the backend cannot tell.
inline constexpr std::uint32_t kPercentageUnknown = 101;

// The name of an exit status, for failure texts.
QString exitName(std::uint32_t exit);

}  // namespace tavi::update::packagekit
