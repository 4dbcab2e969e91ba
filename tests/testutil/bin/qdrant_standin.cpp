// The Qdrant stand-in as a process, for clients outside the test
// executables (the official client's cross-check) and for trying the store
// by hand: prints "127.0.0.1:<port>" on a line of its own and serves until
// it receives an interrupt or terminate signal or its standard input closes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "testutil/qdrant_standin.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before gRPC starts its threads

  quorix::testutil::QdrantStandin standin;
  std::printf("%s\n", standin.address().c_str());
  std::fflush(stdout);

  std::thread([] {
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    kill(getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&stop, &sig);
  standin.Stop();
  return 0;
}
