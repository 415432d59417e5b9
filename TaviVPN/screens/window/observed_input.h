#pragma once
// A controller a view model observes: the pointer QML set, the connections to
// its change signals, and null once the controller is destroyed.

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <initializer_list>
#include <vector>

namespace tavi::screens {

template <typename T>
class ObservedInput {
public:
    using Change = void (T::*)();

    explicit ObservedInput(std::initializer_list<Change> changes) : changes_(changes) {}
    ObservedInput(const ObservedInput&) = delete;
    ObservedInput& operator=(const ObservedInput&) = delete;

    T* get() const { return object_.data(); }

    // Observes `next` instead of the current object: `changed` runs after each
    // of its changes, `gone` once it is destroyed. False when `next` is the
    // object already observed.
    bool set(T* next, QObject* context, std::function<void()> changed, std::function<void()> gone) {
        if (object_.data() == next) return false;
        for (const auto& connection : connections_) QObject::disconnect(connection);
        connections_.clear();
        object_ = next;
        if (!next) return true;
        for (Change change : changes_) connections_.push_back(QObject::connect(next, change, context, changed));
        connections_.push_back(QObject::connect(next, &QObject::destroyed, context, std::move(gone)));
        return true;
    }

private:
    std::vector<Change> changes_;
    QPointer<T> object_;
    std::vector<QMetaObject::Connection> connections_;
};

}  // namespace tavi::screens
