#pragma once
// Development or production build. Asked all over the program (log level,
// back-end environment, test documents), so it reads its sources afresh on
// every call and never raises.

namespace fiscora {

struct EnvUtils {
    // True for a development build: FISCORA_BUILD_CHANNEL ("dev"/"prod") decides;
    // otherwise the first FISCORA_ENV line of the `DEV` file in the base folder.
    static bool is_dev_environment();
};

}  // namespace fiscora
