/*
 * hushreel: remove every audio stream from a video file without re-encoding.
 *
 * Video, subtitle and other non-audio streams are copied packet for packet
 * into a new file whose container follows from the output file's name (an
 * MP4 or MOV written back as its own kind, keeping metadata, is copied by
 * editing its boxes instead: every byte but the audio's kept). The
 * copy runs as a background job on a thread of its own; the caller polls the
 * job's state, its progress and its result. A synchronous probe reports a
 * file's streams and an estimate of the bytes its audio takes; a synchronous
 * plan reports what a job with given arguments would do, writing nothing.
 *
 * Threading
 *   Every function here but hushreel_errstr() and the two log functions at
 *   the end must be called from one thread at a time: the caller serialises
 *   all calls into the library (a mutex of its own, or a single thread that
 *   owns the library). The library takes no lock. Each job runs on its own
 *   worker thread; at most four jobs exist at once. The library starts no
 *   other thread and runs no code when it is loaded or unloaded.
 *
 * Ids
 *   A job's id is the number of the slot it holds, 0 to 3. hushreel_free()
 *   gives the slot back, and a later start that finds it the lowest free
 *   slot gets the same id. An id therefore names its job only from its start
 *   to its free: after that, a call with it acts on whatever job holds the
 *   slot by then, or on none. A second hushreel_free() of an id frees the
 *   job started since; a status or report is that job's. Forget an id when
 *   you free it (set your copy to -1), so that each id is freed once.
 *
 * Ownership of text
 *   Every returned pointer is non-null, points to a NUL-terminated text owned
 *   by the library, and must not be freed or modified by the caller. How long
 *   each text stays valid is documented with its function; copy a text that
 *   you need for longer.
 *
 * Paths
 *   Paths are local file-system paths, passed as NUL-terminated bytes in any
 *   encoding, at most 1198 bytes long. URLs and FFmpeg protocol names are not
 *   interpreted: "http://x/a.mp4" names a file below a folder "http:".
 *
 * FFmpeg's log
 *   The library sets no log level and installs no log callback (a host may
 *   install hushreel_log_forward(), below): FFmpeg's own messages (a damaged
 *   packet, a muxer's warning) go wherever the host has pointed FFmpeg's
 *   log, to stderr at FFmpeg's default level unless the host calls
 *   av_log_set_level() or av_log_set_callback(). They come from the calling
 *   thread (a start, the probe, the plan) and from the worker threads at any
 *   time, so a callback that the host sets is called on those threads too.
 *   The trial headers that find the streams a container refuses log below
 *   AV_LOG_TRACE, where a level filter drops them. A job's worker thread is
 *   named "hushreel job N", N its id (pthread_getname_np(), or
 *   /proc/self/task/TID/comm), before it logs anything: a callback tells by
 *   it which job a line without a file of its own comes from (a parser's
 *   line, whose context is a codec context), from the job's start to its
 *   free. A line whose context leads to an AVFormatContext (through the
 *   AVClass parent_log_context_offset) names its file in the context's url:
 *   "file:" followed by the input's path as given, or the output's path.
 *
 * Lifetime
 *   A caller frees every job with hushreel_free() before it unloads the
 *   library or exits: a worker thread must not outlive the library's code
 *   (unloading it under a running worker pulls the code from under the
 *   thread, which crashes the process). The
 *   library registers no exit handler and never waits for a worker on its
 *   own. A process that ends with jobs running (a return from main, exit(),
 *   a signal) ends their workers wherever they are, as a kill would: the
 *   file at out_path is as it was, unless the job had already renamed its
 *   finished output onto it (an output is only ever renamed into place
 *   whole); the temporary file goes with the process where it has no name,
 *   and a ".hushreel-*.tmp" file stays beside the output on a file system
 *   without unnamed temporary files. exit() first runs the host's atexit
 *   handlers and static destructors while the workers still run; a log
 *   callback of the host's may be called after they ran.
 */
#ifndef HUSHREEL_H
#define HUSHREEL_H

#include <stdarg.h> /* NOLINT(modernize-deprecated-headers): this header is plain C */
#include <stdint.h> /* NOLINT(modernize-deprecated-headers): this header is plain C */

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, as hushreel_version() gives it. */
#define HUSHREEL_VERSION_MAJOR 1
#define HUSHREEL_VERSION_MINOR 0
#define HUSHREEL_VERSION_PATCH 0

#if defined(__GNUC__)
#define HUSHREEL_API __attribute__((visibility("default")))
#else
#define HUSHREEL_API
#endif

/* Job states, as returned by hushreel_status() and printed in the reports.
 * The value 1 is not a state. DONE, CANCELLED and FAILED are final: a job in
 * one of them keeps its state and its figures until it is freed. */
#define HUSHREEL_STATE_PENDING 0   /* started; the worker has not begun yet */
#define HUSHREEL_STATE_RUNNING 2   /* the worker is copying */
#define HUSHREEL_STATE_DONE 3      /* the output file is complete */
#define HUSHREEL_STATE_CANCELLED 4 /* stopped on request; no output left */
#define HUSHREEL_STATE_FAILED 5    /* a step failed; no output left */

/* Negative results of hushreel_start(). -6 is not assigned.
 * hushreel_errstr() gives each one's text. */
#define HUSHREEL_ERR_ARGS                                                                                              \
    (-1)                       /* bad path: null, empty, over 1198 bytes,                                              \
                                  an output container that writes many                                                 \
                                  files, an output that exists and is                                                  \
                                  not a regular file (a folder, a device                                               \
                                  such as /dev/null, a FIFO), the input                                                \
                                  itself, the output of a job that has                                                 \
                                  not been freed, an existing output the                                               \
                                  caller could not open for writing,                                                   \
                                  a link the kernel's protected-symlinks                                               \
                                  rule would not follow, or an existing                                                \
                                  output that cannot be looked at (any                                                 \
                                  error but a missing file) */
