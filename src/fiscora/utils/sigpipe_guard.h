#pragma once
// OpenSSL writes to its socket with plain write(), so a peer that has hung up
// raises SIGPIPE, whose default action ends the whole program. While a guard
// lives, SIGPIPE is blocked on this thread and one raised meanwhile is taken
// back, so the write fails with EPIPE and the caller reports a closed socket.
#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace fiscora {

class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        pending_before_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeGuard() {
        if (!pending_before_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec now{0, 0};
                sigtimedwait(&pipe_, nullptr, &now);
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool pending_before_ = false;
};

}  // namespace fiscora
