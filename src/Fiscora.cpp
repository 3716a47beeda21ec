#include "fiscora/utils/logging_utils.h"

int main(int argc, char** argv) {
    fiscora::configure_root_logger();
    return 0;
}
