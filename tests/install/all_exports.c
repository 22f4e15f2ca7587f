/* Built against an installed library as a user's program would be: it links
 * every one of the fourteen public functions, holds the header's version
 * against the library's, and plans a job on the file it is given.
 * usage: all_exports IN OUT; prints the plan and exits 0 when it is ok. */
#include <hushreel.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    /* Linking these is the check: a missing export fails the build. */
    void (*const exports[])(void) = {
        (void (*)(void))hushreel_start,          (void (*)(void))hushreel_start_with,
        (void (*)(void))hushreel_status,         (void (*)(void))hushreel_progress,
        (void (*)(void))hushreel_result,         (void (*)(void))hushreel_cancel,
        (void (*)(void))hushreel_free,           (void (*)(void))hushreel_version,
        (void (*)(void))hushreel_probe,          (void (*)(void))hushreel_plan,
        (void (*)(void))hushreel_errstr,         (void (*)(void))hushreel_log_forward,
        (void (*)(void))hushreel_log_forward_to, (void (*)(void))hushreel_verify,
    };
    char version[64];
    const char *plan;
    (void)exports;
    if (argc != 3) return 2;
    snprintf(version, sizeof version, "%d.%d.%d (", HUSHREEL_VERSION_MAJOR, HUSHREEL_VERSION_MINOR,
             HUSHREEL_VERSION_PATCH);
    if (strncmp(hushreel_version(), version, strlen(version)) != 0) {
        fprintf(stderr, "header says %s, library %s\n", version, hushreel_version());
        return 1;
    }
    if (strcmp(hushreel_errstr(HUSHREEL_ERR_BUSY), "all four job slots are in use") != 0) return 1;
    plan = hushreel_plan(argv[1], argv[2], HUSHREEL_DROP_UNSTORABLE);
    printf("%s\n", plan);
    return strncmp(plan, "{\"ok\":true,", 11) == 0 ? 0 : 1;
}
