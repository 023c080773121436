/* The single-core floor of packing: every file's bytes read in 16 KiB blocks
 * and raw-deflated at level 6 (window bits -15, memory level 8), output
 * discarded. Prints the bytes in and out. Usage: deflate_floor FILE... */
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

int main(int argc, char** argv) {
  static unsigned char in[16384], out[65536];
  unsigned long long total_in = 0, total_out = 0;
  for (int i = 1; i < argc; ++i) {
    FILE* f = fopen(argv[i], "rb");
    if (!f) continue;
    z_stream z = {0};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
    size_t got;
    int flush;
    do {
      got = fread(in, 1, sizeof in, f);
      flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
      z.next_in = in;
      z.avail_in = (uInt)got;
      do {
        z.next_out = out;
        z.avail_out = sizeof out;
        deflate(&z, flush);
        total_out += sizeof out - z.avail_out;
      } while (z.avail_out == 0);
      total_in += got;
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    fclose(f);
  }
  printf("%llu bytes in, %llu bytes out\n", total_in, total_out);
  return 0;
}
