// Screenshot requests: a requester names a file, the next software present
// writes the window's picture there and reports the outcome.
#pragma once

extern "C" {

// Refused (0) for a null or empty path and in headless runs; a pending
// request is replaced. The path is cut to 511 characters.
int present_shot_request(const char* path);
// When a request is pending, copies its path (cut to size - 1), clears it and returns 1.
int present_shot_take(char* buffer, int size);
// Stores the outcome (1 written, 0 failed), then counts one finished screenshot.
void present_shot_done(int ok);
int present_shot_ok(void);
int present_shot_seq(void);

}