#define HUSHREEL_ERR_BUSY (-2) /* all four job slots are in use */
#define HUSHREEL_ERR_OPEN                                                                                              \
    (-3)                           /* the input cannot be opened or read, or is                                        \
                                      not a regular file or block device */
#define HUSHREEL_ERR_THREAD (-4)   /* the worker thread cannot be started */
#define HUSHREEL_ERR_NO_VIDEO (-5) /* the input has no video stream */
#define HUSHREEL_ERR_NO_AUDIO (-7) /* the input has no audio stream */

/* Option bits of hushreel_start_with(). */
#define HUSHREEL_KEEP_METADATA 1u   /* also carry container and stream metadata and chapters */
#define HUSHREEL_DROP_UNSTORABLE 2u /* leave out non-video streams the container cannot store */
#define HUSHREEL_DURABLE 4u         /* a done job's output is on stable storage */
#define HUSHREEL_ALLOW_NO_AUDIO 8u  /* copy an input with video and no audio instead of refusing it */
#define HUSHREEL_FAIL_EMPTY 16u     /* a job that copies no packet fails instead of writing an empty file */
#define HUSHREEL_VERIFY 32u         /* the output is read back and compared with the copy before it is named */

/* Starts a job that copies in_path to out_path without its audio streams.
 *
 * The input is opened once, on the calling thread: the start checks that it
 * is a regular file or a block device (a FIFO, socket, terminal or other
 * character device, and a folder, give HUSHREEL_ERR_OPEN) and that it has a
 * video and an audio stream, then hands the open file, its stream
 * information read, to a new worker thread, which copies it. The job therefore copies the file that the start
 * checked, even when the name is renamed over, deleted or the working
 * directory changes afterwards; "in_size_bytes" is that file's size at the
 * start. Where the output lands is likewise resolved once, at the start,
 * relative to the working directory then: the folder of the file it writes,
 * after the symlinks at out_path (a relative link read from the link's own
 * folder), and that file's name; "out_path" in the reports stays as given.
 * The output container is chosen from out_path's extension. HLS, DASH,
 * segment and image-sequence outputs (.m3u8, .mpd, .png, .jpg, ...) write
 * many files and are not supported: write .ts or .mp4 and segment that.
 *
 * The output of this remux (the way every job copies, but for the copy by
 * boxes of hushreel_start_with()'s HUSHREEL_KEEP_METADATA, which keeps the
 * input's own timing) holds every non-audio stream, in input order, as a
 * stream copy carries it: codec parameters and side data, the codec tag where the
 * container accepts it (HEVC stays "hvc1"), frame rates, aspect ratio,
 * dispositions, and the time base that copy gives it (AVI, MXF, MPEG-PS,
 * ASF and Ogg take one from the frame rate; before libavformat 61). Its
 * timestamps are shifted to start where a stream copy by FFmpeg's own tool
 * starts (at or near 0; for MPEG-TS, where the earliest stream copied
 * starts), and the jumps of a discontinuous input such as a joined MPEG-TS
 * are folded out; packets before a stream's first keyframe, which cannot
 * be decoded, are left out. A packet that came without any timestamp (a
 * damaged capture) is kept with its dts predicted from the packets before
 * it and that dts as its pts, a guess at when it shows. Metadata and
 * chapters are not carried (see hushreel_start_with()), except an
 * attachment's "filename" and "mimetype"; no "encoder" tag is added
 * (Matroska's header still names libavformat as its muxing application).
 * Where a stream copy by FFmpeg's own tool differs, the output keeps more
 * of the input: an MP4 or MOV output of an MP4/MOV input whose index (the
 * "moov" box) came before its media data, as in a file made for fast start
 * and in every fragmented file, has its index first too (a second pass over
 * the output moves it there, which reads the output back: a failed read
 * fails the job); a cover picture that the Matroska demuxer shows as an
 * attached_pic video stream (an image attachment) stays an attachment in a
 * Matroska output, with its file name and MIME type, instead of becoming a
 * video track of one frame (MP4 stores it as its cover art, as a stream copy
 * does). A read error fails the job ("read failed"); a file that merely ends
 * early is copied as far as it goes.
 *
 * An input that names other files (an HLS playlist's segments) has them
 * opened from the input's own folder, held from the start, whatever the
 * working directory is when they are read; only regular files below that
 * folder are opened, never through a link that leads out of it. A part that
 * cannot be opened, which the demuxer would skip, fails the job with "read
 * failed", its reason and "part", the file's name.
 *
 * The output is written to a temporary file in the folder of the file it
 * replaces and renamed onto that file only when complete, so an existing
 * file at out_path is replaced only by a finished output and is left as it
 * was by every other ending. Where the file system supports it the
 * temporary file has no name until then, so even a process that is killed
 * mid-job leaves nothing behind; elsewhere a killed process leaves a file
 * named ".hushreel-*.tmp" beside the output. When out_path is a symlink, the
 * link stays and its target is replaced. A replaced regular file passes on
 * its permission bits and, where the process may set them, its owner and
 * group; a new file gets the permissions open(2) would give it (0666 less
 * the process's umask, or as the folder's default ACL says). While it is
 * written the temporary file has mode 0600 (its owner alone may read it);
 * the final mode is set just before it is named. Where the file system can,
 * room for as many bytes as the input holds is reserved for it while it is
 * written (none where the disk has less room; the file's size is only what
 * is written), and a done output keeps only the blocks its bytes fill. The output is a new file
 * (a new inode): other hard links to a replaced file keep the old content.
 *
 * Only what the caller may write is replaced: an existing output, or a
 * symlink's target, that the caller could not open for writing (by its
 * effective ids, as faccessat with AT_EACCESS says) is refused with
 * HUSHREEL_ERR_ARGS, as cp and ffmpeg refuse it. A symlink at the output is
 * followed under the kernel's protected-symlinks rule whatever its sysctl
 * says: a link in a sticky, world-writable folder (such as /tmp) is
 * followed only when it belongs to the caller or to the folder's owner;
 * otherwise HUSHREEL_ERR_ARGS.
 *
 * Returns the job id, 0 to 3 (see Ids), or a negative HUSHREEL_ERR_* code.
 * Checks are made in the order ARGS, OPEN, NO_VIDEO, NO_AUDIO, BUSY, THREAD;
 * the ARGS checks look at the paths' lengths, then at the output's
 * container, then at whether the output is a folder, device or FIFO, the
 * input or another job's output, then at the links followed to it
 * (protected-symlinks rule) and whether the caller may write what they lead
 * to. The OPEN
 * checks open the input and refuse what is not a regular file or block
 * device, then let libavformat read it. Other problems with the output path
 * (missing folder, unknown extension) are not refused here: the job starts
 * and ends in HUSHREEL_STATE_FAILED, as hushreel_plan() foretells.
 *
 * BUSY comes after the OPEN checks: a start refused as busy has already
 * opened the input and read its stream info on the calling thread (as long
 * as the input takes to give it, a stalled mount included), then closed it.
 * A queue of jobs therefore counts its own free slots (four, less the jobs
 * it has started and not yet freed) and starts a job only when one is free,
 * rather than retrying starts until one is accepted.
 *
 * The paths are copied; the caller keeps ownership of its strings. Every
 * successful start must be matched by exactly one hushreel_free(). */
