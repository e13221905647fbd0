// A private X server for tests that need a real window.
//
// Xvfb picks a free display number itself (-displayfd), so parallel tests
// never race for one, and it is stopped with SIGTERM so that it removes its
// lock file and socket (a SIGKILLed server leaves them behind, and stale
// locks eventually exhaust the display numbers).
#pragma once
#include <string>

#include <sys/types.h>

namespace qtest {

class Xvfb {
public:
    // Starts Xvfb with one screen of the given geometry ("1280x960x24").
    // ok() tells whether it is up; display() is then ":N".
    explicit Xvfb(const std::string& screen = "1280x960x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

    // True when Xvfb is installed (tests skip otherwise).
    static bool available();

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

}  // namespace qtest
