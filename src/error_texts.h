// Every fixed text that a report gives as "error" (the plan's "job_error"
// is a job's), and the start codes' texts, in one place: the table of error
// texts in include/hushreel.h lists exactly these, and a test holds the two
// together. Reports built on them keep them byte for byte.
#ifndef HUSHREEL_ERROR_TEXTS_H
#define HUSHREEL_ERROR_TEXTS_H

// The step at which a job failed; the plan gives those up to the header.
constexpr char OUT_OF_MEMORY[] = "oom";
constexpr char NO_OUTPUT_CONTAINER[] = "cannot create output";
constexpr char PARAM_COPY_FAILURE[] = "param copy failed";
constexpr char OUTPUT_FILE_FAILURE[] = "cannot open output file";
constexpr char HEADER_FAILURE[] = "write header failed";
constexpr char READ_FAILURE[] = "read failed";
constexpr char PACKET_WRITE_FAILURE[] = "write frame failed";
constexpr char NO_PACKET_COPIED[] = "no packet copied";
constexpr char TRAILER_FAILURE[] = "write trailer failed";
constexpr char CLOSE_FAILURE[] = "cannot close output";
constexpr char COPY_DIFFERS[] = "copy differs from its input";
constexpr char FILE_FLUSH_FAILURE[] = "cannot flush output";
constexpr char RENAME_FAILURE[] = "cannot rename output";
constexpr char FOLDER_FLUSH_FAILURE[] = "output in place, folder not flushed";

// The probe's own; the open failure is followed by FFmpeg's words for it.
constexpr char EMPTY_PATH[] = "empty path";
constexpr char NO_STREAM_INFO[] = "no stream info";
constexpr char NOT_A_FILE[] = "not a regular file or block device";
constexpr char PROBE_OPEN_FAILURE_PREFIX[] = "open: ";

// hushreel_verify()'s, where a file of the pair cannot be read at all.
constexpr char VERIFY_INPUT_FAILURE[] = "cannot read input";
constexpr char VERIFY_OUTPUT_FAILURE[] = "cannot read output";

// The progress and result reports of an id that names no job.
constexpr char BAD_ID[] = "bad id";

// hushreel_errstr(), whose texts the plan gives for a refused start.
constexpr char ARGS_TEXT[] =
    "bad arguments: an empty or too long path, an unknown option, or an output that cannot be used (a folder or "
    "device, the input itself, another job's output, a file the caller may not write, a many-file container)";
constexpr char BUSY_TEXT[] = "all four job slots are in use";
constexpr char OPEN_TEXT[] = "cannot open the input as a file or read its streams";
constexpr char THREAD_TEXT[] = "cannot start a worker thread";
constexpr char NO_VIDEO_TEXT[] = "the input has no video stream";
constexpr char NO_AUDIO_TEXT[] = "the input has no audio stream to remove";
constexpr char UNKNOWN_CODE_TEXT[] = "unknown code";

#endif
