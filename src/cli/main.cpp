// The tarv executable. For now it only reports its version; the command tree grows here.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("tarv %s\n", TARV_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: tarv --version\n");
  return 2;
}
