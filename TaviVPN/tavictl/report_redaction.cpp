/*
 * Masks secrets in two passes: first the literal values the caller knows, then four patterns for
 * addresses and labelled values, which keep the label so the report stays readable.
 */
#include "TaviVPN/tavictl/report_redaction.h"

#include <QRegularExpression>

namespace tavi::cli {

QString redact(QString text, const std::vector<QString>& secrets) {
    const QString hidden = QStringLiteral("[скрыто]");
    // Values under 4 characters are left alone: an empty one would match between all characters, a
    // short one inside ordinary words.
    for (const auto& secret : secrets)
        if (secret.size() >= 4) text.replace(secret, hidden, Qt::CaseInsensitive);

    using Re = QRegularExpression;
    const auto options = Re::UseUnicodePropertiesOption | Re::CaseInsensitiveOption;
    static const Re email(QStringLiteral(R"re([\w.%+-]+@[\w-]+(\.[\w-]+)+)re"), options);
    static const Re bearer(QStringLiteral(R"re(\b(bearer)\s+[^\s"',;]+)re"), options);
    static const Re jsonValue(
        QStringLiteral(R"re("(code|accessKey|sessionToken|token|key|password|secret)"\s*:\s*"[^"]*")re"), options);
    // The value needs six characters: "code 42" stays, "code 123456" becomes "code [скрыто]".
    static const Re namedValue(
        QStringLiteral(R"re(\b(code|код|token|токен|key|ключ|accessKey|sessionToken)\b(\s*[=:]\s*|\s+)[\w\-.~+/]{6,}=*)re"),
        options);
    text.replace(email, QStringLiteral("[email скрыт]"));
    text.replace(bearer, QStringLiteral("\\1 ") + hidden);
    text.replace(jsonValue, QStringLiteral("\"\\1\":\"") + hidden + QStringLiteral("\""));
    text.replace(namedValue, QStringLiteral("\\1\\2") + hidden);
    return text;
}

}  // namespace tavi::cli
