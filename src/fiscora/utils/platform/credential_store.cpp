/*
 * Reads, writes and deletes passwords through an exchangeable back end, with a process-wide memory
 * in front of it. A read is answered from that memory when it can be; otherwise it goes to the
 * back end, and the result is remembered only if no change came in between. The system back end
 * hands each operation to a single worker thread and blocks the caller until the thread has an
 * answer. Two locks are involved: the registry's mutex guards the memory and the choice of back
 * end, the worker's mutex its queue and results.
 */
#include "fiscora/utils/platform/credential_store.h"

#include <condition_variable>
#include <deque>
#include <functional>

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

#include <qt6keychain/keychain.h>

namespace fiscora::credential_store {

// ---------------------------------------------------------------- memory back end

std::optional<std::string> MemoryBackend::read(const std::string& service, const std::string& user) {
    std::lock_guard lock(mutex_);
    if (unreachable_) throw CredentialStoreError("The credential store cannot be reached");
    // Counted only past the unreachable check, so refused reads do not add to the number, while
    // reads that find nothing do.
    ++reads_;
    auto it = entries_.find({service, user});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void MemoryBackend::write(const std::string& service, const std::string& user, const std::string& password) {
    std::lock_guard lock(mutex_);
    if (unreachable_) throw CredentialStoreError("The credential store cannot be reached");
    entries_[{service, user}] = password;
}

void MemoryBackend::remove(const std::string& service, const std::string& user) {
    std::lock_guard lock(mutex_);
    if (unreachable_) throw CredentialStoreError("The credential store cannot be reached");
    entries_.erase({service, user});
}

void MemoryBackend::set_unreachable(bool unreachable) {
    std::lock_guard lock(mutex_);
    unreachable_ = unreachable;
}

int MemoryBackend::read_count() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

// ---------------------------------------------------------------- qtkeychain back end
namespace {

// qtkeychain's jobs are asynchronous and its job queue is a QObject that is
// not thread-safe and lives in the thread that first used it. So every job of
// the process runs on this one thread. Its jobs are started directly (not
// through a queued call, which needs an application object) and the thread's
// event dispatcher is pumped until the job reports back; the Secret Service
// back end answers through the GLib main context of that dispatcher.
class KeychainThread : public QThread {
public:
    // Three results share this type: a non-empty error is a failure, found false with no error is
    // an absent entry, and anything else is success.
    struct Outcome {
        bool found = false;
        std::string password;
        std::string error;  // empty: success
    };
    enum class Kind { Read, Write, Remove };

    static KeychainThread& instance() {
        // Never destroyed: it may be needed until the very end of the process.
        static KeychainThread* thread = [] {
            auto* t = new KeychainThread();
            t->start();
            return t;
        }();
        return *thread;
    }

    Outcome call(Kind kind, const std::string& service, const std::string& user, const std::string& password) {
        // Lives on the caller's stack while the queue holds only its address. That works because
        // this method does not return before the worker has set finished, so no early return or
        // timed wait may be added without changing the ownership.
        Request request{kind, service, user, password, {}, false};
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&request);
        }
        wake_.notify_all();
        std::unique_lock lock(mutex_);
        // All callers wait on the same condition variable, so a wake-up may be for another
        // request; the predicate checks this caller's own flag.
        done_.wait(lock, [&] { return request.finished; });
        return request.outcome;
    }

protected:
    void run() override {
        for (;;) {
            Request* request = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                request = queue_.front();
                queue_.pop_front();
            }
            // Runs without the mutex, so other threads can queue requests while the store is slow
            // to answer. The request's fields can be read unlocked because its caller is blocked
            // and does not change them.
            Outcome outcome = execute(*request);
            {
                std::lock_guard lock(mutex_);
                request->outcome = std::move(outcome);
                // Once this is set and the lock released, the caller may return and its request
                // cease to exist, so nothing after this block may use the pointer.
                request->finished = true;
            }
            done_.notify_all();
        }
    }

private:
    struct Request {
        Kind kind;
        std::string service;
        std::string user;
        std::string password;
        Outcome outcome;
        bool finished = false;
    };

