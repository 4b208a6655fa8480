// A program with one planted fault of the kind named by its argument, for sanitizer_reports_test:
//   mvk_sanitizer_plant use-after-free|undefined|leak|none
#include <climits>
#include <cstdio>
#include <cstring>

namespace {
int* volatile kept = nullptr;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* kind = argv[1];
  if (std::strcmp(kind, "use-after-free") == 0) {
    kept = new int(7);
    delete kept;
    std::printf("%d\n", *kept);
  } else if (std::strcmp(kind, "undefined") == 0) {
    volatile int step = argc;
    int sum = INT_MAX;
    sum += step;
    std::printf("%d\n", sum);
  } else if (std::strcmp(kind, "leak") == 0) {
    kept = new int[16];
    kept = nullptr;
  } else if (std::strcmp(kind, "none") != 0) {
    return 2;
  }
  return 0;
}
