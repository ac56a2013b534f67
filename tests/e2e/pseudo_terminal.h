// A pseudo-terminal pair for runs of the korvel binary whose standard input or
// output must be a terminal. Both ends are closed with the object; a child
// process gets its own copies of the ends it uses.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace korvel::test {

struct PseudoTerminal {
  int master = -1;
  int slave = -1;

  // `raw`: no output processing, so the bytes written arrive as written.
  explicit PseudoTerminal(bool raw = false) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
      throw std::runtime_error("no pseudo-terminal");
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) throw std::runtime_error("cannot open the terminal end");
    if (raw) {
      termios t{};
      ::tcgetattr(slave, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(slave, TCSANOW, &t);
    }
  }
  ~PseudoTerminal() {
    close_slave();
    if (master >= 0) ::close(master);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The parent closes its terminal end once the child has its own, so that
  // reads on the master end when the child is done.
  void close_slave() {
    if (slave >= 0) ::close(slave);
    slave = -1;
  }
};

}  // namespace korvel::test
