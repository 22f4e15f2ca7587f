// The probe command: what a media file holds, as text or JSON lines.
#ifndef HUSHREEL_CLI_PROBE_H
#define HUSHREEL_CLI_PROBE_H

#include "cli_options.h"

// Probes every file; returns the exit status.
int run_probe(const probe_options &options);

#endif
