// CD-ROM sector framing: sync and header, EDC, the Reed-Solomon P/Q parity of
// Mode 1 and Mode 2 Form 1 sectors, BCD and the subchannel Q CRC.
#pragma once
#include <cstddef>
#include <cstdint>

namespace PS1 {

constexpr size_t kRawSectorBytes = 2352;
constexpr size_t kUserSectorBytes = 2048;
constexpr size_t kForm2UserBytes = 2324;
constexpr uint32_t kLbaToAbsolute = 150;  // LBA 0 is MSF 00:02:00

constexpr uint8_t to_bcd(uint32_t v) { return (uint8_t)(v + (v / 10) * 6); }

// Writes the 12-byte sync pattern and the header (MSF of lba + 150 in BCD, mode).
void cd_write_sync_header(uint8_t* sector, uint32_t lba, uint8_t mode);
// The EDC (reflected CRC 0xD8018001, initial 0, no inversion) of n bytes.
uint32_t cd_edc(const uint8_t* data, size_t n);
// Recomputes the 276 P/Q parity bytes at 0x81C..0x92F from the rest of the
// sector, choosing the Mode 1 or Mode 2 rule by the mode byte at 0x00F.
void cd_ecc_generate(uint8_t* sector);

// Complete sectors for the given LBA. The subheader's Form 2 bit is set or
// cleared to match the form written.
void cd_encode_mode1(uint8_t* sector, uint32_t lba, const uint8_t* user2048);
void cd_encode_mode2_form1(uint8_t* sector, uint32_t lba, const uint8_t subheader[4], const uint8_t* user2048);
void cd_encode_mode2_form2(uint8_t* sector, uint32_t lba, const uint8_t subheader[4], const uint8_t* user2324);

// CRC-16 of a subchannel Q block's first 10 bytes: polynomial 0x1021,
// initial 0, most significant bit first, complemented.
uint16_t cd_subq_crc(const uint8_t* q10);

}  // namespace PS1
