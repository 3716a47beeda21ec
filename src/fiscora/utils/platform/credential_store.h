#pragma once
// The operating system's credential store (Secret Service, Keychain,
// Credential Manager) behind one small interface.
//
// Passwords read successfully are kept in process memory, so code that asks
// for the data key at every operation costs one round trip to the store per
// process, not one per value. The memory is dropped for an entry when a read
// of it fails or finds nothing, and when the entry is written or deleted.
// Tests install an in-memory back end with install_backend_for_tests().
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace fiscora::credential_store {

// The store cannot be reached, or refused the operation.
class CredentialStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One back end: every call goes to the store itself (no memory of its own).
class Backend {
public:
    virtual ~Backend() = default;
    // The password of the entry; nothing when the entry does not exist.
    virtual std::optional<std::string> read(const std::string& service, const std::string& user) = 0;
    // Creates or replaces the entry.
    virtual void write(const std::string& service, const std::string& user, const std::string& password) = 0;
    // Removes the entry; an absent entry is not an error.
    virtual void remove(const std::string& service, const std::string& user) = 0;
};

// Entries in process memory only; thread-safe. Counts reads so tests can see
// how often the store itself was asked.
class MemoryBackend : public Backend {
public:
    std::optional<std::string> read(const std::string& service, const std::string& user) override;
    void write(const std::string& service, const std::string& user, const std::string& password) override;
    void remove(const std::string& service, const std::string& user) override;

    // When set, every call fails with CredentialStoreError (a store that cannot be reached).
    void set_unreachable(bool unreachable);
    int read_count() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    bool unreachable_ = false;
    int reads_ = 0;
};

// The platform's own store (qtkeychain). Safe to call from any thread, with
// or without a Qt application object.
std::shared_ptr<Backend> system_backend();

// Reads through the process memory described above.
std::optional<std::string> read_password(const std::string& service, const std::string& user);
void write_password(const std::string& service, const std::string& user, const std::string& password);
void delete_password(const std::string& service, const std::string& user);

// Replaces the back end for the rest of the process (nullptr: the system
// store again) and forgets every remembered password.
void install_backend_for_tests(std::shared_ptr<Backend> backend);

}  // namespace fiscora::credential_store
