// The plan: what a job with given arguments would do, found by the start's
// own checks and the job's own output set-up, with the header written into
// memory.
#include <climits>
#include <cstdio>

#include "box_plan.h"
#include "error_texts.h"
#include "output_file.h"
#include "output_setup.h"
#include "report.h"
#include "session.h"
#include "start_checks.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace {

constexpr size_t PLAN_CAP = 65536;
// Past this length no further stream is listed; the room left always holds
// one more entry, the dropped list and the closing "}".
constexpr size_t STOP_LENGTH = PLAN_CAP - 2048;

char g_plan_json[PLAN_CAP];

struct plan_job {
    start_checks checks; // the start's record: the input, open, and the output's folder
    output_setup output;
    AVIOContext *memory; // where the header goes
    uint32_t options;
    int32_t dropped[MAX_DROPPED_LISTED];
};

// The job's steps from its output set-up to its header, the file replaced by
// a check that it could be made there and the header written into memory.
const char *plan_output(plan_job *plan, const char *out_path, uint32_t options) {
    output_setup *o = &plan->output;
    // A copy by boxes keeps every stream but audio: no container trial applies.
    const uint32_t setup_options = plan->checks.box ? options & ~HUSHREEL_DROP_UNSTORABLE : options;
    int ret = output_setup_init(o, plan->checks.input, plan->checks.in_fd, setup_options, plan->dropped);
    if (ret < 0) return OUT_OF_MEMORY;
    const char *failure = output_setup_choose_streams(o, out_path);
    // Between these the job sets up how it reads its packets (which streams,
    // where the copy starts), which nothing in the header depends on. A copy
    // by boxes writes no header: its output is the input's, edited.
    if (!failure && !plan->checks.box) failure = output_setup_add_streams(o);
    if (failure) return failure;
    ret = output_file_check(&plan->checks.out);
    if (ret < 0) {
        o->reason = ret;
        return OUTPUT_FILE_FAILURE;
    }
    if (plan->checks.box) return nullptr;
    if (avio_open_dyn_buf(&plan->memory) < 0) return OUT_OF_MEMORY;
    return output_setup_write_header(o, plan->memory);
}

// A copy by boxes also removes a hint or metadata track that serves only
// removed tracks.
bool removed_with_boxes(const box_plan *box, unsigned i) {
    if (!box) return false;
    for (size_t k = 0; k < box->removed_streams.size; ++k)
        if (static_cast<unsigned>(box->removed_streams.data[k]) == i) return true;
    return false;
}

const char *action_word(const plan_job *plan, unsigned i) {
    const output_setup *o = &plan->output;
    if (removed_with_boxes(plan->checks.box, i)) return "remove";
    if (o->keep[i]) return "copy";
    return o->in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? "remove" : "leave_out";
}

// A job that keeps metadata says how it copies, after the format.
void append_plan_method(const plan_job *plan, size_t *length) {
    if (plan->options & HUSHREEL_KEEP_METADATA)
        append_method(g_plan_json, length, PLAN_CAP, plan->checks.box != nullptr);
}

void write_verdict(const plan_job *plan) {
    const output_setup *o = &plan->output;
    size_t length = 0;
    append_text(g_plan_json, &length, PLAN_CAP, "{\"ok\":true,\"format\":\"%s\"", o->out->oformat->name);
    append_plan_method(plan, &length);
    append_text(g_plan_json, &length, PLAN_CAP, ",\"streams\":[");
    for (unsigned i = 0; i < o->in->nb_streams && length <= STOP_LENGTH; ++i) {
        const AVCodecParameters *par = o->in->streams[i]->codecpar;
        const char *codec = avcodec_get_name(par->codec_id);
        append_text(g_plan_json, &length, PLAN_CAP,
                    "%s{\"index\":%u,\"type\":\"%s\",\"codec\":\"%s\",\"action\":\"%s\"}", i ? "," : "", i,
                    media_type_word(par->codec_type), codec ? codec : "?", action_word(plan, i));
    }
    append_text(g_plan_json, &length, PLAN_CAP, "]");
    append_dropped_list(g_plan_json, &length, PLAN_CAP, o->dropped, o->dropped_count);
    append_text(g_plan_json, &length, PLAN_CAP, ",\"verify\":%s}",
                (o->options & HUSHREEL_VERIFY) != 0 ? "true" : "false");
}

void write_job_failure(const plan_job *plan, const char *failure) {
    const output_setup *o = &plan->output;
    size_t length = 0;
    append_text(g_plan_json, &length, PLAN_CAP, "{\"ok\":false,\"job_error\":\"%s\"", failure);
    if (o->refused_stream < 0) append_reason(g_plan_json, &length, PLAN_CAP, o->reason);
    if (o->refused_stream >= 0)
        append_text(g_plan_json, &length, PLAN_CAP, ",\"refused_stream\":%d,\"refused_codec\":\"%s\"",
                    o->refused_stream, refused_codec_name(o));
    if (o->out) append_text(g_plan_json, &length, PLAN_CAP, ",\"format\":\"%s\"", o->out->oformat->name);
    if (o->out) append_plan_method(plan, &length);
    append_text(g_plan_json, &length, PLAN_CAP, "}");
}

void release(plan_job *plan) {
    output_setup_release(&plan->output); // before the memory its header went to
    if (plan->memory) {
        uint8_t *bytes = nullptr;
        (void)avio_close_dyn_buf(plan->memory, &bytes);
        av_free(bytes);
    }
    start_checks_release(&plan->checks);
}

} // namespace

extern "C" HUSHREEL_API const char *hushreel_plan(const char *in_path, const char *out_path, uint32_t options) {
    plan_job plan{};
    plan.options = options;
    start_checks_init(&plan.checks);
    const int32_t code = run_start_checks(&plan.checks, in_path, out_path, options);
    if (code != 0) {
        size_t length = 0;
        append_text(g_plan_json, &length, PLAN_CAP, "{\"ok\":false,\"code\":%d,\"error\":\"%s\"", code,
                    hushreel_errstr(code));
        append_reason(g_plan_json, &length, PLAN_CAP, plan.checks.reason);
        append_text(g_plan_json, &length, PLAN_CAP, "}");
        return g_plan_json;
    }
    const char *failure = plan_output(&plan, out_path, options);
    if (failure)
        write_job_failure(&plan, failure);
    else
        write_verdict(&plan);
    release(&plan);
    return g_plan_json;
}
