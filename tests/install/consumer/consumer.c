/* A tiny outside program built against an installed sphkern: it includes
 * the installed header, calls ls_ once and prints the path of the
 * libsphkern it was loaded with, so that the test can tell the installed
 * library from the build tree's. */
#define _GNU_SOURCE
#include <link.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <sphkern.h>

static int print_sphkern_object(struct dl_phdr_info *info, size_t size, void *found) {
  (void)size;
  if (strstr(info->dlpi_name, "libsphkern") != NULL) {
    printf("loaded %s\n", info->dlpi_name);
    *(int *)found = 1;
  }
  return 0;
}

int main(void) {
  /* One center and one observation at the same place: the kernel at
   * cosine 1 is 1 up to rounding for a level parameter well below 1. */
  double x = -1.0, kern = -1.0, cosw = -1.0;
  const double clat = 0.3, clon = 1.1, olat = 0.3, olon = 1.1, h = 0.5;
  const int32_t lev = 1, p = 1, q = 1, m = 1;
  ls_(&x, &kern, &clat, &clon, &olat, &olon, &cosw, &lev, &h, &p, &q, &m);
  if (!(fabs(x - 1.0) < 1e-12) || x != kern || !(fabs(cosw - 1.0) < 1e-15)) {
    fprintf(stderr, "consumer: ls_ gave x = %.17g, kern = %.17g, cosw = %.17g\n", x, kern, cosw);
    return 1;
  }
  int found = 0;
  dl_iterate_phdr(print_sphkern_object, &found);
  if (!found) {
    fprintf(stderr, "consumer: no libsphkern among the loaded objects\n");
    return 1;
  }
  printf("ls_ ok: x = %.17g\n", x);
  return 0;
}
