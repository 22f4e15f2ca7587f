/* Removes the audio of one file: start a job, poll its progress, print its
 * result, free it.   usage: strip IN OUT */
#define _POSIX_C_SOURCE 200809L /* nanosleep, in strict C11 */
#include <hushreel.h>
#include <stdio.h>
#include <time.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 2;
    }
    int32_t id = hushreel_start(argv[1], argv[2]); /* 0..3, or HUSHREEL_ERR_* */
    if (id < 0) {
        fprintf(stderr, "cannot start: %s\n", hushreel_errstr(id));
        return 1;
    }
    const struct timespec tenth = {0, 100 * 1000 * 1000};
    int32_t state;
    while ((state = hushreel_status(id)) < HUSHREEL_STATE_DONE) {
        fprintf(stderr, "%s\n", hushreel_progress(id));
        nanosleep(&tenth, NULL);
    }
    printf("%s\n", hushreel_result(id));
    hushreel_free(id); /* always, exactly once; then forget id */
    return state == HUSHREEL_STATE_DONE ? 0 : 1;
}
