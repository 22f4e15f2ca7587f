// Runs one job in a process of its own, for tests that need a fresh process
// (a preloaded library acts only at exec), another user, or one they can kill.
//   job_runner finish IN OUT [FLAGS]   runs the job to its end and prints its result
//   job_runner hold IN OUT             prints "running" once the job has copied a
//                                      packet, then waits to be killed
//   job_runner plan IN OUT             prints the plan of the job (options 0)
//   job_runner errstr CODE             prints the library's text for a start code
// FLAGS, acted on right after the start, in this order:
//   --options N   start with hushreel_start_with(IN, OUT, N)
//   --chdir DIR   change the working directory
//   --cancel      ask the job to stop
// With HUSHREEL_TEST_HOLD_GATE set (the fault shim then holds the worker), a
// finishing runner prints "started" after those steps, before it waits.
// A start that fails prints {"start":CODE}.
#include <hushreel.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

bool copied_a_packet(int32_t id) {
    return std::strstr(hushreel_progress(id), "\"packets\":0}") == nullptr;
}

struct flags {
    bool with_options = false;
    uint32_t options = 0;
    const char *chdir_to = nullptr;
    bool cancel = false;
};

bool parse_flags(int argc, char **argv, flags *f) {
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--options") == 0 && i + 1 < argc) {
            f->with_options = true;
            f->options = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (std::strcmp(argv[i], "--chdir") == 0 && i + 1 < argc) {
            f->chdir_to = argv[++i];
        } else if (std::strcmp(argv[i], "--cancel") == 0) {
            f->cancel = true;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "plan") == 0) {
        std::printf("%s\n", hushreel_plan(argv[2], argv[3], 0));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "errstr") == 0) {
        std::printf("%s\n", hushreel_errstr(static_cast<int32_t>(std::strtol(argv[2], nullptr, 10))));
        return 0;
    }
    flags f;
    if (argc < 4 || (std::strcmp(argv[1], "finish") != 0 && std::strcmp(argv[1], "hold") != 0) ||
        !parse_flags(argc, argv, &f)) {
        std::fprintf(stderr, "usage: job_runner finish|hold IN OUT [--options N] [--chdir DIR] [--cancel], "
                             "job_runner plan IN OUT, or job_runner errstr CODE\n");
        return 2;
    }
    const bool hold = std::strcmp(argv[1], "hold") == 0;
    const int32_t id =
        f.with_options ? hushreel_start_with(argv[2], argv[3], f.options) : hushreel_start(argv[2], argv[3]);
    if (id < 0) {
        std::printf("{\"start\":%d}\n", id);
        return 1;
    }
    if (f.chdir_to && chdir(f.chdir_to) != 0) return 3;
    if (f.cancel) hushreel_cancel(id);
    if (!hold && std::getenv("HUSHREEL_TEST_HOLD_GATE")) {
        std::printf("started\n");
        std::fflush(stdout);
    }
    while (hushreel_status(id) < HUSHREEL_STATE_DONE && !(hold && copied_a_packet(id)))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (hold) {
        std::printf("%s\n", hushreel_status(id) < HUSHREEL_STATE_DONE ? "running" : "ended too soon");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    std::printf("%s\n", hushreel_result(id));
    hushreel_free(id);
    return 0;
}
