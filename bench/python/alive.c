/* Row 16's reference: the alive check from C through the C interface, COUNT
 * times on one tower, timed from after the open. Prints the seconds.
 *   alive PORT COUNT */
#include <rcxcomm/rcxcomm.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: alive PORT COUNT\n");
    return 2;
  }
  int count = atoi(argv[2]);
  int fd = rcxcomm_open(argv[1]);
  if (fd < 0) {
    fprintf(stderr, "alive: cannot open %s: %s\n", argv[1], rcxcomm_strerror(fd));
    return 1;
  }
  /* The session's first request brings an alive exchange of its own: not timed. */
  int ok = rcxcomm_is_alive(fd);
  double start = now();
  for (int i = 0; ok && i < count; i++) {
    ok = rcxcomm_is_alive(fd);
  }
  double seconds = now() - start;
  rcxcomm_close(fd);
  if (!ok) {
    fprintf(stderr, "alive: no RCX answered\n");
    return 1;
  }
  printf("%.9f\n", seconds);
  return 0;
}
