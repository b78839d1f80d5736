#include "update/run_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t in_window = 0;
static volatile sig_atomic_t deferred_signal = 0;

static const int guarded_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Async-signal-safe: only flags, signal() and raise().
static void on_signal(int sig) {
    if (in_window) {
        deferred_signal = sig;
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

int guard_process() {
    int rc = 0;
    for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        // The lowest free descriptor is the one that is missing.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0) close(opened);
            rc = -1;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : guarded_signals) sigaddset(&action.sa_mask, sig);
    for (int sig : guarded_signals) {
        struct sigaction previous = {};
        sigaction(sig, nullptr, &previous);
        // A signal that the caller's shell ignores (nohup, a background job) stays ignored.
        if (previous.sa_handler != SIG_IGN) sigaction(sig, &action, nullptr);
    }
    return rc;
}

void enter_module_window() { in_window = 1; }

void leave_module_window() { in_window = 0; }

int pending_signal() { return deferred_signal; }

void end_if_interrupted(const char *program) {
    const int sig = deferred_signal;
    if (sig == 0) return;
    fflush(stdout);
    fprintf(stderr, "%s: interrupted by signal %d (%s); no further module was started\n", program,
            sig, strsignal(sig));
    fflush(stderr);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the default action of these signals ends the process
}