HUSHREEL_API int32_t hushreel_start(const char *in_path, const char *out_path);

/* Starts a job as hushreel_start() does, with options: a bitwise OR of
 * HUSHREEL_KEEP_METADATA, HUSHREEL_DROP_UNSTORABLE, HUSHREEL_DURABLE,
 * HUSHREEL_ALLOW_NO_AUDIO, HUSHREEL_FAIL_EMPTY and HUSHREEL_VERIFY, or 0. Any other bit is
 * refused with HUSHREEL_ERR_ARGS, checked before the paths.
 *
 * With options 0 the job is hushreel_start()'s: the same checks, the same
 * output and the same reports, except that its result report has the
 * members "dropped_streams" and "refused_stream" described below, and
 * hushreel_start()'s has neither. With options 0, "dropped_streams" is
 * always [], in every state but failed; "refused_stream", with
 * "refused_codec" and "format", is added when the header fails on a stream
 * the container refuses. Apart from these members the reports are the same
 * text, byte for byte. Callers may rely on
 * either form; both stay.
 *
 * HUSHREEL_KEEP_METADATA carries the container's and the streams' metadata
 * (title, creation_time, location, language, ...) and the chapters; without
 * it the output holds none of them. The input's own "encoder" tag is kept,
 * never replaced by libavformat's name. A MOV output of an input with
 * Apple's ("com.apple.*") or Android's ("com.android.*") metadata keys
 * keeps them as QuickTime metadata keys; its other container tags are then
 * written as keys too, under the names FFmpeg reads them back by (the
 * brands and the creation time stay in the boxes the muxer writes for
 * them). An MP4 output keeps no such keys: its muxer writes them only by
 * leaving out its iTunes list, title and cover art. Whatever the options,
 * every stream keeps its dispositions (default, forced, attached_pic, ...), and an attachment
 * keeps the "filename" and "mimetype" tags it cannot be stored without.
 *
 * With HUSHREEL_KEEP_METADATA, an input that libavformat reads with its
 * MP4/MOV demuxer, written to a name with the input's own extension (case
 * aside: .mp4, .MOV, .m4v, .3gp, ...) whose muxer is of that family, is
 * copied by editing its boxes instead of remuxed: the output is the input
 * with its audio tracks taken out and nothing else changed. Every top-level
 * box stays, in order and byte for byte, but the movie box (moov) and the
 * media data, and bytes after the last box stay last; the moov loses the
 * audio traks, and only what must follow changes (chunk and auxiliary
 * information offsets, track references to removed tracks, a chapter track
 * referred to from a kept enabled track, the object descriptor's audio
 * profile and ES_ID_Inc, the movie's duration, box sizes); the media data
 * loses the bytes that only removed tracks use. A moov before the media
 * data stays before it (fast start). The edit lists stay, so each kept
 * track plays at its input movie time: no shift to 0, no packet before the
 * first keyframe left out, and no "encoder" tag added. A track is audio
 * when libavformat's stream with its track ID is. A file this copy does
 * not fully understand is remuxed instead, decided at the start before
 * anything is written: fragmented files, a compressed moov, media in other
 * files, item locations (iloc), a chunk outside every media data box,
 * sample tables that disagree or point outside the file, a box that runs
 * past its parent, a sound track that libavformat does not call audio or a
 * track without a stream, and a moov over 512 MiB (the most read into
 * memory). The start reads the file's top-level boxes and its moov for this
 * on the calling thread. The job's result says which way it went
 * ("method"); see Reports. The copy moves bytes from the input to the
 * output in large reads (copy_file_range for runs of 1 MiB or more where
 * the kernel allows it); the output file is made, flushed, named and
 * replaced as for a remux.
 *
 * HUSHREEL_DROP_UNSTORABLE leaves out each non-video stream that the output
 * container refuses (SubRip in MP4, a timecode track in Matroska, an
 * attachment in MP4, ...) instead of failing the job at its header. Whether a
 * container refuses a stream is decided by writing trial headers into memory
 * before the output is created. Video is never left out; a cover picture,
 * which libavformat shows as a video stream of one frame (attached_pic), is
 * not video here: MOV and 3GP, whose muxers would take it and store it
 * nowhere, refuse it (without this option the header fails, naming it).
 *
 * HUSHREEL_DURABLE makes a done job flush the output to stable storage before
 * it is renamed onto out_path, and the folder after (fsync), so a job
 * reported done survives a power cut or a system crash. Without it a done
 * job's output is complete and visible to every process, and survives the
 * end of the caller's process, but the system may still hold it in memory:
 * after a power cut or a system crash soon after the job, out_path may hold
 * the old file, or an empty or partial new one, as the file system left it.
 * A durable job whose file flush fails ends failed with "cannot flush
 * output" and nothing replaced. One whose rename succeeded but whose folder
 * flush failed ends failed with "output in place, folder not flushed" and
 * "output_left":true in its result: the one failure that leaves the new
 * output at out_path.
 *
 * HUSHREEL_ALLOW_NO_AUDIO accepts an input that has video and no audio
 * (instead of HUSHREEL_ERR_NO_AUDIO) and copies it as any other input, so
 * that a caller who always wants an output gets one.
 *
 * HUSHREEL_FAIL_EMPTY makes a job that reaches the end of its input without
 * having copied a single packet end failed with "no packet copied", leaving
 * out_path as it was. Without it such an input (a file that holds only its
 * header) ends done with an output that holds only a header.
 *
 * HUSHREEL_VERIFY makes the job prove its copy before the copy replaces
 * anything: once the output is complete (trailer written, buffers flushed)
 * and before it is named, the job opens it again with libavformat (through
 * /proc/self/fd, the same file whatever its name), reads every packet of
 * every stream and compares them with the packets it wrote, which it hashed
 * (XXH3) as it wrote them: the same streams in order with the same codecs,
 * the same number of packets in each, and each packet with the same payload,
 * key-frame and discard flags, and timestamps (presentation times, and
 * decoding times where the container stores them: not Matroska) within one
 * tick of either time base, once a shift shared by every stream is taken
 * out. Where the container stores H.264 or HEVC otherwise than the input
 * (start codes against lengths) or may add units (MPEG-TS adds access-unit
 * delimiters), the payloads are compared unit by unit, leaving out
 * access-unit delimiters and parameter sets (which may move between the
 * stream header and the packets). A copy by boxes (see "method") hashes each
 * kept sample as its bytes pass through it (every byte then goes through
 * memory rather than copy_file_range) and is compared with the packets that
 * libavformat gives of its input, which the edit lists it keeps decide
 * (some flagged to discard, or left out); a chapter track is read back as
 * packets too. A timecode track that MP4's and MOV's
 * muxer add after the streams, made from a kept stream's timecode, is not
 * compared. A difference, or a payload that cannot be
 * compared (units that do not parse), fails the job with "copy differs from
 * its input" and "difference" in its result, naming the stream, the packet
 * and what differed; out_path is left as it was. The read-back costs one
 * demuxing read of the output, from the page cache right after the copy,
 * and memory for 48 bytes per packet copied. A done job's result adds
 * "verified". hushreel_verify() makes the same comparison for any two files.
 *
 * A job started here adds one member, last, to its result report in every
 * state except failed: "dropped_streams":[2,5], the input indexes of the
 * streams left out, in order (empty until the output is set up, and when
 * nothing was left out). At most 64 indexes are listed; when there are more,
 * "dropped_more":K follows with the number not listed. When the header of a
 * job fails because the container refuses a stream, the failed report adds
 * "refused_stream":N, the input index of the first such stream,
 * "refused_codec", its codec's name, and "format", the output muxer's name
 * (as the plan names it): "mp4 cannot store stream 2 (subrip)". Jobs started
 * with hushreel_start() report neither member. See Reports. */
