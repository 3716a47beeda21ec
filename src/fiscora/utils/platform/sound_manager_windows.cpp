// The Windows message beep of each sound kind.
#include <windows.h>

#include "fiscora/utils/platform/sound_manager.h"

namespace fiscora::detail {

bool windows_message_beep(const std::string& kind) {
    UINT type = MB_OK;
    if (kind == "error") type = MB_ICONHAND;
    else if (kind == "warning") type = MB_ICONEXCLAMATION;
    else if (kind == "info") type = MB_ICONASTERISK;
    else if (kind == "question") type = MB_ICONQUESTION;
    return MessageBeep(type) != 0;
}

}  // namespace fiscora::detail
