// Ctrl-C (SIGINT) and SIGTERM while a transfer runs.
//
// A transfer can save what it has: while one runs (an InterruptWindow is
// open), the first of these signals is only noted, and the transfer, which
// looks at interrupt_requested() at every progress tick, stops its
// connections, writes its last resume state and ends as interrupted. Outside
// such a window, and for a second signal inside one (the user insists), the
// signal does what it did before the handlers: it ends the process at once.
//
// A signal that was ignored when korvel started (a background job of a
// script) stays ignored.
#pragma once

namespace korvel {

// Installs the handlers; called once, early, by the process entry.
void install_interrupt_handlers();

// Whether a noted signal asks the running work to stop.
bool interrupt_requested();

// Open while a transfer that can save its state runs; windows may nest.
class InterruptWindow {
 public:
  InterruptWindow();
  ~InterruptWindow();
  InterruptWindow(const InterruptWindow&) = delete;
  InterruptWindow& operator=(const InterruptWindow&) = delete;
};

}  // namespace korvel
