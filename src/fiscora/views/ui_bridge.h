#pragma once
// The one way worker threads reach the UI thread. A window makes a bridge when
// it starts work and hands copies to its workers; each post() becomes a queued
// call on the UI thread, run in posting order, and dropped once the window is
// gone (also calls already posted but not yet run). Copies are cheap and may
// be used from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace fiscora {

class UiBridge {
public:
    // How a wait for the calls posted so far ended.
    enum class WaitResult { ran, window_gone, timed_out };

    // Tied to `window`, which must live on the UI thread; the bridge is made
    // on the UI thread.
    explicit UiBridge(QObject* window);

    // Queues `call` for the UI thread. False when the window is already gone
    // (the call is dropped at once).
    bool post(std::function<void()> call) const;

    // Blocks a worker until every call it posted before this one has run, the
    // window is gone, or `timeout` has passed (none: no limit). On the UI
    // thread it runs the pending calls itself and answers at once.
    WaitResult wait_for_posted(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

    // True while the window exists; workers check it between items.
    bool window_alive() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace fiscora
