// Self-confinement: once the launcher knows what its run needs (the logs folder and the host's port),
// it gives up, for the rest of its life, what it will not need: writing files elsewhere, starting
// programs, connecting anywhere else. The link that starts it comes from any web page, so a fault in a
// parser, in TLS or in a library it loads must not be worth more to an attacker than this run's needs.
//
// Best effort: every measure the system offers is applied, one it refuses or lacks is reported and
// the run goes on. Nothing here fails the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace tb::platform {

// What the process keeps after it confines itself.
struct ConfinementNeeds {
  // The one folder below which files may still be created, appended to and truncated (the logs
  // folder: the log's numbered files and the panic file). It must exist when ConfineProcess runs.
  // Empty, or a folder that cannot be opened: no file may be written anywhere.
  std::string writable_dir;
  // The one TCP port that may still be connected to, on any address (the host service's). A value
  // outside 1..65535 allows no TCP connection at all.
  int64_t tcp_port = 0;
};

// One measure and its outcome: Ok when it took effect, otherwise the system's refusal or why it does
// not exist here.
struct ConfinementStep {
  std::string measure;  // e.g. "no new privileges", "landlock files"
  Status status;
};

// What was and was not applied, in the order tried.
struct ConfinementReport {
  std::vector<ConfinementStep> steps;

  // One line for the log: "<measure>: applied; <measure>: not applied (<reason>); ...".
  std::string Text() const;
};

// Confines the process; never fails the run (refusals land in the report).
//
// Linux: no new privileges (PR_SET_NO_NEW_PRIVS), then a Landlock domain at the highest ABI the kernel
// reports, degrading by version: no file written, created, removed, renamed, linked, truncated or
// executed (and no device ioctl) outside `writable_dir`, and below it only files created, written and
// truncated; reading stays allowed everywhere (the loader, locale, name lookup and TLS files). From
// ABI 4: TCP connect only to `tcp_port`, no TCP bind. From ABI 6: no signals to, and no abstract Unix
// sockets of, processes outside the domain. Descriptors already open (standard output and error) keep
// working. Other POSIX systems: nothing is applied.
// Windows: process mitigation policies (images: no remote, no low-integrity label, System32 first;
// extension points disabled; strict handle checks) and a job object that allows no child process.
//
// REQUIRES: called once, from the main thread, before the program starts any thread. Landlock binds
// the calling thread and the threads it starts afterwards, never threads already running.
ConfinementReport ConfineProcess(const ConfinementNeeds& needs);

}  // namespace tb::platform
