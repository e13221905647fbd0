// A process killed while it saves a card never leaves a torn or short card file.
#include <chrono>
#include <cstring>
#include <csignal>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/kit/paths.h"
#include "tests/sio/sio_fixture.h"

namespace {

// Version v of the card: every byte of frame f is (v + f) mod 256.
void fill_version(uint32_t v)
{
    uint8_t frame[128];
    for (uint32_t f = 0; f < MEMCARD_FRAMES; f++) {
        std::memset(frame, (int)((v + f) & 0xFF), sizeof frame);
        memcard_write_sector(0, f, frame);
    }
}

// The file is exactly one whole version, or the blank card it started as.
::testing::AssertionResult is_a_written_version(const std::string& file, const std::string& blank)
{
    if (file.size() != MEMCARD_BYTES)
        return ::testing::AssertionFailure() << "card is " << file.size() << " bytes";
    if (file == blank) return ::testing::AssertionSuccess();
    const uint8_t v = (uint8_t)file[0];
    for (uint32_t i = 0; i < MEMCARD_BYTES; i++) {
        if ((uint8_t)file[i] != (uint8_t)(v + i / 128))
            return ::testing::AssertionFailure() << "byte " << i << " belongs to another version";
    }
    return ::testing::AssertionSuccess();
}

TEST(MemcardCrash, KilledWhileSavingLeavesAWholeCard)
{
    qtest::TempDir tmp;
    const std::string path = tmp.file("card1.mcd");
    std::string blank(MEMCARD_BYTES, '\0');
    memcard_format(reinterpret_cast<uint8_t*>(blank.data()));
    memcard_init_slots(tmp.path().c_str(), nullptr);  // the blank card every child starts from
    ASSERT_EQ(qtest::read_file(path), blank);

    std::mt19937 rng(1234);
    int saved_rounds = 0;
    for (int round = 0; round < 24; round++) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            memcard_init_slots(tmp.path().c_str(), nullptr);
            for (uint32_t v = (uint32_t)round * 37;; v++) {
                fill_version(v);
                memcard_flush(0);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string file = qtest::read_file(path);
        ASSERT_TRUE(is_a_written_version(file, blank)) << "round " << round;
        if (file != blank) saved_rounds++;
    }
    EXPECT_GT(saved_rounds, 0) << "the child never completed a save";
}

}  // namespace
