#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"

int main(int argc, char** argv) {
    // The log comes first, then the data folder, then the one session.
    fiscora::configure_root_logger();
    fiscora::DATA_PATH();
    fiscora::Session::instance();
    return 0;
}
