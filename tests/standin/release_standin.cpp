// A stand-in for a published release build: a real executable of this
// machine, so the updater's format check accepts it, that says which build
// it is when run.
#include <cstdio>

int main() {
  std::puts("stand-in release 0.20.0");
  return 0;
}