HUSHREEL_API int32_t hushreel_start_with(const char *in_path, const char *out_path, uint32_t options);

/* Returns the job's state (HUSHREEL_STATE_*), or -1 for an id that names no
 * job (out of range, never started, or freed and not reused: see Ids).
 * Never blocks. A state polled right after start may still be PENDING. */
HUSHREEL_API int32_t hushreel_status(int32_t id);

/* Reports
 *
 * hushreel_progress() and hushreel_result() give one JSON object on one
 * line, its members in the order listed. Numbers are integers except
 * "percent"; times are in milliseconds, sizes in bytes. The counts grow
 * while the job runs and stay as they are once its state is final.
 *
 * Progress, in every state:
 *   state            integer  HUSHREEL_STATE_*
 *   percent          number   one decimal, always with a decimal point: 100.0
 *                             once done; else processed_ms * 100 / total_ms
 *                             rounded to one decimal (so 99.95 and above
 *                             print 100.0 before the end), capped at 100.0.
 *                             Where total_ms is 0 it is 0.0 until processed_ms
 *                             passes 0, then 100.0, and tells nothing: show
 *                             processed_ms and packets instead. A cancelled or
 *                             failed job keeps the value it reached.
 *   processed_ms     integer  ms, the highest presentation time of the packets
 *                             copied so far, on the output's timeline (which
 *                             starts at or near 0 for a remux; for a copy
 *                             by boxes, the kept samples' media times from
 *                             each track's first edit)
 *   total_ms         integer  ms, the input's duration as its container states
 *                             it; 0 while the job is pending, and 0 where
 *                             the container states none
 *   packets          integer  packets handed to the muxer so far; for a copy
 *                             by boxes, kept samples whose bytes are written
 *
 * Result of a job in any state but failed (pending, running, done,
 * cancelled):
 *   state            integer  HUSHREEL_STATE_*
 *   ok               boolean  true for a done job only
 *   out_path         string   the output path as given (escaping: see
 *                             hushreel_result())
 *   out_size_bytes   integer  bytes, the output's size; 0 unless done
 *   in_size_bytes    integer  bytes, the input's size at the start (a block
 *                             device's length); for a done job, with the
 *                             sizes of the files it names that the copy
 *                             opened (an HLS playlist's parts)
 *   bytes_saved      integer  bytes, in_size_bytes - out_size_bytes for a done
 *                             job whose output is smaller; else 0
 *   duration_ms      integer  ms, total_ms of the progress report: the input's
 *                             stated duration, not measured on the output
 *   packets_written  integer  the progress report's packets
 *   elapsed_ms       integer  ms, wall-clock time from the worker's begin to
 *                             the output in place; 0 unless done
 *   method           string   "boxes" or "remux", how the job copies; jobs
 *                             started with hushreel_start_with() and
 *                             HUSHREEL_KEEP_METADATA only
 *   dropped_streams  array    integers, the input indexes left out under
 *                             HUSHREEL_DROP_UNSTORABLE, ascending, at most 64;
 *                             [] until the output is set up and when none.
 *                             Jobs started with hushreel_start_with() only
 *   dropped_more     integer  the number of streams left out past the 64
 *                             listed; present only when there are more
 *   verified         object   {"streams":N,"packets":M}: what the read-back
 *                             compared and found equal; done jobs started
 *                             with HUSHREEL_VERIFY only
 * A cancelled job's result is this form with state 4, ok false,
 * out_size_bytes, bytes_saved and elapsed_ms 0, and the counts it reached:
 * it leaves no file. A pending job's figures but in_size_bytes are 0.
 *
 * Result of a failed job (state 5):
 *   state            integer  5
 *   ok               boolean  false
 *   error            string   the step that failed: a job text of the table
 *                             of error texts below
 *   reason           string   the failed FFmpeg or system call's error in
 *                             FFmpeg's words (av_strerror); present only
 *                             where such a call gave the failure, and not
 *                             where a stream the container refuses is the
 *                             cause
 *   refused_stream   integer  the input index of the first stream the
 *                             container refused, on "write header failed";
 *                             jobs started with hushreel_start_with() only
 *   refused_codec    string   that stream's codec name ("subrip"), with
 *                             refused_stream
 *   format           string   the output muxer's name ("mp4"), with
 *                             refused_stream
 *   output_left      boolean  true, present only on "output in place, folder
 *                             not flushed": the new output is at out_path
 *   part             string   on "read failed", the file named by the input
 *                             (an HLS playlist's segment) that could not be
 *                             opened, as the input's path leads to it
 *                             ("list/seg3.ts"), escaped as out_path is
 *   difference       object   on "copy differs from its input" only:
 *                             {"stream":S,"packet":P,"what":"..."}, the
 *                             first difference the read-back found. stream
 *                             is the input index, packet the packet's number
 *                             among that stream's copied packets from 0;
 *                             either is absent where the difference has none
 *                             (a stream that the copy did not write, an
 *                             output that could not be read back). what is
 *                             one of "stream missing", "codec differs",
 *                             "packet missing", "a packet that the copy did
 *                             not write", "a stream that the copy did not
 *                             write", "payload differs", "payload differs
 *                             (compared by NAL units)", "payload not
 *                             comparable: ..." (with why), "key-frame flag
 *                             differs", "discard flag differs", "pts missing",
 *                             "dts missing", "pts differs: ..." or "dts
 *                             differs: ..." (the time found and the time
 *                             expected, in microseconds), "the output could
 *                             not be read back" (with reason)
 *
 * For an id that names no job, both reports are {"error":"bad id"}.
 */

