// interrupt.h - what a program tidies up when SIGINT or SIGTERM ends it.
//
// install_interrupt_handlers() makes both signals, unless the program was started with them
// ignored, first erase a progress line that is on the terminal and remove the temporary files
// of unfinished outputs, then end the program by the signal itself (default action), so the
// parent sees the usual "killed by SIGINT" status. Everything the handler does is
// async-signal-safe: it only reads what the functions below have set.
#pragma once

namespace setupio {

void install_interrupt_handlers();

// Whether a progress line stands on standard error (a terminal) and would need erasing.
void set_progress_line_shown(bool shown);

// A temporary file to remove if the program is interrupted; returns a slot for forget_on_interrupt,
// or -1 when all slots are taken (the file is then left behind on an interrupt).
int remove_on_interrupt(const char *path);
void forget_on_interrupt(int slot);

}  // namespace setupio
