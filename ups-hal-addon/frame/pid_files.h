// The run-time directories, pid files and signalling a process through its
// pid file.
#ifndef UPS_FRAME_PID_FILES_H
#define UPS_FRAME_PID_FILES_H

#ifdef __cplusplus
extern "C" {
#endif

#define TAVO_CONFPATH_DEFAULT "/etc/tavo"
#define TAVO_STATEPATH_DEFAULT "/var/run/tavo"
#define TAVO_PIDPATH "/var/run/tavo"

const char *get_config_dir(void);
const char *get_state_dir(void);
const char *get_pid_dir(void);
// name is a path when it starts with "/", else "/var/run/tavo/<name>.pid".
void writepid(const char *name);
// Sends sig to the process named in the pid file; 0 or -1.
int signal_pid_file(const char *path, int sig);
int signal_driver(const char *name, int sig);

#ifdef __cplusplus
}
#endif

#endif