/* Error texts
 *
 * Every fixed text of an error member of a report, and of the plan's
 * job_error; in this block, double quotes mark those texts alone. The job
 * texts name the step that failed, in the order of the steps; the plan gives
 * those up to the header (plan too, below) for a job that would fail.
 *
 * A job's result (error), and the plan's job_error:
 *   "oom"                      memory ran out (plan too)
 *   "cannot create output"     no container for out_path's name (plan too;
 *                              its reason: Muxer not found)
 *   "param copy failed"        a stream's parameters could not be carried
 *                              over (plan too)
 *   "cannot open output file"  no temporary file in the output's folder: a
 *                              missing folder, no permission; or the file
 *                              it replaces could not be looked at (plan too)
 *   "write header failed"      the container refused a stream
 *                              (refused_stream) or the header's write failed
 *                              (reason) (plan too)
 *   "read failed"              reading the input failed, as opposed to its
 *                              end, or a file it names could not be opened
 *                              (part); for a copy by boxes, also a read that
 *                              ended before the bytes its tables name
 *   "write frame failed"       the muxer refused a packet, or its write
 *                              failed (a full disk); for a copy by boxes,
 *                              a write of the output's bytes failed
 *   "no packet copied"         HUSHREEL_FAIL_EMPTY, and the job reached the
 *                              end of its input without copying a packet
 *   "write trailer failed"     the trailer (MP4's index) was not written,
 *                              or a write or seek of the output failed
 *                              while it was (a seek: Illegal seek)
 *   "cannot close output"      the output's last buffered bytes were not
 *                              written, or closing the file reported a
 *                              failed write-back (not HUSHREEL_DURABLE)
 *   "copy differs from its input"
 *                              HUSHREEL_VERIFY: the output read back is not
 *                              what the copy wrote (difference); nothing
 *                              replaced
 *   "cannot flush output"      HUSHREEL_DURABLE: the file's flush failed;
 *                              nothing replaced
 *   "cannot rename output"     the finished file could not be renamed onto
 *                              out_path; nothing replaced
 *   "output in place, folder not flushed"
 *                              HUSHREEL_DURABLE: renamed, but the folder's
 *                              flush failed; output_left is true
 *
 * The probe's error:
 *   "empty path"               path null or empty
 *   "open: "                   followed by FFmpeg's words for why libavformat
 *                              could not open the file, for example
 *                              No such file or directory
 *   "not a regular file or block device"
 *                              a FIFO, socket, terminal or other character
 *                              device, or a folder: refused before it is
 *                              read, as the start refuses it
 *   "no stream info"           libavformat could not read its streams
 *
 * hushreel_verify()'s error, beside "empty path" and "oom":
 *   "cannot read input"        the input could not be opened or read
 *   "cannot read output"       the output could not be opened
 *
 * hushreel_progress() and hushreel_result() of an id that names no job:
 *   "bad id"
 *
 * hushreel_errstr(), which gives the plan's error for a refused start (all
 * but BUSY and THREAD):
 *   HUSHREEL_ERR_ARGS      "bad arguments: an empty or too long path, an
 *                          unknown option, or an output that cannot be used
 *                          (a folder or device, the input itself, another
 *                          job's output, a file the caller may not write, a
 *                          many-file container)"
 *   HUSHREEL_ERR_BUSY      "all four job slots are in use"
 *   HUSHREEL_ERR_OPEN      "cannot open the input as a file or read its
 *                          streams"
 *   HUSHREEL_ERR_THREAD    "cannot start a worker thread"
 *   HUSHREEL_ERR_NO_VIDEO  "the input has no video stream"
 *   HUSHREEL_ERR_NO_AUDIO  "the input has no audio stream to remove"
 *   any other value        "unknown code"
 */

