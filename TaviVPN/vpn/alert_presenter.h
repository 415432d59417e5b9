#pragma once
// Modal alerts of the application: message text, informative text and one
// button; show() returns once the user has dismissed the alert. The window
// application shows a message box, a command-line tool prints to stderr,
// tests record.

#include <QString>

#include <memory>

namespace tavi {

struct Alert {
    QString messageText;
    QString informativeText;
    QString buttonTitle;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual void show(const Alert& alert) = 0;
};

// Prints the alert on stderr and returns at once.
class StderrAlertPresenter : public AlertPresenter {
public:
    void show(const Alert& alert) override;
};

}  // namespace tavi
