/*
 * Writes tavictl's text to the terminal as UTF-8 and flushes after each piece, so output shows at
 * once even when a stream is piped.
 */
#include "TaviVPN/tavictl/console.h"

#include <QLocale>
#include <QTextStream>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace tavi::cli {

void printLine(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printError(const QString& text) {
    std::fputs(text.toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::optional<QString> readLine(const QString& prompt) {
    // The prompt goes to the terminal, never into stdout (which a script may
    // read); the answer comes from stdin, so it can be piped in.
    const QByteArray bytes = prompt.toUtf8();
    // Opening /dev/tty fails when the process has no controlling terminal; the prompt then falls
    // back to stderr.
    if (std::FILE* tty = std::fopen("/dev/tty", "w")) {
        std::fputs(bytes.constData(), tty);
        std::fclose(tty);
    } else {
        std::fputs(bytes.constData(), stderr);
        std::fflush(stderr);
    }
    std::string line;
    // An empty line still yields an empty string; none means that nothing more could be read.
    if (!std::getline(std::cin, line)) return std::nullopt;
    return QString::fromStdString(line);
}

Progress::Progress(const QString& text) : interactive_(::isatty(STDERR_FILENO) == 1) {
    std::fputs(text.toUtf8().constData(), stderr);
    if (!interactive_) std::fputc('\n', stderr);
    // Open means that the line still lacks its newline. When stderr is no terminal the newline is
    // already out, so tick() and finish() do nothing.
    open_ = interactive_;
    std::fflush(stderr);
}

Progress::~Progress() { finish(); }

void Progress::tick() {
    if (!open_) return;
    std::fputc('.', stderr);
    std::fflush(stderr);
}

void Progress::finish() {
    if (!open_) return;
    // Cleared first, so the destructor adds no second newline after an explicit finish().
    open_ = false;
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

QString formatMbps(double value) { return QLocale(QLocale::Russian, QLocale::Russia).toString(value, 'f', 1); }

}  // namespace tavi::cli
