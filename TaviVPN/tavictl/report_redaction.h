#pragma once
// What a support report must never carry: the access key, the session token,
// an e-mail code and the e-mail address. Known values are replaced wherever
// they occur; what only a pattern can find (an address, a bearer token, a
// code or key next to its name) is replaced by pattern.

#include <QString>

#include <vector>

namespace tavi::cli {

QString redact(QString text, const std::vector<QString>& secrets);

}  // namespace tavi::cli
