#include "update/run_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

// The first ending signal that arrived while they were deferred, or 0; raised again when the
// deferral ends. All of this unit's state is reset by reset_run_guard.
static volatile sig_atomic_t deferred_signal = 0;

// The signals that end a run; in a module window they wait for its end.
static const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// A signal the caller's shell ignores (nohup, a background job) stays ignored, also when it
// arrives inside a window, where a blocked signal is kept pending even if ignored.
static bool signal_handled[NSIG];
static sigset_t mask_outside_window;

// Set for a run of modules that ends with its summary (defer_ending_signals).
static volatile sig_atomic_t deferring = 0;

// Async-signal-safe: only signal(), raise() and sig_atomic_t stores. Runs only outside a
// window.
static void on_signal(int sig) {
    if (deferring != 0) {
        if (deferred_signal == 0) deferred_signal = sig;
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void defer_ending_signals() { deferring = 1; }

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
    // A write beyond the file-size limit (ulimit -f) fails with EFBIG and is told as a failed
    // write, instead of ending the process without a word, a temporary file left behind.
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : ending_signals) {
        struct sigaction previous = {};
        sigaction(sig, nullptr, &previous);
        signal_handled[sig] = previous.sa_handler != SIG_IGN;
        if (signal_handled[sig]) sigaction(sig, &action, nullptr);
    }
    return rc;
}

static sigset_t signal_set(bool with_stop) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals) sigaddset(&set, sig);
    if (with_stop) sigaddset(&set, SIGTSTP);
    return set;
}

// Windows nest (a run of modules holds one around each module's own): only the outermost
// blocks and unblocks.
static int window_depth = 0;

void enter_module_window() {
    const sigset_t window = signal_set(true);
    if (window_depth++ == 0) sigprocmask(SIG_BLOCK, &window, &mask_outside_window);
}

void note_pending_signals() {
    const sigset_t ending = signal_set(false);
    const struct timespec now = {0, 0};
    for (int sig = sigtimedwait(&ending, nullptr, &now); sig > 0;
         sig = sigtimedwait(&ending, nullptr, &now))
        if (signal_handled[sig] && deferred_signal == 0) deferred_signal = sig;
}

void leave_module_window() {
    note_pending_signals();
    // A pending SIGTSTP is delivered here and stops the process.
    if (--window_depth == 0) sigprocmask(SIG_SETMASK, &mask_outside_window, nullptr);
}

int ending_signals_fd() {
    const sigset_t ending = signal_set(false);
    return signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
}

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

void reset_run_guard() {
    if (window_depth > 0) {
        // What waits in an open window goes with it, rather than arriving on the way out.
        const sigset_t window = signal_set(true);
        const struct timespec now = {0, 0};
        while (sigtimedwait(&window, nullptr, &now) > 0) {
        }
        sigprocmask(SIG_SETMASK, &mask_outside_window, nullptr);
    }
    window_depth = 0;
    deferred_signal = 0;
    deferring = 0;
    for (int sig : ending_signals) {
        if (signal_handled[sig]) signal(sig, SIG_DFL);
        signal_handled[sig] = false;
    }
}
