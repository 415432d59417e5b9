#pragma once
// The name this machine registers under: what the user calls it (systemd's
// pretty host name), else its host name, else "Linux"; cut to a length the
// device list shows whole.

#include <QString>

#include <optional>

namespace tavi {

// Where the names come from; tests give their own.
class DeviceNameSource {
public:
    virtual ~DeviceNameSource() = default;
    virtual std::optional<QString> prettyHostName() const = 0;
    virtual std::optional<QString> staticHostName() const = 0;
};

// systemd-hostnamed on the system bus (org.freedesktop.hostname1), and the
// kernel's host name when hostnamed has no static name or is not there.
class SystemDeviceNameSource final : public DeviceNameSource {
public:
    std::optional<QString> prettyHostName() const override;
    std::optional<QString> staticHostName() const override;
};

// At most this many UTF-16 code units, cut only between grapheme clusters.
inline constexpr qsizetype kDeviceNameMaxLength = 64;

// The first of pretty name, static name, "Linux" that is not blank, trimmed
// and cut to kDeviceNameMaxLength.
QString deviceName(const DeviceNameSource& source);

}  // namespace tavi
