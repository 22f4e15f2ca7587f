// The dry run; see cli_dry_run.h.
#include "cli_dry_run.h"

#include <hushreel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cli_advice.h"
#include "cli_containers.h"
#include "cli_display.h"
#include "cli_jobs.h"
#include "cli_log.h"
#include "cli_options.h"
#include "cli_report.h"
#include "cli_signals.h"
#include "cli_text.h"

namespace {

// A stream of a plan and what the job would do with it.
struct planned_stream {
    stream_brief stream;
    char action[16] = ""; // "copy", "remove" or "leave_out"
};

// The plan's streams; t.streams gets them as the probe would list them.
std::vector<planned_stream> planned_streams(task &t, const char *plan) {
    std::vector<planned_stream> planned;
    t.streams = named_streams(t.in_path, plan);
    const char *list = json_member(plan, "streams");
    for (size_t i = 0; const char *entry = json_element(list, i); ++i) {
        planned_stream &p = planned.emplace_back();
        if (i < t.streams.size()) p.stream = t.streams[i];
        json_string(entry, "action", p.action, sizeof p.action);
    }
    return planned;
}

void append_index(std::string &list, int index) {
    if (!list.empty()) list += ',';
    list += std::to_string(index);
}

// The plan's "method", and how the run copies in words (empty for a file
// that is not MP4 or MOV).
struct planned_method {
    char method[16] = "";
    std::string words;
};

planned_method method_of(const task &t, const char *plan, const std::string &out_path) {
    planned_method m;
    json_string(plan, "method", m.method, sizeof m.method);
    char format[128] = "";
    json_string(quiet_probe(t.in_path), "format", format, sizeof format);
    m.words = copy_method_words(format, t.in_path, out_path.c_str(), m.method);
    return m;
}

void print_plan(task &t, const std::vector<planned_stream> &planned, const planned_method &m, bool json) {
    if (json) {
        std::string keeps, removes, leaves_out;
        for (const planned_stream &p : planned) {
            std::string &list = std::strcmp(p.action, "copy") == 0     ? keeps
                                : std::strcmp(p.action, "remove") == 0 ? removes
                                                                       : leaves_out;
            append_index(list, p.stream.index);
        }
        const std::string method = m.method[0] ? std::string("\"method\":\"") + m.method + "\"," : std::string();
        print_json_line(json_line_head(t) + ",\"dry_run\":{" + method + "\"keeps\":[" + keeps + "],\"removes\":[" +
                        removes + "],\"leaves_out\":[" + leaves_out + "]}}");
        return;
    }
    clear_progress();
    if (t.replaced_path.empty())
        std::printf("would write %s from %s\n", display_name(t.out_path.c_str()).c_str(),
                    display_name(t.in_path).c_str());
    else
        std::printf("would replace %s\n", display_name(t.in_path).c_str());
    if (!m.words.empty()) std::printf("  %s\n", m.words.c_str());
    // One column for the names, by their width on screen (an attachment's
    // file name may be any text).
    size_t width = 0;
    for (const planned_stream &p : planned)
        width = std::max(width, text_columns(display_name(stream_name(t.streams, p.stream.index).c_str()).c_str()));
    for (const planned_stream &p : planned) {
        const int index = p.stream.index;
        std::string name = display_name(stream_name(t.streams, index).c_str());
        name.append(width - text_columns(name.c_str()), ' ');
        std::string said = p.action;
        if (std::strcmp(p.action, "leave_out") == 0) {
            // What the run will say of it, after the stream's name.
            const std::string left_out =
                describe_left_out(t.streams, index, t.out_path.c_str(), container_keeping(t, index));
            said = "leave out:" + left_out.substr(left_out.find(" left out:") + std::strlen(" left out:"));
        }
        std::printf("  %s  %s\n", name.c_str(), said.c_str());
    }
    if (!has_audio(t.streams)) std::printf("  %s\n", NO_AUDIO_COPIED);
}

// Where the plan writes: the output, or, when -r has yet to make its folder,
// a name of the same container in the nearest folder above that exists.
std::string planned_output(const task &t) {
    std::string folder = folder_of(t.out_path);
    if (!t.folder_pending || access(folder.c_str(), F_OK) == 0) return t.out_path;
    while (folder != "." && folder != "/" && access(folder.c_str(), F_OK) != 0)
        folder = folder_of(folder);
    return unused_path(folder, file_extension_of(t.out_path.c_str()));
}

} // namespace

int dry_run(std::vector<task> &tasks, bool json) {
    bool all_may_run = true;
    for (task &t : tasks) {
        if (t.result != outcome::waiting) {
            all_may_run = all_may_run && (t.result == outcome::no_audio || t.result == outcome::up_to_date);
            continue;
        }
        // A plan may wait on an input that stalls, as a start may.
        if (!begin_uninterruptible()) break;
        begin_input_scope(t.in_path, true);
        const std::string out_path = planned_output(t);
        const char *plan = hushreel_plan(t.in_path, out_path.c_str(), t.start_options);
        end_input_scope();
        end_uninterruptible();
        show_ffmpeg_lines();
        bool ok = false;
        int64_t code = 0;
        json_bool(plan, "ok", &ok);
        if (ok) {
            const std::vector<planned_stream> planned = planned_streams(t, plan);
            print_plan(t, planned, method_of(t, plan, out_path), json);
            continue;
        }
        all_may_run = false;
        if (json_int(plan, "code", &code)) {
            // What a run would say of it.
            t.result = outcome::refused;
            const std::string unopened =
                code == HUSHREEL_ERR_OPEN ? open_refusal(quiet_probe(t.in_path)) : std::string();
            refuse_task(t, start_refusal(t, static_cast<int32_t>(code), unopened), json);
            continue;
        }
        char error[256] = "", reason[256] = "";
        int64_t refused = -1;
        json_string(plan, "job_error", error, sizeof error);
        json_string(plan, "reason", reason, sizeof reason);
        json_int(plan, "refused_stream", &refused);
        t.streams = streams_of_report(quiet_probe(t.in_path));
        t.result = outcome::failed;
        t.reason = failure_words(t, error, reason, static_cast<int>(refused));
        if (json) {
            std::string line = json_line_head(t) + ",\"dry_run\":{\"fails\":";
            append_json_string(line, t.reason.c_str());
            print_json_line(line + "}}");
        } else {
            clear_progress();
            std::printf("would fail %s: %s\n", display_name(t.in_path).c_str(), t.reason.c_str());
        }
    }
    finish_display();
    return all_may_run ? EXIT_ALL_DONE : EXIT_SOME_FAILED;
}
