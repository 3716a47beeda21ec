#include "fiscora/views/ui_bridge.h"

#include <condition_variable>
#include <mutex>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace fiscora {

// The receiver is a child of the window, so Qt deletes it, and the calls still
// queued for it, together with the window. The mutex keeps a post from racing
// with that deletion.
struct UiBridge::State {
    std::mutex mutex;
    QObject* receiver = nullptr;
};

namespace {

// Signals its waiter when destroyed: after the call ran, or when Qt dropped
// the queued call because the window went first.
struct Marker {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ran = false;

    void finish(bool has_run) {
        std::lock_guard lock(mutex);
        if (finished) return;
        finished = true;
        ran = has_run;
        done.notify_all();
    }
};

struct MarkerGuard {
    std::shared_ptr<Marker> marker;
    bool ran = false;
    ~MarkerGuard() {
        if (marker) marker->finish(ran);
    }
};

}  // namespace

UiBridge::UiBridge(QObject* window) : state_(std::make_shared<State>()) {
    auto* receiver = new QObject(window);
    state_->receiver = receiver;
    std::weak_ptr<State> weak = state_;
    QObject::connect(receiver, &QObject::destroyed, [weak] {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->receiver = nullptr;
        }
    });
}

bool UiBridge::post(std::function<void()> call) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver == nullptr) return false;
    QMetaObject::invokeMethod(state_->receiver, std::move(call), Qt::QueuedConnection);
    return true;
}

bool UiBridge::window_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver != nullptr;
}

UiBridge::WaitResult UiBridge::wait_for_posted(std::optional<std::chrono::milliseconds> timeout) const {
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
        QObject* receiver = nullptr;
        {
            std::lock_guard lock(state_->mutex);
            receiver = state_->receiver;
        }
        if (receiver == nullptr) return WaitResult::window_gone;
        QCoreApplication::sendPostedEvents(receiver, QEvent::MetaCall);
        return window_alive() ? WaitResult::ran : WaitResult::window_gone;
    }
    auto marker = std::make_shared<Marker>();
    {
        auto guard = std::make_shared<MarkerGuard>();
        guard->marker = marker;
        const bool posted = post([guard] { guard->ran = true; });
        if (!posted) return WaitResult::window_gone;
    }  // from here the queued call owns the only guard
    std::unique_lock lock(marker->mutex);
    if (timeout) {
        if (!marker->done.wait_for(lock, *timeout, [&] { return marker->finished; })) return WaitResult::timed_out;
    } else {
        marker->done.wait(lock, [&] { return marker->finished; });
    }
    return marker->ran ? WaitResult::ran : WaitResult::window_gone;
}

}  // namespace fiscora
