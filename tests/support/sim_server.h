// Starts the simulated crate server for a test: on a free port, from a configuration
// given as JSON text, with a state directory and a request log in a directory of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "process.h"

struct SimServer {
    std::string dir;  // holds crates.json, state/ and requests.log
    pid_t pid = -1;
    int port = 0;
    bool keep_state = true;            // false: flash in memory only, no state/
    std::vector<std::string> options;  // more command-line options, such as --idle-timeout 2
    std::string limits;                // shell ulimit options to start it under, such as "-n 40"
    std::string replay;                // a recording to serve instead of the configuration
    bool same_port = false;            // a restart listens on the port it had, so that clients
                                       // started before it reach it
};

// Starts the server; false when it did not come up. Files are put in server->dir when
// that is set (a restart keeps the state), else in a new temporary directory.
bool start_sim(SimServer *server, const std::string &config_json);
// Ends it with SIGTERM and waits for it; returns its exit status (128 + signal if killed).
int stop_sim(SimServer *server);
// Stops the server if it runs and removes its directory.
void discard_sim(SimServer *server);

// The configuration of `crates` crates named PREFIX0, PREFIX1, ... whose slots 1 to
// `modules` each hold a module of `kind` with a valid info block, and the module faults
// `faults` (JSON members, such as "\"write_delay_ms\": 3").
std::string uniform_crates_json(const std::string &prefix, const char *kind, int crates,
                                int modules, const std::string &faults = "");

// "QBXD_ENDPOINT=127.0.0.1:PORT", for the environment of a client.
std::string endpoint_setting(const SimServer &server);
// The environment of a client of this server: the endpoint, and XDG_STATE_HOME in the
// server's directory so that rescue images stay with the test.
std::vector<std::string> client_environment(const SimServer &server);
// The options of a client of this server that a test stops and interrupts as job control
// would: in a process group of its own (job control stops a group whose parent is outside
// it), its pid set in *started once it runs.
ProcessOptions job_control_options(const SimServer &server, std::atomic<pid_t> *started);
// The rescue folder of clients started with client_environment.
std::string rescue_folder(const SimServer &server);
std::vector<std::string> request_log(const SimServer &server);
// How many requests of operation `op` (its log name, such as "avr_write") the log holds.
int count_requests(const SimServer &server, const std::string &op);
// The flash of a module as the state directory holds it.
std::vector<unsigned char> state_flash(const SimServer &server, const std::string &crate, int slot);
