// The fixed texts of the start codes.
#include "session.h"

extern "C" HUSHREEL_API const char *hushreel_errstr(int32_t code) {
    switch (code) {
        case ERR_ARGS:
            return "bad arguments: an empty or too long path, an unknown option, or an output that cannot be "
                   "used (a folder or device, the input itself, another job's output, a file the caller may not "
                   "write, a many-file container)";
        case ERR_BUSY: return "all four job slots are in use";
        case ERR_OPEN: return "cannot open the input as a file or read its streams";
        case ERR_THREAD: return "cannot start a worker thread";
        case ERR_NO_VIDEO: return "the input has no video stream";
        case ERR_NO_AUDIO: return "the input has no audio stream to remove";
        default: return "unknown code";
    }
}
