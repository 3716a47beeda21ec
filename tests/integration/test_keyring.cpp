// The real credential store (Secret Service under a private D-Bus session
// with an unlocked keyring), reached without and with a Qt application object
// and from worker threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include <unistd.h>

#include "fiscora/models/security_model.h"
#include "fiscora/utils/platform/credential_store.h"

using namespace fiscora;
namespace cs = fiscora::credential_store;

namespace {

// Round trips of write, overwrite, read and delete go through whatever system_backend() returns,
// first on the main thread, then on four workers at once, and last beside a live application
// object. These entries carry the process id in their service name, so test processes running
// together keep apart. The data key test works under the program's own service and key names
// instead, which is why it holds a KeepDataKey for its whole body. The QCoreApplication is local
// to the last test, so the first one can assert that none exists.
std::string test_service() { return "fiscora-keyring-test-" + std::to_string(::getpid()); }

// The data key entry of this user is put back as it was after the test.
class KeepDataKey {
public:
    // Read before the test writes anything; nullopt records that there was no entry, and the
    // destructor then removes the one the test made.
    KeepDataKey() : saved_(cs::system_backend()->read(SecurityModel::SERVICE_NAME, SecurityModel::KEY_NAME)) {}
    ~KeepDataKey() {
        auto backend = cs::system_backend();
        if (saved_) backend->write(SecurityModel::SERVICE_NAME, SecurityModel::KEY_NAME, *saved_);
        else backend->remove(SecurityModel::SERVICE_NAME, SecurityModel::KEY_NAME);
        cs::install_backend_for_tests(nullptr);
    }

private:
    std::optional<std::string> saved_;
};

void write_read_delete_round(const std::string& user) {
    auto backend = cs::system_backend();
    const std::string service = test_service();
    backend->write(service, user, "secret of " + user);
    EXPECT_EQ(backend->read(service, user), "secret of " + user);
    backend->write(service, user, "replaced");
    EXPECT_EQ(backend->read(service, user), "replaced");
    backend->remove(service, user);
    EXPECT_EQ(backend->read(service, user), std::nullopt);
}

}  // namespace

TEST(Keyring, WorksWithoutApplicationObjectFromAnyThread) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    write_read_delete_round("main-thread");

    std::vector<std::thread> workers;
    // The workers share one service but each has its own user name, so no worker sees another's
    // replace or delete.
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([i] { write_read_delete_round("worker-" + std::to_string(i)); });
    for (auto& worker : workers) worker.join();
}

TEST(Keyring, DataKeyIsStoredAndReadThroughTheSecretService) {
    KeepDataKey keep;
    cs::install_backend_for_tests(nullptr);
    SecurityModel model;
    const Bytes key = model.generate_encryption_key();
    model.save_encryption_key(key);

    // Straight from the store, past the adapter's memory.
    auto stored = cs::system_backend()->read(SecurityModel::SERVICE_NAME, SecurityModel::KEY_NAME);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 44u);
    EXPECT_EQ(model.get_encryption_key(), key);

    const Json record = model.encrypt_field(Json("a@b.com"));
    // A new SecurityModel on another thread has to obtain the key by itself to decrypt this
    // record. The join keeps record alive until the worker is done with it.
    std::thread worker([&] { EXPECT_EQ(SecurityModel().decrypt_field(record), Json("a@b.com")); });
    worker.join();
}

TEST(Keyring, WorksWithApplicationObject) {
    // QCoreApplication keeps referring to argc and argv after its constructor, so both must
    // outlive it.
    static int argc = 1;
    static char name[] = "integration_keyring";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    write_read_delete_round("with-app");
    std::thread worker([] { write_read_delete_round("with-app-worker"); });
    worker.join();
}
