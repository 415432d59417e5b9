#pragma once
// Terminal input and output of tavictl: results on stdout, failures and
// progress on stderr, the code prompt on the terminal.

#include <QString>

#include <optional>

namespace tavi::cli {

void printLine(const QString& text);
void printError(const QString& text);
// Prints `prompt` on the terminal (/dev/tty, else stderr) and reads one line
// of stdin; none at end of input.
std::optional<QString> readLine(const QString& prompt);

// Shows that a long wait is going on: the text once, then a dot a second
// (only when stderr is a terminal); finish() ends the line.
class Progress {
public:
    explicit Progress(const QString& text);
    ~Progress();
    void tick();
    void finish();

private:
    bool interactive_;
    bool open_ = false;
};

// "12,3" — one decimal, Russian decimal comma.
QString formatMbps(double value);

}  // namespace tavi::cli