/* Returns the progress report of a job as JSON, for example
 *   {"state":2,"percent":62.5,"processed_ms":2500,"total_ms":4000,"packets":310}
 * "percent" is processed_ms of total_ms, capped at 100.0, and 100.0 once the
 * job is done; numbers always use a decimal point, whatever the locale.
 * Each member is described under Reports above.
 * For an invalid id the reply is {"error":"bad id"}.
 *
 * The text lives in the job's slot: it stays valid until the next
 * hushreel_progress() call with the same id, or until the id is reused by a
 * later start after hushreel_free(). Never blocks and never allocates. */
HUSHREEL_API const char *hushreel_progress(int32_t id);

/* Returns the result report of a job as JSON. For a failed job:
 *   {"state":5,"ok":false,"error":"write frame failed",
 *    "reason":"No space left on device"}
 * "error" is the step that failed, one of the job texts listed under Error
 * texts above. "reason", present when an FFmpeg or system call gave the
 * failure, is that call's
 * error in FFmpeg's words (av_strerror); it is absent where there is none,
 * and where a stream the container refuses is the cause (the muxer's
 * refusal is a bare "Invalid argument"). "refused_stream" follows for jobs
 * started with hushreel_start_with(), and "output_left":true where the new
 * output stays in place (see HUSHREEL_DURABLE).
 * For every other state:
 *   {"state":3,"ok":true,"out_path":"...","out_size_bytes":N,
 *    "in_size_bytes":N,"bytes_saved":N,"duration_ms":N,
 *    "packets_written":N,"elapsed_ms":N}
 * "ok" is true only for a done job; before that the figures are partial,
 * and "bytes_saved" is 0 unless the job is done. Jobs started with
 * hushreel_start_with() add the members described there. Each member, with
 * its type, unit and when it is present, is described under Reports above.
 *
 * "out_path" is the output path as it was given, escaped for JSON: '"' and
 * '\\' get a backslash, bytes 0x01-0x1F become \u00XX with lower-case hex
 * digits, and every other byte is passed through as it is, so a name that is
 * not UTF-8 gives a report that strict JSON parsers may refuse. A path comes
 * out whole when it is at most 341 bytes long, or at most 1023 bytes with no
 * byte below 0x20, or of any accepted length (1198 bytes) with no byte below
 * 0x20 and no '"' or '\\'; a longer one is cut between two characters, never
 * inside an escape.
 * For an invalid id the reply is {"error":"bad id"}.
 *
 * The text lives in the job's slot, separate from the progress text: it
 * stays valid until the next hushreel_result() call with the same id, or
 * until the id is reused after hushreel_free(). Never blocks. */
HUSHREEL_API const char *hushreel_result(int32_t id);

/* Asks a job to stop and returns at once. The worker looks at the request
 * after each packet that it reads (a copy by boxes: between runs of bytes,
 * at least every 4 MiB); a job that reaches the end of its input
 * first still ends done, and a job in a final state is not affected.
 * Invalid ids are ignored. */
HUSHREEL_API void hushreel_cancel(int32_t id);

