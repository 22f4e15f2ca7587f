// A whole job on arbitrary bytes: start (every other one reading its output
// back), wait for a final state, free, compare the pair. The
// start refuses with a clear code or the job ends done, cancelled or failed;
// the output exists exactly when it ended done, no temporary file remains,
// and the input is left as it was. The input's length also picks the output
// container and whether the job is cancelled at once.
#include <dirent.h>
#include <hushreel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

namespace {

std::string g_folder;

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Entries in the folder besides "." and "..".
int entries(const std::string &folder) {
    DIR *d = opendir(folder.c_str());
    if (!d) std::abort();
    int n = 0;
    while (const dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    closedir(d);
    return n;
}

std::string read_file(const std::string &path) {
    std::string bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

// Only the input is left between runs; every output is removed by its run.
void remove_scratch() {
    std::remove((g_folder + "/input").c_str());
    rmdir(g_folder.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    av_log_set_level(AV_LOG_QUIET); // the harness's choice: FFmpeg's warnings only slow it down
    char folder[] = "/tmp/hushreel-fuzz-job-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    g_folder = folder;
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const containers[] = {"mkv", "mp4", "ts"};
    const std::string input = g_folder + "/input";
    const std::string output = g_folder + "/output." + containers[size % 3];
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    FILE *f = std::fopen(input.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    // Every other job reads its output back (HUSHREEL_VERIFY).
    const int32_t id = size % 2 != 0 ? hushreel_start_with(input.c_str(), output.c_str(), HUSHREEL_VERIFY)
                                     : hushreel_start(input.c_str(), output.c_str());
    if (id < 0) {
        if (id != HUSHREEL_ERR_OPEN && id != HUSHREEL_ERR_NO_VIDEO && id != HUSHREEL_ERR_NO_AUDIO) std::abort();
        if (entries(g_folder) != 1) std::abort();
        return 0;
    }
    if (id != 0) std::abort(); // every earlier job was freed
    if (size % 5 == 0) hushreel_cancel(id);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int32_t state = hushreel_status(id);
    while (state == HUSHREEL_STATE_PENDING || state == HUSHREEL_STATE_RUNNING) {
        if (std::chrono::steady_clock::now() > deadline) std::abort(); // a job that never ends
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        state = hushreel_status(id);
    }
    if (state != HUSHREEL_STATE_DONE && state != HUSHREEL_STATE_CANCELLED && state != HUSHREEL_STATE_FAILED)
        std::abort();
    if (exists(output) != (state == HUSHREEL_STATE_DONE)) std::abort();
    hushreel_free(id);
    if (exists(output) != (state == HUSHREEL_STATE_DONE)) std::abort();
    // The pair check reads both files whatever they hold.
    if (state == HUSHREEL_STATE_DONE &&
        std::strncmp(hushreel_verify(input.c_str(), output.c_str(), nullptr, 0), "{\"equal\":", 9) != 0)
        std::abort();
    if (read_file(input) != bytes) std::abort();
    std::remove(output.c_str());
    if (entries(g_folder) != 1) std::abort(); // a temporary file or another leftover
    return 0;
}
