// The fixed texts of the start codes.
#include "error_texts.h"
#include "session.h"

// Turns a start code into its fixed text by a plain switch; a code without a case, such as the
// checks' passing 0, gets UNKNOWN_CODE_TEXT.
extern "C" HUSHREEL_API const char *hushreel_errstr(int32_t code) {
    switch (code) {
        case ERR_ARGS: return ARGS_TEXT;
        case ERR_BUSY: return BUSY_TEXT;
        case ERR_OPEN: return OPEN_TEXT;
        case ERR_THREAD: return THREAD_TEXT;
        case ERR_NO_VIDEO: return NO_VIDEO_TEXT;
        case ERR_NO_AUDIO: return NO_AUDIO_TEXT;
        default: return UNKNOWN_CODE_TEXT;
    }
}