/* Ends a job's life: asks it to stop, blocks until its worker thread has
 * ended, joins that thread and releases the slot, so the id becomes invalid
 * and every text returned for it may be overwritten by a later job. The
 * output of a done job stays; no other ending leaves a file behind.
 * Invalid ids are ignored, and so is a second free of the same id, but only
 * until a later start reuses the slot (see Ids).
 *
 * How long it blocks: until the worker ends. The library sets no timeout on
 * FFmpeg's or the system's calls, and the worker looks at the request only
 * after each packet it reads (a copy by boxes: before each read of up to
 * 4 MiB), so the wait is the rest of the step the
 * worker is in when the request comes, and then one packet read:
 *   - pending, or setting up: the worker chooses the streams (trial headers,
 *     in memory), creates the temporary file and writes the header (a write
 *     to the output's storage), then reads one packet and stops (a copy by
 *     boxes creates the temporary file and stops before its first read);
 *   - reading a packet: as long as the input's storage takes to give it, a
 *     hung network mount as long as it hangs;
 *   - writing a packet (and those the muxer held back to interleave): as
 *     long as the output's storage takes to take them; a full disk fails at
 *     once; a copy by boxes reads and writes up to 4 MiB between looks;
 *   - finishing, once the end of the input was read: the request is no
 *     longer looked at. The trailer (MP4 and MOV write their index of every
 *     packet, Matroska its cues), the close, under HUSHREEL_DURABLE the flush
 *     of the whole file and of its folder (as long as the storage takes to
 *     write back what of the file is still in memory: seconds for gigabytes
 *     on a slow disk) and the rename run to their end; unless one of them
 *     fails, the job ends done and its output stays.
 * To keep the calling thread free meanwhile, hushreel_cancel() first, poll
 * hushreel_status() until the state is final, then free. */
HUSHREEL_API void hushreel_free(int32_t id);

/* Returns the version text, "1.0.0 (libavformat MAJOR.MINOR.MICRO)" with the
 * libavformat version the library was built against; the first three numbers
 * are HUSHREEL_VERSION_MAJOR, _MINOR and _PATCH. The text lives in one
 * static buffer that every call rewrites with the same text. */
HUSHREEL_API const char *hushreel_version(void);

/* Reports on one media file as JSON, synchronously, on the calling thread:
 *   {"ok":true,"duration_ms":N,"format":"matroska,webm","size_bytes":N,
 *    "audio_tracks":N,"audio_bytes_estimate":N,"streams":[
 *    {"index":0,"type":"video","codec":"h264","width":1280,"height":720,
 *     "fps":25.000,"bitrate":N},...]}
 * "type" is "video", "audio", "subtitle" or "other" (data, a timecode
 * track, an attachment); "bitrate" is what the container states, 0 where it
 * states none. Four members follow "bitrate", each only where the stream has
 * it, in this order: "codec_tag", the container's tag for the codec as
 * four characters ("avc1", "gpmd", "tmcd"; a byte that is not printable as
 * "[N]"); "handler", the track's handler name ("GoPro MET"); and, for an
 * attachment, "mimetype" and "filename". Each text is cut to at most 159
 * bytes of JSON, never inside an escape. "audio_bytes_estimate" sums one
 * term per audio stream: its stated bit rate times the duration; else its
 * statistics tags (mkvmerge's NUMBER_OF_BYTES, or BPS times the duration);
 * else its bytes per second over the file's first packets (up to 10 s of
 * that stream or 8 MiB of the file, read on the calling thread) times the
 * duration, or its bytes as they are where that read reached the end of the
 * file. Without a duration, a measured stream counts only in that last case.
 * Every term, and the sum, is at most the file's size; where the stream's
 * index places packets past the end of the file (a file cut short whose
 * header states the whole clip), a stated term is at most the bytes of the
 * packets that the file holds. A very long stream
 * list is cut so that the text stays under 64 KiB; the counts still cover
 * every stream.
 * The file is opened as hushreel_start() opens its input: a FIFO, socket,
 * terminal or other character device, and a folder, are refused before
 * anything waits on them.
 * Failures: {"ok":false,"error":"empty path"}, {"ok":false,"error":"open: "
 * followed by FFmpeg's text for the error}, {"ok":false,"error":"not a
 * regular file or block device"}, {"ok":false,"error":"no stream info"}.
 * path may be null.
 *
 * The text lives in one library-wide buffer: every call returns the same
 * pointer and overwrites the previous report. Safe to call while jobs run. */
HUSHREEL_API const char *hushreel_probe(const char *path);

