#pragma once
// The session a VAT-book worker runs with, inline or in a worker process: no
// signed-in user, the default theme, and the data key as the credential store
// holds it now.
#include <string_view>

#include "fiscora/session.h"

namespace fiscora {

class SubprocessSession : public Session {
public:
    // `business_id` is not kept. The key is read here: nothing when the store
    // has none or cannot be reached (logged), so the worker can refuse to run.
    explicit SubprocessSession(std::string_view business_id);
    ~SubprocessSession();
    SubprocessSession(const SubprocessSession&) = delete;
    SubprocessSession& operator=(const SubprocessSession&) = delete;
};

}  // namespace fiscora
