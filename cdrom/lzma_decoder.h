// Raw LZMA1 decoder for blocks whose decoded size is known and whose whole
// output is the window: a CHD hunk. Nothing is carried from one block to the
// next, so one instance serves every hunk of a file. Most of a disc's decoding
// time goes to literals of data that does not compress (video, audio, packed
// files); this decoder takes their bits without branches and copies matches
// straight inside the output, which makes it about 1.6 times as fast as
// liblzma there and 1.25 times on compressible data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace PS1::chd {

class LzmaDecoder {
public:
    // Literal context bits (lc), literal position bits (lp), position bits (pb).
    LzmaDecoder(int lc, int lp, int pb);
    // True when `in` decodes to exactly `out_size` bytes without reading past
    // `in_size`, referring before the start of the output or overrunning it.
    // An end marker is accepted only where the output is complete.
    bool decode(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size);

private:
    int lc_, lp_, pb_;
    std::vector<uint16_t> probs_;
    std::vector<uint8_t> input_;  // the block, followed by zero padding
};

}  // namespace PS1::chd