/* Reports what hushreel_start_with(in_path, out_path, options) would do, as
 * JSON, synchronously, on the calling thread, writing nothing anywhere and
 * starting no thread. It makes every check the start makes, in the same
 * order, then builds the output exactly as the job would (the container
 * from out_path's name, the same streams, parameters, metadata, chapters and,
 * under HUSHREEL_DROP_UNSTORABLE, the same trials), checks that the output's
 * folder would take the job's file, and writes the output's header into
 * memory. Where the job would get past its header:
 *   {"ok":true,"format":"mp4","streams":[
 *    {"index":0,"type":"video","codec":"h264","action":"copy"},
 *    {"index":1,"type":"audio","codec":"aac","action":"remove"},
 *    {"index":2,"type":"other","codec":"none","action":"leave_out"}],
 *    "dropped_streams":[2],"verify":false}
 * "verify" is true where the job would read its output back and compare
 * it (HUSHREEL_VERIFY), after the copy that the plan cannot foretell.
 * "format" is the output muxer's name ("matroska", "webm", "mp4", "ipod" for
 * .m4v, "mov", "mpegts", ...); "type" and "codec" are as the probe gives
 * them; "action" is "copy", "remove" (audio; in a copy by boxes also a
 * hint or metadata track that serves only removed ones) or "leave_out" (a
 * stream the container cannot store, under HUSHREEL_DROP_UNSTORABLE).
 * "dropped_streams" (and "dropped_more") are what the job's result would
 * list. With HUSHREEL_KEEP_METADATA, "method":"boxes" or "method":"remux"
 * follows "format" (in this form and in the job-failure form below): how
 * the job copies (see hushreel_start_with()); a copy by boxes writes no
 * header, so its plan writes none either, and leaves nothing out. A very
 * long stream list is cut so that the text stays under 64 KiB;
 * dropped_streams still covers every stream.
 * Where the start would refuse the job, with the start's own code (never
 * HUSHREEL_ERR_BUSY or HUSHREEL_ERR_THREAD, which depend on the moment):
 *   {"ok":false,"code":-7,"error":"<hushreel_errstr(code)>"}
 * and, for HUSHREEL_ERR_OPEN and HUSHREEL_ERR_ARGS, "reason" where a system
 * or FFmpeg call gave one (none for an input refused as a FIFO or device,
 * an output that is a folder, the input or another job's; "Permission
 * denied" for an output the caller may not write or a link the
 * protected-symlinks rule would not follow):
 *   {"ok":false,"code":-3,"error":"<hushreel_errstr(-3)>",
 *    "reason":"No such file or directory"}
 *   {"ok":false,"code":-1,"error":"<hushreel_errstr(-1)>",
 *    "reason":"Permission denied"}
 * Where the job would start and fail before its first packet, with the
 * error text of that job's result and, as that result gives them, "reason"
 * and, when the container refused a stream, "refused_stream"; "format"
 * names the muxer once one was chosen:
 *   {"ok":false,"job_error":"write header failed","refused_stream":2,
 *    "refused_codec":"subrip","format":"ipod"}
 *   {"ok":false,"job_error":"cannot create output",
 *    "reason":"Muxer not found"}
 *   {"ok":false,"job_error":"cannot open output file",
 *    "reason":"No such file or directory","format":"matroska"}
 *
 * A job started with the same arguments on the same files gets the same
 * verdict. What a plan cannot know: I/O faults, a disk that fills, what
 * changes on disk between the plan and the start, the job slots that will be
 * free, packets that the muxer refuses mid-copy ("write frame failed"), and
 * whether the input holds any packet (HUSHREEL_FAIL_EMPTY's "no packet
 * copied"): it reads no packet.
 *
 * The plan opens the input as the start does (once, by descriptor) and
 * closes all it opened before it returns.
 *
 * The text lives in one library-wide buffer of its own: every call returns
 * the same pointer and overwrites the previous plan; probe reports and job
 * texts are not affected. Called like every function here from one thread
 * at a time; safe to call while jobs run. */
HUSHREEL_API const char *hushreel_plan(const char *in_path, const char *out_path, uint32_t options);

/* Compares two files as a job's read-back (HUSHREEL_VERIFY) compares its
 * copy with its input, synchronously, on the calling thread, writing
 * nothing: in_path is read as a copy reads it (every stream but audio and
 * those in left_out, each from its first keyframe on, timed as a copy times
 * it) and out_path is then read whole and compared with it, stream by stream
 * in order of in_path's streams. Any pair may be given: a copy of ours,
 * ffmpeg's, another tool's. left_out holds left_out_count input indexes of
 * streams that the output is not expected to hold (a stream its container
 * could not store); left_out may be null when the count is 0, and an index
 * that names no stream is ignored.
 *   {"equal":true,"verified":{"streams":2,"packets":75}}
 *   {"equal":false,"difference":{"stream":0,"packet":12,
 *    "what":"payload differs"}}
 *   {"equal":false,"error":"cannot read input",
 *    "reason":"No such file or directory"}
 * "difference" is as in a failed job's result (see Reports), "reason"
 * where an FFmpeg or system call gave the failure; the errors are listed
 * under Error texts. Reading the input costs one demuxing pass over it.
 *
 * The text lives in one library-wide buffer of its own: every call returns
 * the same pointer and overwrites the previous report. Called like every
 * function here from one thread at a time; safe to call while jobs run. */
HUSHREEL_API const char *hushreel_verify(const char *in_path, const char *out_path, const int32_t *left_out,
                                         int32_t left_out_count);

/* Returns the fixed text of a start code (HUSHREEL_ERR_*), for example
 * "all four job slots are in use" for HUSHREEL_ERR_BUSY, and "unknown code"
 * for any other value. The texts are static: valid for the library's whole
 * life, and safe to call from any thread at any time. */
HUSHREEL_API const char *hushreel_errstr(int32_t code);

/* FFmpeg's log lines, for a binding.
 *
 * The library installs no log callback: FFmpeg's lines go where the host
 * program has pointed FFmpeg's log (stderr by default). A binding whose own
 * handler is costly to enter from a thread (an interpreter that takes a lock
 * first) can install hushreel_log_forward() with av_log_set_callback(): it
 * drops each line above av_log_get_level(), in C, and passes the others on
 * unchanged to the handler set with hushreel_log_forward_to(). FFmpeg hands
 * every line to its callback, including per-packet debug lines that muxers
 * and demuxers write. */
/* NOLINTNEXTLINE(modernize-use-using): this header is plain C */
typedef void (*hushreel_log_handler)(void *avcl, int level, const char *fmt, va_list args);

/* Sets the handler that hushreel_log_forward() passes lines on to; null
 * drops every line. May be called from any thread at any time, also while
 * jobs run: a line being passed on as it changes reaches the old handler. */
HUSHREEL_API void hushreel_log_forward_to(hushreel_log_handler target);

/* A log callback for av_log_set_callback(), safe on every thread; it calls
 * nothing in the library and takes no lock. */
HUSHREEL_API void hushreel_log_forward(void *avcl, int level, const char *fmt, va_list args);

#ifdef __cplusplus
}
#endif

#endif /* HUSHREEL_H */
