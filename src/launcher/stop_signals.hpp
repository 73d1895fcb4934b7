// SIGTERM, SIGINT and SIGHUP end the launcher the way closing the browser does, whatever it is
// doing: the dialog it shows or the browser it runs is ended, and the launcher's flow sees the
// request at its next step and cleans up as after any other exit.
#pragma once

#include <sys/types.h>

namespace fenra::launcher::stop {

// Installs the handlers; once, from the main thread, before any other thread starts.
void install();

// True once one of the signals came.
bool requested();

// A descriptor that becomes readable once a stop is requested, for poll; -1 before install.
int fd();

// The one child a stop ends at once (the dialog shown or the browser run), 0 for none. A child
// watched after the stop came is ended right away, so a signal that comes while the child is
// being started is not lost.
void watchChild(pid_t pid);

}  // namespace fenra::launcher::stop
