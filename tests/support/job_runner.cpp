// Runs one job in a process of its own, for tests that need a fresh process
// (a preloaded library acts only at exec) or one they can kill.
//   job_runner finish IN OUT   runs the job to its end and prints its result
//   job_runner hold IN OUT     prints "running" once the job has copied a
//                              packet, then waits to be killed
//   job_runner errstr CODE     prints the library's text for a start code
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

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "errstr") == 0) {
        std::printf("%s\n", hushreel_errstr(static_cast<int32_t>(std::strtol(argv[2], nullptr, 10))));
        return 0;
    }
    if (argc != 4 || (std::strcmp(argv[1], "finish") != 0 && std::strcmp(argv[1], "hold") != 0)) {
        std::fprintf(stderr, "usage: job_runner finish|hold IN OUT, or job_runner errstr CODE\n");
        return 2;
    }
    const bool hold = std::strcmp(argv[1], "hold") == 0;
    const int32_t id = hushreel_start(argv[2], argv[3]);
    if (id < 0) {
        std::printf("{\"start\":%d}\n", id);
        return 1;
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
