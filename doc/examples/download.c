// Downloads an RCX program image (.rcx, as RCX compilers write it) into a
// program slot through rcxcomm's C interface.
//
//   cc -std=c99 download.c $(pkg-config --cflags --libs rcxcomm) -o download
//   ./download FILE SLOT [PORT]
//
// SLOT is 1 to 5, as the RCX's display shows it; PORT as for battery.c.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <rcxcomm/rcxcomm.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: download FILE SLOT [PORT]\n");
    return 2;
  }
  const char *file = argv[1], *port = argc > 3 ? argv[3] : NULL;
  int slot = atoi(argv[2]);
  int fd = rcxcomm_open(port);
  if (fd < 0) {
    int error = errno;
    fprintf(stderr, "download: cannot open %s: %s\n", port ? port : "the default port",
            fd == RCX_OPEN_FAIL ? strerror(error) : rcxcomm_strerror(fd));
    return 1;
  }
  char message[512];
  // No progress function: a program takes a few seconds.
  int status = rcxcomm_download_program(fd, file, slot, 0, NULL, NULL, message, sizeof message);
  rcxcomm_close(fd);
  if (status != RCX_OK) {
    fprintf(stderr, "download: %s\n", message[0] ? message : rcxcomm_strerror(status));
    return status == RCX_BAD_ARGUMENT ? 2 : 1;
  }
  printf("%s: in program %d\n", file, slot);
  return 0;
}
