// The camera host: serves the virtual camera's source (vcam::Source) as a PipeWire camera node
// until it is told to stop (SIGTERM, SIGINT), the watched process ends, or the sound server
// goes away. One host runs per user.
#pragma once

#include "vcam_host/options.h"

namespace olvane::vcam_host {

// Runs the host and returns its exit status (ExitStatus). Prints "ready <node.name>" to
// standard output once the node exists; "olvane-vcam is already running" (status 3) or
// "no PipeWire sound server: <why>" (status 2) to standard error when it cannot serve.
int run(const Options& options);

}  // namespace olvane::vcam_host
