// What keeps a module's update whole while the process around it is disturbed: standard
// descriptors that no connection can take over, SIGPIPE and SIGXFSZ that never end a run
// (a write fails with EPIPE or EFBIG instead), and
// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGTSTP blocked while a module is between its
// rescue image (or its erase) and its close, so that none of them reaches the crate
// libraries (no EINTR inside a write, no stop halfway through one).
#pragma once

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is not open, ignores SIGPIPE
// and SIGXFSZ and installs the handlers for outside the module window. Call first thing in main.
// Returns 0, or -1 when a descriptor could not be made safe (the caller should not go on
// to flash).
int guard_process();

// Marks the window in which a module must not be cut off. Outside it SIGINT, SIGTERM,
// SIGHUP and SIGQUIT end the process with their default action at once; inside it they
// and SIGTSTP are blocked. Leaving the window takes what is pending: the first of the
// ending signals is recorded (see pending_signal), a SIGTSTP stops the process then, as
// the user asked, and the run goes on when it is continued. Windows nest: only the
// outermost one unblocks.
void enter_module_window();
void leave_module_window();

// From now on an ending signal outside a window is recorded as one inside it is (see
// pending_signal) instead of ending the process at once: for a run of modules that starts
// no further module after a signal and still ends with its summary. A SIGTSTP outside a
// window still stops the process at once, between two modules.
void defer_ending_signals();

// Inside a window: takes the ending signals that wait, as leaving the window would, without
// leaving it; pending_signal then tells the first.
void note_pending_signals();

// A descriptor that becomes readable when an ending signal waits (a signalfd), for a process
// that waits in poll inside a window; note_pending_signals then takes it. -1 on failure.
int ending_signals_fd();

// The signal recorded inside a window (0: none). Once set, no further module is started.
int pending_signal();

// When a signal was recorded: prints "PROGRAM: interrupted by signal N (NAME); no further
// module was started\n" on standard error and ends the process by that signal's default
// action, so that the shell sees the interrupt. Returns only when no signal is pending.
void end_if_interrupted(const char *program);

// Puts the unit back as a process starts: no signal recorded or deferred, no window open (the
// signals waiting in it are dropped, the mask saved on entering it is restored), and the ending
// signals that guard_process took over at their default action again. For tests that run
// many updates in one process.
void reset_run_guard();
