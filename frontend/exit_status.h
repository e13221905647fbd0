// The process's exit status beyond what the code that calls exit() knows: a
// fault met on the way out (a memory card that could not be saved) turns an
// orderly exit's 0 into a failure. The final handler is registered before any
// other exit handler, so it runs last, after the crash report and every save.
#pragma once

enum PsxExitStatus {
    PSX_EXIT_OK = 0,
    PSX_EXIT_FAILURE = 1,        // start-up failure, fatal halt
    PSX_EXIT_GUEST_RETURNED = 2, // the guest's top-level dispatch returned: it left its boot code
    PSX_EXIT_CARD_NOT_SAVED = 3, // a memory card could not be written at shutdown
};

// Registers the final exit handler (once).
void exit_status_install_final_handler();
// Raises the status the process ends with; the first fault wins.
void exit_status_raise(int status);
int exit_status_pending();

// Writes every changed memory card; a card that stays unsaved is reported
// (a line, and a message box when a window may be shown) once and raises
// PSX_EXIT_CARD_NOT_SAVED. Returns the number of unsaved cards.
int memcard_flush_and_report();
// The exit handler form of the above (registered in place of the bare flush).
void memcard_flush_at_exit();
