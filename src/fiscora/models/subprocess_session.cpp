/*
 * Builds a session with no user and takes the stored data key only when it is exactly 32 bytes
 * long; an exception while reading it is logged and leaves the session without a key.
 */
#include "fiscora/models/subprocess_session.h"

#include <openssl/crypto.h>

#include "fiscora/models/security_model.h"
#include "fiscora/utils/logging_utils.h"

namespace fiscora {

SubprocessSession::SubprocessSession(std::string_view /*business_id*/) : Session(Defaults{}) {
    user_id.reset();
    try {
        auto key = SecurityModel().get_encryption_key();
        if (key && key->size() == 32) set_encryption_key(*key);
        // Wipes this copy even when its length was refused.
        if (key && !key->empty()) OPENSSL_cleanse(key->data(), key->size());
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_WARN(get_logger("SubprocessWorker"), "Data key could not be read: {}", error.what());
    }
}

SubprocessSession::~SubprocessSession() = default;

}  // namespace fiscora