    Outcome execute(const Request& request) {
        const QString service = QString::fromStdString(request.service);
        QKeychain::Job* job = nullptr;
        QKeychain::ReadPasswordJob* read_job = nullptr;
        switch (request.kind) {
        case Kind::Read:
            job = read_job = new QKeychain::ReadPasswordJob(service);
            break;
        case Kind::Write: {
            auto* write_job = new QKeychain::WritePasswordJob(service);
            write_job->setTextData(QString::fromStdString(request.password));
            job = write_job;
            break;
        }
        case Kind::Remove:
            job = new QKeychain::DeletePasswordJob(service);
            break;
        }
        // The result is read from the job after it has finished, so the job must not delete
        // itself; it is deleted by hand at the end.
        job->setAutoDelete(false);
        job->setKey(QString::fromStdString(request.user));

        bool finished = false;
        // A direct connection sets the local flag inside the signal's emission, with no further
        // event needed to deliver it.
        QObject::connect(job, &QKeychain::Job::finished, job, [&finished] { finished = true; },
                         Qt::DirectConnection);
        QMetaObject::invokeMethod(job, "doStart", Qt::DirectConnection);
        QAbstractEventDispatcher* dispatcher = eventDispatcher();
        // The flag is tested before the first wait because the job may already finish inside
        // doStart; waiting then could block with no event left to come.
        while (!finished) {
            if (dispatcher == nullptr) break;
            dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
        }

        Outcome outcome;
        if (!finished) {
            outcome.error = "no event dispatcher for the credential store";
        } else if (job->error() == QKeychain::NoError) {
            outcome.found = true;
            if (read_job != nullptr) outcome.password = read_job->textData().toStdString();
        } else if (job->error() == QKeychain::EntryNotFound) {
            // An absent entry leaves the error empty, so a read returns nothing and a delete
            // counts as done.
            outcome.found = false;
        } else {
            outcome.error = job->errorString().toStdString();
            // Callers take an empty error as success, so a failure without text gets one from its
            // code: code 7 becomes "error 7".
            if (outcome.error.empty()) outcome.error = "error " + std::to_string(static_cast<int>(job->error()));
        }
        delete job;
        return outcome;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Request*> queue_;
};

class SystemBackend : public Backend {
public:
    std::optional<std::string> read(const std::string& service, const std::string& user) override {
        auto outcome = KeychainThread::instance().call(KeychainThread::Kind::Read, service, user, {});
        if (!outcome.error.empty()) throw CredentialStoreError("Credential store read failed: " + outcome.error);
        if (!outcome.found) return std::nullopt;
        return outcome.password;
    }
    void write(const std::string& service, const std::string& user, const std::string& password) override {
        auto outcome = KeychainThread::instance().call(KeychainThread::Kind::Write, service, user, password);
        if (!outcome.error.empty()) throw CredentialStoreError("Credential store write failed: " + outcome.error);
    }
    void remove(const std::string& service, const std::string& user) override {
        auto outcome = KeychainThread::instance().call(KeychainThread::Kind::Remove, service, user, {});
        if (!outcome.error.empty()) throw CredentialStoreError("Credential store delete failed: " + outcome.error);
    }
};

// ---------------------------------------------------------------- process memory

struct Registry {
    // Guards the other fields. It is released before any call to a back end, so a slow store does
    // not hold up reads answered from memory.
    std::mutex mutex;
    std::shared_ptr<Backend> backend;  // nullptr: the system store
    // Keyed by service and user. Only passwords that were found are kept; an absent entry is asked
    // for again each time.
    std::map<std::pair<std::string, std::string>, std::string> remembered;
    std::uint64_t generation = 0;  // bumped by every write, delete and back-end change
};

Registry& registry() {
    static Registry r;
    return r;
}

// The caller must hold r.mutex. The returned shared pointer keeps the back end alive for a call in
// progress even if another one is installed meanwhile.
std::shared_ptr<Backend> current_backend(Registry& r) {
    if (!r.backend) r.backend = system_backend();
    return r.backend;
}

// A write or delete of one entry: the remembered password is dropped (and the
// generation bumped) before the back-end call and again after it succeeded.
template <typename Change>
void change_entry(const std::string& service, const std::string& user, Change change) {
    auto& r = registry();
    std::shared_ptr<Backend> backend;
    {
        std::lock_guard lock(r.mutex);
        r.remembered.erase({service, user});
        ++r.generation;
        backend = current_backend(r);
    }
    change(*backend);
    // The second bump covers reads that began during the change. Say the first bump made the
    // generation 6: a read starting now notes 6 and may still fetch the old password. This bump
    // makes it 7, so that read does not remember its value. If the change throws, this part is
    // skipped, but the entry has already been dropped once.
    std::lock_guard lock(r.mutex);
    r.remembered.erase({service, user});
    ++r.generation;
}

}  // namespace

std::shared_ptr<Backend> system_backend() {
    static auto backend = std::make_shared<SystemBackend>();
    return backend;
}

std::optional<std::string> read_password(const std::string& service, const std::string& user) {
    auto& r = registry();
    const auto key = std::make_pair(service, user);
    std::shared_ptr<Backend> backend;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.remembered.find(key);
        if (it != r.remembered.end()) return it->second;
        backend = current_backend(r);
        // Noted under the same lock as the back end, so a later mismatch reveals a write, a delete
        // or a change of back end since then.
        generation = r.generation;
    }
    std::optional<std::string> password;
    try {
        password = backend->read(service, user);
    } catch (...) {
        std::lock_guard lock(r.mutex);
        // Another thread may have remembered a password for this entry while this read was
        // failing, so it is dropped here too.
        r.remembered.erase(key);
        throw;
    }
    std::lock_guard lock(r.mutex);
    if (!password) {
        r.remembered.erase(key);
    } else if (generation == r.generation) {
        // Only remembered when nothing was written meanwhile.
        r.remembered[key] = *password;
    }
    // Returned even when it was not remembered; the next read then asks the store again.
    return password;
}

void write_password(const std::string& service, const std::string& user, const std::string& password) {
    change_entry(service, user, [&](Backend& backend) { backend.write(service, user, password); });
}

void delete_password(const std::string& service, const std::string& user) {
    change_entry(service, user, [&](Backend& backend) { backend.remove(service, user); });
}

void install_backend_for_tests(std::shared_ptr<Backend> backend) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.backend = std::move(backend);
    r.remembered.clear();
    // Keeps a read still running on the previous back end from putting its password into the
    // memory just cleared.
    ++r.generation;
}

}  // namespace fiscora::credential_store
