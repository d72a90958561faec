// Loads firmware into an RCX through rcxcomm's C interface, with a progress
// line: redrawn in place on a terminal, a line each tenth otherwise.
//
//   cc -std=c99 firmware.c $(pkg-config --cflags --libs rcxcomm) -o firmware
//   ./firmware FILE [PORT]
//
// FILE is S-record firmware (.srec, .lgo); PORT as for battery.c.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <rcxcomm/rcxcomm.h>

struct line {
  int terminal;
  int shown;  // tenths shown, off a terminal
};

static int show(void *ctx, const rcxcomm_progress *p) {
  struct line *line = ctx;
  int percent = p->total > 0 ? (int)(100 * p->done / p->total) : 0;
  if (line->terminal) {
    fprintf(stderr, "\rfirmware: %3d%% %ld of %ld bytes, block %d of %d, %d retries", percent, p->done, p->total,
            p->blocks_done, p->blocks_total, p->retries);
  } else if (percent / 10 > line->shown) {
    line->shown = percent / 10;
    fprintf(stderr, "firmware: %d%% %ld of %ld bytes\n", percent, p->done, p->total);
  }
  return 0;  // non-zero would stop the download after the block on the air
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: firmware FILE [PORT]\n");
    return 2;
  }
  const char *file = argv[1], *port = argc > 2 ? argv[2] : NULL;
  int fd = rcxcomm_open(port);
  if (fd < 0) {
    int error = errno;
    fprintf(stderr, "firmware: cannot open %s: %s\n", port ? port : "the default port",
            fd == RCX_OPEN_FAIL ? strerror(error) : rcxcomm_strerror(fd));
    return 1;
  }
  struct line line = {isatty(STDERR_FILENO), -1};
  char message[512];
  int status = rcxcomm_download_firmware(fd, file, show, &line, message, sizeof message);
  if (line.terminal) fputc('\n', stderr);
  rcxcomm_versions v;
  if (status == RCX_OK) status = rcxcomm_get_versions(fd, &v);
  rcxcomm_close(fd);
  if (status != RCX_OK) {
    fprintf(stderr, "firmware: %s\n", message[0] ? message : rcxcomm_strerror(status));
    return 1;
  }
  printf("%s: loaded: ROM %d.%d, firmware %d.%d\n", file, v.rom_major, v.rom_minor, v.firmware_major,
         v.firmware_minor);
  return 0;
}
