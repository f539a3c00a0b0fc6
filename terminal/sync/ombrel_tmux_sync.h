#pragma once
/* The terminal sync service's entry points, called by the service core. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the sync worker with copies of its arguments (NUL-terminated UTF-8;
 * an empty socket path for none). True when the worker runs or already ran. */
bool ombrel_tmux_sync_start(const char* session, uint16_t port, const char* socket, const char* scope);

/* Signals the worker to shut down and waits for it; safe without a worker. */
void ombrel_tmux_sync_stop(void);

/* The path of the terminal service socket, allocated; free it with
 * ombrel_tmux_sync_free_socket. */
char* ombrel_tmux_sync_socket(void);
void ombrel_tmux_sync_free_socket(char* socket);

/* Hands a connected stream socket to the running headset server as a new
 * headset connection (the link relay's channel inside this process). `peer`
 * is where the headset's own connection came from ("address:port"; empty or
 * NULL when not known), as a headset waiting to pair is listed. True when
 * the server took the descriptor; false when none runs, and the descriptor
 * stays the caller's. */
bool ombrel_tmux_sync_hand_over(int fd, const char* peer);

#ifdef __cplusplus
}
#endif
